// Text helpers shared by every module: the quoted form of debug renderings,
// UTF-8 validation with its exact error texts, lossy UTF-8 decoding, and the
// strict integer parsing whose error texts reach clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace joxlib {

// The quoted text of debug renderings: between double quotes, with \" \\ \n \r
// \t \0 escapes and \u{hex} for any other character that is not printable;
// non-ASCII printable characters stand as they are. Bytes that are not UTF-8
// render as \u{fffd}.
std::string debug_quote(std::string_view text);

// How much of one client-supplied field a log line shows.
inline constexpr size_t kLogFieldMax = 1024;

// A text as a log line may hold it, read as UTF-8 character by character:
// every control character -- C0 (below U+0020), DEL, C1 (U+0080 to U+009F)
// -- and the separators U+2028 and U+2029 written as \n, \r, \t, \x and two
// hex digits of the code point, or \u and four, so the text can never start
// a line of its own for any reader; a byte that starts no valid character is
// written as \x and its two hex digits; every other character, non-ASCII
// ones included, stands unchanged. A text longer than `max` bytes is cut
// there (at a character boundary) and followed by "... (N bytes)" with its
// full length.
std::string log_text(std::string_view text, size_t max = kLogFieldMax);

// How much of one request field an error or diagnostic text sent to a client
// quotes: longer than any path a file system takes.
inline constexpr size_t kQuotedFieldMax = 4096;

// A request field as an error text quotes it: whole up to `max` bytes, else
// cut there (at a character boundary) and followed by "... (N bytes)" with
// its full length, the way the log marks a cut. Nothing is escaped.
std::string quote_field(std::string_view field, size_t max = kQuotedFieldMax);

// Returns the decoding error text for bytes that are not UTF-8, or none:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

// Throws JoxError with the utf8_error text when bytes are not UTF-8.
void check_utf8(std::string_view bytes);

// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decimal integer parsing with an optional leading "+" (and "-" for signed),
// nothing else: no white space. Throws JoxError with one of
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
int64_t parse_i64(std::string_view text);
uint64_t parse_u64(std::string_view text, int radix = 10);

}  // namespace joxlib
