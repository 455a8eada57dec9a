// UTF-8 validation, debug quoting and strict integer parsing.
#include "joxlib/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "joxlib/error.hpp"

namespace joxlib {
namespace {

// Width of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
int char_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether the second byte is allowed after the first (overlongs, surrogates and
// values above U+10FFFF are refused here).
bool second_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_cont(second);
  }
}

struct Utf8Fault {
  size_t index;    // where the bad sequence starts
  int length;      // bytes of the bad sequence; 0 when the input ends inside it
};

// Finds the first fault at or after pos. Returns false when the rest is valid.
bool next_fault(std::string_view s, size_t pos, Utf8Fault& fault, size_t& valid_end) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = pos;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) { ++i; continue; }
    const int w = char_width(b);
    if (w == 0) { fault = {i, 1}; valid_end = i; return true; }
    // Each following byte: end of input gives an incomplete sequence.
    if (i + 1 >= n) { fault = {i, 0}; valid_end = i; return true; }
    if (w == 2 ? !is_cont(p[i + 1]) : !second_ok(b, p[i + 1])) { fault = {i, 1}; valid_end = i; return true; }
    for (int k = 2; k < w; ++k) {
      if (i + k >= n) { fault = {i, 0}; valid_end = i; return true; }
      if (!is_cont(p[i + k])) { fault = {i, k}; valid_end = i; return true; }
    }
    i += w;
  }
  valid_end = n;
  return false;
}

uint32_t decode_at(const unsigned char* p, int w) {
  switch (w) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Characters that a debug rendering writes as \u{...}: control characters and
// the invisible format characters.
bool printable(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x034F || c == 0x061C || c == 0x180E) return false;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return false;
  if ((c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB)) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  if (c >= 0xE0000 && c <= 0xE0FFF) return false;
  return true;
}

// Width of the complete, valid UTF-8 sequence at i, or 0 when there is none.
int valid_width(std::string_view s, size_t i) {
  Utf8Fault f{};
  size_t valid_end = 0;
  const int w = char_width(static_cast<unsigned char>(s[i]));
  if (w <= 1) return w;
  const size_t stop = std::min(s.size(), i + static_cast<size_t>(w));
  if (next_fault(s.substr(0, stop), i, f, valid_end) && f.index == i) return 0;
  return w;
}

// Whether a log line writes the character as an escape: the C0 and C1
// control characters, DEL, and the line and paragraph separators, each of
// which some reader takes for the end of a line.
bool breaks_lines(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

void append_escape(std::string& out, uint32_t c) {
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c <= 0xFF) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out += fmt::format("\\u{:04x}", c);
  }
}

}  // namespace

namespace {

// The first `max` bytes of `text` or fewer, never ending inside a character.
std::string_view cut_at(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && is_cont(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string quote_field(std::string_view field, size_t max) {
  const std::string_view shown = cut_at(field, max);
  if (shown.size() == field.size()) return std::string(field);
  return fmt::format("{}... ({} bytes)", shown, field.size());
}

std::string log_text(std::string_view text, size_t max) {
  const std::string_view shown = cut_at(text, max);
  std::string out;
  out.reserve(shown.size() + 24);
  const auto* bytes = reinterpret_cast<const unsigned char*>(shown.data());
  for (size_t i = 0; i < shown.size();) {
    // Decoded first, so a character of several bytes is judged as itself; a
    // byte that starts no valid character is escaped by its value.
    const int w = valid_width(shown, i);
    const uint32_t c = w == 0 ? bytes[i] : decode_at(bytes + i, w);
    const size_t len = w == 0 ? 1 : static_cast<size_t>(w);
    if (w == 0 || breaks_lines(c)) {
      append_escape(out, c);
    } else {
      out.append(shown.substr(i, len));
    }
    i += len;
  }
  if (shown.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  Utf8Fault f{};
  size_t valid_end = 0;
  if (!next_fault(bytes, 0, f, valid_end)) return std::nullopt;
  if (f.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", f.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", f.length, f.index);
}

void check_utf8(std::string_view bytes) {
  if (auto e = utf8_error(bytes)) throw JoxError(std::move(*e));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    Utf8Fault f{};
    size_t valid_end = 0;
    const bool bad = next_fault(bytes, pos, f, valid_end);
    out.append(bytes.substr(pos, valid_end - pos));
    if (!bad) break;
    out.append("\xEF\xBF\xBD");
    pos = f.index + (f.length == 0 ? bytes.size() - f.index : static_cast<size_t>(f.length));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    const int w = valid_width(text, i);
    if (w == 0) {  // not UTF-8: one replacement character per bad byte
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const uint32_t c = decode_at(p + i, w);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, static_cast<size_t>(w)));
        } else {
          out += fmt::format("\\u{{{:x}}}", c);
        }
    }
    i += static_cast<size_t>(w);
  }
  out.push_back('"');
  return out;
}

namespace {

int digit_value(char c, int radix) {
  int v;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  else return -1;
  return v < radix ? v : -1;
}

[[noreturn]] void throw_empty() { throw JoxError("cannot parse integer from empty string"); }
[[noreturn]] void throw_digit() { throw JoxError("invalid digit found in string"); }
[[noreturn]] void throw_large() { throw JoxError("number too large to fit in target type"); }
[[noreturn]] void throw_small() { throw JoxError("number too small to fit in target type"); }

}  // namespace

uint64_t parse_u64(std::string_view text, int radix) {
  if (text.empty()) throw_empty();
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) throw_digit();
  }
  uint64_t value = 0;
  for (char c : text) {
    const int d = digit_value(c, radix);
    if (d < 0) throw_digit();
    if (__builtin_mul_overflow(value, static_cast<uint64_t>(radix), &value)) throw_large();
    if (__builtin_add_overflow(value, static_cast<uint64_t>(d), &value)) throw_large();
  }
  return value;
}

int64_t parse_i64(std::string_view text) {
  if (text.empty()) throw_empty();
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) throw_digit();
  }
  int64_t value = 0;
  for (char c : text) {
    const int d = digit_value(c, 10);
    if (d < 0) throw_digit();
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) negative ? throw_small() : throw_large();
    if (negative ? __builtin_sub_overflow(value, int64_t{d}, &value)
                 : __builtin_add_overflow(value, int64_t{d}, &value)) {
      negative ? throw_small() : throw_large();
    }
  }
  return value;
}

}  // namespace joxlib
