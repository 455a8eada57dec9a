// SHA-512 password digests, file-hash sizes, hexadecimal and base64 text.
#include "joxlib/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

namespace joxlib {

std::string get_passwd_digest(std::string_view name, std::string_view password) {
  std::string input;
  input.reserve(kPasswdSalt.size() + name.size() + 1 + password.size());
  input.append(kPasswdSalt);
  input.append(name);
  input.push_back('\0');  // keeps "ab"+"c" apart from "a"+"bc"
  input.append(password);
  unsigned char md[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

uint64_t get_len_from_hash(std::string_view hash) {
  if (hash.size() < 128) throw JoxError("file hash shorter than 128 characters");
  return parse_u64(hash.substr(128), 16);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // One byte more for the terminating zero that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length: encode in pieces that fit, each a
  // multiple of three bytes so no padding falls inside the text.
  constexpr size_t kPiece = 3 * (1u << 28);
  size_t in = 0;
  size_t at = 0;
  while (in < bytes.size()) {
    const size_t n = std::min(kPiece, bytes.size() - in);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                        static_cast<int>(n));
    at += static_cast<size_t>(written);
    in += n;
  }
  out.resize(at);
  return out;
}

}  // namespace joxlib
