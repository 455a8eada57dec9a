// The JSON reader and the compact writer (see joxlib/json.hpp for the rules).
#include "joxlib/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

namespace joxlib::json {
namespace {

// Each message is passed to fail, which appends the line and column.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHex = "unexpected end of hex escape";

// Only these four bytes count as JSON whitespace.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex byte, which hex4 turns into an invalid-escape error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// control bytes, which are refused.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

// Length of the plain run starting at i: eight bytes at a time while none of
// them is a quote, a backslash or a control byte.
size_t plain_run(const char* p, size_t i, size_t n) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  // The word loop runs only while eight whole bytes remain. The byte loop below finishes the tail
  // and finds the exact stop byte.
  while (i + 8 <= n) {
    uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    const uint64_t quote = w ^ (ones * '"');
    const uint64_t slash = w ^ (ones * '\\');
    // A byte is zero (or below 0x20) exactly when subtracting sets its high bit
    // while the byte itself had it clear.
    const uint64_t hit = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
    // A hit only ends the fast loop. kStop rechecks each byte, so a borrow that also flags a
    // harmless neighbour does no harm.
    if (hit & highs) break;
    i += 8;
  }
  while (i < n && !kStop.stop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Code points above 0xFFFF come only from surrogate pairs, so four bytes are the most needed. For
// example, 0xE9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a well-formed decimal number that does not fit a double is too large
// (rather than too small): the decimal exponent of its first non-zero digit.
bool too_large(std::string_view num) {
  size_t i = num[0] == '-' ? 1 : 0;
  int64_t lead = 0;  // 10^lead is the place of the first non-zero digit
  bool found = false;
  int64_t int_digits = 0;
  for (; i < num.size() && is_digit(num[i]); ++i, ++int_digits) {
    if (!found && num[i] != '0') {
      found = true;
      lead = -int_digits;  // fixed up below once the integer part is counted
    }
  }
  if (found) lead += int_digits - 1;
  if (i < num.size() && num[i] == '.') {
    ++i;
    for (int64_t k = 1; i < num.size() && is_digit(num[i]); ++i, ++k) {
      if (!found && num[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    for (; i < num.size(); ++i) {
      // Capping the exponent keeps exp from overflowing on very long exponent digits; the sign
      // test only needs its order of size.
      if (exp < 1000000000) exp = exp * 10 + (num[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp > 0;
}

// Error messages are built in one allocation from up to four pieces.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size() + d.size());
  s += a;
  s += b;
  s += c;
  s += d;
  return s;
}

std::string render_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return join("integer `", std::to_string(n.u), "`");
    case Number::Signed: return join("integer `", std::to_string(n.i), "`");
    case Number::Float: break;
  }
  return join("floating point `", render_float(n.f), "`");
}

}  // namespace

// Leaves pos_ on the first non-whitespace byte without consuming it; -1 means end of text.
int Reader::peek() {
  const size_t n = text_.size();
  while (pos_ < n) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (!is_ws(c)) return c;
    ++pos_;
  }
  return -1;
}

void Reader::fail(std::string_view reason, size_t pos) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < pos; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JoxError(join(reason, " at line ", std::to_string(line), join(" column ", std::to_string(pos - line_start))));
}

// Passes the position just past the current byte, so the column is the 1-based column of that
// byte.
void Reader::fail_next(std::string_view reason) const {
  fail(reason, pos_ < text_.size() ? pos_ + 1 : text_.size());
}

// The caller has already peeked the first letter; each later byte must match exactly.
void Reader::ident(std::string_view word) {
  ++pos_;  // the first letter, already seen
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) fail(kEofValue, text_.size());
    if (text_[pos_++] != word[k]) fail("expected ident", pos_);
  }
}

// Always throws. Scalars are read to name them in the message, while null and containers are
// reported as soon as they are seen.
void Reader::unexpected(std::string_view expected) {
  const int c = peek();
  std::string what;
  switch (c) {
    case -1: fail(kEofValue, pos_);
    case 'n':
      ident("null");
      fail(join("invalid type: null, expected ", expected), pos_);
    case 't':
      ident("true");
      what = "boolean `true`";
      break;
    case 'f':
      ident("false");
      what = "boolean `false`";
      break;
    case '"':
      ++pos_;
      scratch_.clear();
      scan_string<true>(&scratch_);
      what = join("string ", debug_quote(scratch_));
      break;
    case '[': fail(join("invalid type: sequence, expected ", expected), pos_);
    case '{': fail(join("invalid type: map, expected ", expected), pos_);
    default:
      if (c != '-' && !is_digit(c)) fail_next("expected value");
      what = render_number(read_number());
  }
  fail(join("invalid type: ", what, ", expected ", expected), pos_);
}

// Starts just after the opening quote and ends just past the closing one. With Store false it only
// checks the text, which skip_value uses.
template <bool Store>
void Reader::scan_string(std::string* out) {
  const char* p = text_.data();
  const size_t n = text_.size();
  for (;;) {
    const size_t start = pos_;
    const size_t i = plain_run(p, start, n);
    if constexpr (Store) out->append(p + start, i - start);
    if (i >= n) {
      pos_ = n;
      fail(kEofString, n);
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    pos_ = i + 1;
    if (c == '"') return;
    // Raw bytes below 0x20 may not appear inside a string, only in escaped form.
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (pos_ >= n) fail(kEofString, n);
    char plain;
    switch (p[pos_++]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = hex4();
        // A trailing surrogate with no leading one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail(kLoneSurrogate, pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by the escape of a trailing one.
          if (pos_ >= n) fail(kEofString, n);
          if (p[pos_++] != '\\') fail(kEndOfHex, pos_);
          if (pos_ >= n) fail(kEofString, n);
          if (p[pos_++] != 'u') fail(kEndOfHex, pos_);
          const uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail(kLoneSurrogate, pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if constexpr (Store) append_utf8(*out, cp);
        // Skips the single-byte push below, since the code point was already appended.
        continue;
      }
      default: fail(kInvalidEscape, pos_);
    }
    if constexpr (Store) out->push_back(plain);
  }
}

uint32_t Reader::hex4() {
  uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= text_.size()) fail(kEofString, text_.size());
    const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
    if (h < 0) fail(kInvalidEscape, pos_);
    value = value * 16 + static_cast<uint32_t>(h);
  }
  return value;
}

// The caller has checked that the current byte is '-' or a digit. Integers within 64 bits stay
// exact; anything else goes through from_chars.
Number Reader::read_number() {
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t start = pos_;
  const bool negative = p[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= n) fail(kEofValue, n);
  const char first = p[pos_++];
  uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    // A leading zero followed by a digit, such as "01", is refused.
    if (pos_ < n && is_digit(p[pos_])) fail(kInvalidNumber, pos_ + 1);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    for (; pos_ < n && is_digit(p[pos_]); ++pos_) {
      const auto d = static_cast<uint64_t>(p[pos_] - '0');
      // Integers beyond 64 unsigned bits are read as floating point.
      if (!is_float && significand > (std::numeric_limits<uint64_t>::max() - d) / 10) is_float = true;
      if (!is_float) significand = significand * 10 + d;
    }
  } else {
    fail(kInvalidNumber, pos_);
  }
  if (pos_ < n && p[pos_] == '.') {
    ++pos_;
    is_float = true;
    if (pos_ >= n) fail(kEofValue, n);
    if (!is_digit(p[pos_])) fail(kInvalidNumber, pos_ + 1);
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    is_float = true;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail(kEofValue, n);
    if (!is_digit(p[pos_])) fail(kInvalidNumber, pos_ + 1);
    while (pos_ < n && is_digit(p[pos_])) ++pos_;
  }

