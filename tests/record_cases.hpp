// Shared helpers of the record tests: decoding a text as a record into its
// error text, and the position suffixes of the reader's errors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "joxlib/error.hpp"
#include "joxlib/record.hpp"

namespace record_cases {

// The error text of decoding `text` as T, or "" when it decodes.
template <class T>
std::string decode_error(std::string_view text) {
  try {
    joxlib::from_str<T>(text);
  } catch (const joxlib::JoxError& e) {
    return e.detail;
  }
  return "";
}

using Decoder = std::string (*)(std::string_view);

// One decoding case: the record (through its decode_error), the text and the
// whole expected error text ("" when the text must decode).
struct DecodeCase {
  const char* name;
  Decoder decode;
  std::string text;
  std::string error;
};

// " at line 1 column N" for the end of a one-line text: where the missing
// field and the too-short array are reported.
inline std::string at_end(const std::string& text) { return " at line 1 column " + std::to_string(text.size()); }

// " at line 1 column N" just after the first occurrence of `fragment` in a
// one-line text: where a wrong scalar value is reported.
inline std::string after(const std::string& text, const std::string& fragment) {
  const size_t pos = text.find(fragment);
  EXPECT_NE(pos, std::string::npos) << fragment << " not in " << text;
  return " at line 1 column " + std::to_string(pos + fragment.size());
}

template <size_t N>
void run_cases(const DecodeCase (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.text), c.error) << c.name << "\n  text: " << c.text;
  }
}

}  // namespace record_cases
