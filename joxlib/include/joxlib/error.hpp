// JoxError: the one error type of joxlib and joxs.
//
// An error is nothing but a final, human-readable text. Errors are thrown and
// travel upward unchanged: a table operation's error reaches the handler, the
// handler's error reaches the connection thread, which logs it and sends its
// text to the client; a start-up error ends the process. Nothing adds context
// on the way up; a caller that wants context throws a new JoxError whose text
// embeds the old one. An operation whose contract says "returns none when the
// query fails" returns std::optional instead of throwing.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace joxlib {

class JoxError : public std::exception {
 public:
  explicit JoxError(std::string detail) noexcept : detail(std::move(detail)) {}

  // Display form: the detail exactly.
  const char* what() const noexcept override { return detail.c_str(); }

  // Debug form: JoxError { detail: "<escaped detail>" }.
  std::string debug() const;

  std::string detail;
};

// The error of a failed system call: the system's message, " (os error N)".
JoxError os_error(int errnum);

// The error of a stream that ended before the expected number of bytes.
JoxError eof_error();

}  // namespace joxlib
