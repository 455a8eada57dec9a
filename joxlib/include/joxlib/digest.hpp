// Password digests, the size a file hash carries, and the text forms of digests.
//
// A password is stored only as its digest: SHA-512 of a fixed salt, the user
// name, a zero byte and the password, written as lower-case hexadecimal. A
// password is checked by computing the digest again and comparing. The file
// hashes that clients send are 128 characters of digest followed by the
// content's size in hexadecimal; the server never checks the digest part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace joxlib {

// The salt in front of every password digest: "Jox Pwd" and a zero byte.
// Stored digests depend on it, so it never changes.
inline constexpr std::string_view kPasswdSalt{"Jox Pwd\0", 8};

// The 128-character lower-case hexadecimal SHA-512 digest of kPasswdSalt, the
// name, a zero byte and the password. Cannot fail.
std::string get_passwd_digest(std::string_view name, std::string_view password);

// The size a file hash carries: the text after its first 128 bytes read as an
// unsigned 64-bit hexadecimal number (digits, a-f, A-F, one optional leading
// "+"). Throws JoxError with "file hash shorter than 128 characters" for a
// shorter text, otherwise with the integer-parsing texts:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
uint64_t get_len_from_hash(std::string_view hash);

// The bytes as lower-case hexadecimal text, two characters a byte.
std::string to_hex(std::string_view bytes);

// The bytes as base64 text with the standard alphabet and "=" padding.
std::string base64_encode(std::string_view bytes);

}  // namespace joxlib
