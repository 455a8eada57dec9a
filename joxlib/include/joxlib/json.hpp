// The JSON reader and writer of request and reply records.
//
// Every request a client sends passes through this reader first, and its error
// texts reach the client character for character, so the reader is our own:
// each fault has one fixed reason text followed by " at line L column C".
//
// Positions are byte offsets into the text. An error at offset p reports line
// 1 + (line feeds before p) and column p - (offset just after the last line
// feed before p). Syntax faults are reported just after the offending byte (its
// own column counted from 1), or at the end of the text when it ends too early.
//
// Only space, tab, line feed and carriage return are white space. At most
// kMaxDepth arrays and objects may be open at once, skipped values included.
// The text is taken as UTF-8, which the caller has checked (the request text
// and every received message are checked before they are decoded); the reader
// itself only looks at bytes. The reader never recurses on the input: skipped values are walked with a
// fixed stack of kMaxDepth bytes, and typed values nest only as deep as the
// record types themselves.
//
// The writer produces compact JSON: no white space, a backslash before '"' and
// '\', \b \t \n \f \r for those five bytes, \u00xx for every other byte below
// 0x20; the solidus, 0x7F and every non-ASCII character stand unescaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace joxlib::json {

inline constexpr int kMaxDepth = 127;

// A JSON number as the reader classifies it: integers without fraction and
// exponent that fit 64 unsigned bits (positive) or 64 signed bits (negative)
// stay integers; everything else, -0 included, is floating point.
struct Number {
  enum Kind { Unsigned, Signed, Float } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

// Reads a JSON text from the front. Every failing call throws JoxError with
// the reason text and the position suffix; nothing is returned half-read.
// The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte, or -1 at the end of the text.
  int peek();
  // Offset of the next unread byte.
  size_t offset() const { return pos_; }
  // Consumes one byte (the one peek() returned).
  void bump() { ++pos_; }

  // Throws JoxError: reason + " at line L column C" for the byte offset pos.
  [[noreturn]] void fail(std::string_view reason, size_t pos) const;
  // Throws a syntax fault at the next byte: just after it, or at the end of the
  // text when there is none.
  [[noreturn]] void fail_next(std::string_view reason) const;
  // Throws the fault for a value of the wrong kind where `expected` was wanted
  // ("a string", "i64", "struct UserHeader", ...). Reads the offending value
  // first so that its own syntax faults come first: "invalid type: <rendering>,
  // expected <expected>" just after a scalar or just before an array or object;
  // "EOF while parsing a value" or "expected value" when no value starts here.
  [[noreturn]] void unexpected(std::string_view expected);

  // Typed values; each skips white space first and fails through unexpected()
  // on a value of another kind.
  void read_text(std::string& out);  // a JSON string, appended to out ("a string")
  int64_t read_i64();                // "i64"; the u64 range is an invalid value
  uint64_t read_u64();               // "u64"; negative integers are invalid values
  bool read_bool();                  // "a boolean"
  // Consumes null and returns true when the next value is null.
  bool read_null();

  // A JSON string whose opening quote is the next byte (after white space).
  // Returns the decoded text; it stays valid until the next read_key call.
  std::string_view read_key();
  // A JSON number whose first byte ('-' or a digit) is the next byte.
  Number read_number();

  // Consumes '[' or '{' (the next byte), failing with "recursion limit
  // exceeded" when kMaxDepth are open already.
  void open();
  // Consumes the closing ']' or '}' (the next byte).
  void close();

  // Array elements after open(): true when an element follows (the cursor is
  // at it), false when the closing bracket is next (not consumed). Handles
  // the commas and their faults; `first` tracks the first element.
  bool next_element(bool& first);
  // Object entries after open(): true when a key follows (the cursor is at
  // its quote), false when the closing brace is next (not consumed).
  bool next_entry(bool& first);
  // Reads the colon after a key ("expected `:`").
  void colon();
  // Reads any well-formed value and drops it, checking its full syntax and the
  // nesting limit. Allocates nothing.
  void skip_value();
  // After the top-level value: only white space may follow ("trailing characters").
  void finish();

 private:
  template <bool Store>
  void scan_string(std::string* out);
  uint32_t hex4();
  void ident(std::string_view rest);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;  // escaped keys and the renderings of error texts
  char stack_[kMaxDepth + 1] = {};
};

// The rendering of a number taken as floating point: shortest digits that read
// back as the same double, no exponent, ".0" when there is no decimal point
// (1e3 -> "1000.0", -0 -> "-0.0").
std::string render_float(double value);

// Compact writer pieces.
void write_string(std::string& out, std::string_view text);
void write_i64(std::string& out, int64_t value);
void write_u64(std::string& out, uint64_t value);

}  // namespace joxlib::json
