// Table-driven checks shared by the tests of the command records.
//
// Two forms: an ErrorCase names the whole expected error text of decoding a
// text ("" when it must decode); a DecodeCase names the expected outcome,
// either the decoded record's debug rendering or the error with its position.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
struct ErrorCase {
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
void run_cases(const ErrorCase (&cases)[N]) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.text), c.error) << c.name << "\n  text: " << c.text;
  }
}


// ---- outcome form ----


// The outcome of decoding `text` as T: its debug rendering, or "error: " and
// the error text.
template <class T>
std::string outcome(const std::string& text) {
  try {
    return joxlib::to_debug(joxlib::from_str<T>(text));
  } catch (const joxlib::JoxError& e) {
    return "error: " + e.detail;
  }
}

struct DecodeCase {
  std::string name;
  std::string (*run)(const std::string&);
  std::string text;
  std::string want;
};

// A text that decodes as T and renders as `debug`.
template <class T>
DecodeCase decodes(std::string name, std::string text, std::string debug) {
  return {std::move(name), &outcome<T>, std::move(text), std::move(debug)};
}

// A text that fails as T with `reason`, positioned just after the last
// occurrence of `at` in the text (the end of the text when `at` is empty).
// Every text here is one line.
template <class T>
DecodeCase fails(std::string name, std::string text, const std::string& reason, const std::string& at = "") {
  const size_t found = at.empty() ? std::string::npos : text.rfind(at);
  if (!at.empty() && found == std::string::npos) ADD_FAILURE() << name << ": position mark not in the text";
  const size_t col = at.empty() ? text.size() : found + at.size();
  std::string want = "error: " + reason + " at line 1 column " + std::to_string(col);
  return {std::move(name), &outcome<T>, std::move(text), std::move(want)};
}

inline void run(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(c.run(c.text), c.want) << c.name << "\n  text: " << c.text;
  }
}

// Reply encodings: the compact JSON a record produced and the text expected.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
};

inline void run(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

}  // namespace record_cases