  Number num{Number::Unsigned};
  if (!is_float) {
    if (!negative) {
      num.u = significand;
      return num;
    }
    // -0 and integers below the signed range are floating point.
    constexpr uint64_t min_magnitude = uint64_t{1} << 63;
    // A magnitude of exactly 2^63 is set directly to the minimum, since negating it as int64_t
    // would overflow.
    if (significand != 0 && significand <= min_magnitude) {
      num.kind = Number::Signed;
      num.i = significand == min_magnitude ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(significand);
      return num;
    }
    num.kind = Number::Float;
    num.f = -static_cast<double>(significand);
    return num;
  }
  num.kind = Number::Float;
  // Parses the whole span, sign included. When out of range, too_large decides between an error
  // and a signed zero.
  const auto res = std::from_chars(p + start, p + pos_, num.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(text_.substr(start, pos_ - start))) fail("number out of range", pos_);
    num.f = negative ? -0.0 : 0.0;
  }
  return num;
}

// The current byte must be the opening quote, as next_entry checks. An unescaped key is a view
// into text_. An escaped key is decoded into scratch_ and stays valid only until scratch_ is next
// reused.
std::string_view Reader::read_key() {
  ++pos_;  // the opening quote
  const size_t start = pos_;
  const size_t i = plain_run(text_.data(), start, text_.size());
  if (i < text_.size() && text_[i] == '"') {
    pos_ = i + 1;
    return text_.substr(start, i - start);
  }
  scratch_.clear();
  scan_string<true>(&scratch_);
  return scratch_;
}

// Appends to out without clearing it.
void Reader::read_text(std::string& out) {
  if (peek() != '"') unexpected("a string");
  ++pos_;
  scan_string<true>(&out);
}

