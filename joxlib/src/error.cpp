// The error type and its two renderings.
#include "joxlib/error.hpp"

#include <cstring>

#include "joxlib/text.hpp"

namespace joxlib {

std::string JoxError::debug() const { return "JoxError { detail: " + debug_quote(detail) + " }"; }

JoxError os_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return JoxError(std::string(msg) + " (os error " + std::to_string(errnum) + ")");
}

JoxError eof_error() { return JoxError("failed to fill whole buffer"); }

}  // namespace joxlib
