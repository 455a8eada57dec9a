/*
 * Checks the exact texts that joxlib gives for errors and for parsed input. JoxError cases compare
 * what() with the raw detail and debug() with a quoted, escaped form. os_error and eof_error are
 * checked by their detail. utf8_error is checked for where decoding first fails and how, and
 * parse_i64 and parse_u64 for their values at the integer limits and for the detail of the error
 * they throw. Each table runs every case with EXPECT, so one failing case does not hide the rest.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

using joxlib::JoxError;

TEST(JoxError, DisplayAndDebugForms) {
  // The NUL case is built with an explicit length of 7 so the NUL and the period after it stay in
  // the detail.
  struct Case {
    std::string detail;
    std::string debug;
  } cases[] = {
      {"", R"(JoxError { detail: "" })"},
      {"nonequal size.", R"(JoxError { detail: "nonequal size." })"},
      {"a\"b\\c\nd", R"(JoxError { detail: "a\"b\\c\nd" })"},
      {std::string("t\tr\rz\0.", 7), R"(JoxError { detail: "t\tr\rz\0." })"},
      {"caf\xC3\xA9 \x01 \x7F", R"(JoxError { detail: "café \u{1} \u{7f}" })"},
      {"soft\xC2\xADhyphen", R"(JoxError { detail: "soft\u{ad}hyphen" })"},
      {"bad\xFF", R"(JoxError { detail: "bad\u{fffd}" })"},
  };
  for (const auto& c : cases) {
    JoxError e(c.detail);
    // what() is a C string that would stop at the NUL, so that case checks only debug().
    if (c.detail.find('\0') == std::string::npos) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
    EXPECT_EQ(e.debug(), c.debug);
  }
}

TEST(JoxError, OsErrorCarriesNumber) {
  EXPECT_EQ(joxlib::os_error(ENOENT).detail, "No such file or directory (os error 2)");
  EXPECT_EQ(joxlib::eof_error().detail, "failed to fill whole buffer");
}

TEST(Utf8, ErrorTexts) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  } cases[] = {
      {"plain", std::nullopt},
      {"\xE2\x82\xAC ok", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    // nullopt means the bytes decode cleanly; debug_quote keeps a failing case's bytes readable in
    // the message.
    EXPECT_EQ(joxlib::utf8_error(c.bytes), c.error) << joxlib::debug_quote(c.bytes);
  }
  // The literal is split so that \xFF is not read together with the following b as one hex escape;
  // the bad byte and the trailing truncated sequence each become one EF BF BD.
  EXPECT_EQ(joxlib::lossy_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(ParseInt, ExactTexts) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"+17", 17, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1x", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(joxlib::parse_i64(c.text), *c.value) << c.text;
    } else {
      // A case that returns instead of throwing JoxError is recorded as a failure.
      try {
        joxlib::parse_i64(c.text);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const JoxError& e) {
        EXPECT_EQ(e.detail, c.error) << c.text;
      }
    }
  }
  // The second argument is the base: "ff" in base 16 gives 255.
  EXPECT_EQ(joxlib::parse_u64("ff", 16), 255u);
  EXPECT_EQ(joxlib::parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_THROW(joxlib::parse_u64("-1"), JoxError);
  // One past UINT64_MAX overflows and must throw, as must a minus sign for an unsigned parse.
  EXPECT_THROW(joxlib::parse_u64("18446744073709551616"), JoxError);
}