// An unsigned value above the int64_t maximum is an invalid value. Any floating point value, even
// 1.0, is an invalid type.
int64_t Reader::read_i64() {
  const int c = peek();
  if (c != '-' && !is_digit(c)) unexpected("i64");
  const Number num = read_number();
  switch (num.kind) {
    case Number::Signed: return num.i;
    case Number::Unsigned:
      if (num.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(num.u);
      fail(join("invalid value: ", render_number(num), ", expected i64"), pos_);
    case Number::Float: break;
  }
  fail(join("invalid type: ", render_number(num), ", expected i64"), pos_);
}

uint64_t Reader::read_u64() {
  const int c = peek();
  if (c != '-' && !is_digit(c)) unexpected("u64");
  const Number num = read_number();
  switch (num.kind) {
    case Number::Unsigned: return num.u;
    // Negative integers are refused here; "-0" is a Float and is refused below.
    case Number::Signed: fail(join("invalid value: ", render_number(num), ", expected u64"), pos_);
    case Number::Float: break;
  }
  fail(join("invalid type: ", render_number(num), ", expected u64"), pos_);
}

bool Reader::read_bool() {
  const int c = peek();
  if (c == 't') {
    ident("true");
    return true;
  }
  if (c == 'f') {
    ident("false");
    return false;
  }
  unexpected("a boolean");
}

// Consumes nothing when the next value is not null, so the caller can go on to read the real
// value.
bool Reader::read_null() {
  if (peek() != 'n') return false;
  ident("null");
  return true;
}

// Pushes the bracket byte so skip_value can tell a list from an object. The depth is capped at
// kMaxDepth.
void Reader::open() {
  if (depth_ >= kMaxDepth) fail_next("recursion limit exceeded");
  stack_[depth_++] = text_[pos_++];
}

// The caller must have peeked the closing bracket.
void Reader::close() {
  --depth_;
  ++pos_;
}

// `first` is true for the first call after an opening bracket. A true result leaves pos_ at a
// value; ']' is left for close to consume, and "[1,]" is refused.
bool Reader::next_element(bool& first) {
  int c = peek();
  if (c < 0) fail(kEofList, pos_);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_next("expected `,` or `]`");
  ++pos_;
  c = peek();
  if (c == ']') fail_next("trailing comma");
  if (c < 0) fail(kEofValue, pos_);
  return true;
}

// A true result leaves pos_ on the key's opening quote.
bool Reader::next_entry(bool& first) {
  int c = peek();
  if (c < 0) fail(kEofObject, pos_);
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') fail_next("key must be a string");
    return true;
  }
  if (c != ',') fail_next("expected `,` or `}`");
  ++pos_;
  c = peek();
  if (c == '"') return true;
  if (c == '}') fail_next("trailing comma");
  if (c < 0) fail(kEofValue, pos_);
  fail_next("key must be a string");
}

void Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) fail(kEofObject, pos_);
  fail_next("expected `:`");
}

void Reader::skip_value() {
  // Iterative walk: the open containers of the skipped value sit on stack_
  // above `base`, so hostile nesting cannot exhaust the thread's stack.
  const int base = depth_;
  // Each pass reads one scalar or opens one container, then settles any containers that are now
  // complete.
  for (;;) {
    const int c = peek();
    bool first = false;
    switch (c) {
      case -1: fail(kEofValue, pos_);
      case 'n': ident("null"); break;
      case 't': ident("true"); break;
      case 'f': ident("false"); break;
      case '"':
        ++pos_;
        scan_string<false>(nullptr);
        break;
      case '[':
      case '{':
        open();
        // Marks the new container as empty, so its first element needs no comma.
        first = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) fail_next("expected value");
        read_number();
    }
    // Close every container that is complete, then stop before the next value.
    for (;;) {
      if (depth_ == base) return;
      if (stack_[depth_ - 1] == '[') {
        if (next_element(first)) break;
      } else if (next_entry(first)) {
        // For an object, the key and colon are passed over here so the next pass reads the value.
        ++pos_;
        scan_string<false>(nullptr);
        colon();
        break;
      }
      close();
      // The enclosing container already holds this value, so its next item needs a comma.
      first = false;
    }
  }
}

void Reader::finish() {
  if (peek() >= 0) fail_next("trailing characters");
}

// Rebuilds to_chars' shortest scientific digits as plain decimal. "1e+21" becomes "1" plus 21
// zeros and ".0", "1.2345e+03" becomes "1234.5", and "5e-02" becomes "0.05".
std::string render_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // s is d[.ddd]e(+|-)xx: the shortest digits that read back as the value.
  const size_t e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exp = 0;
  // Skips a leading '+', which from_chars does not accept for integers.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  const int k = static_cast<int>(digits.size());
  if (exp >= k - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (k - 1)), '0');
    out += ".0";
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_i64(std::string& out, int64_t value) {
  // 24 bytes hold the 20 digits of the widest value plus a sign.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void write_u64(std::string& out, uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace joxlib::json
