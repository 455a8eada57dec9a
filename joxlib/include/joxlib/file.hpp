// Small helpers on files of the operating system shared by the library and
// the server.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "joxlib/error.hpp"

namespace joxlib {

// An open file descriptor, closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports a failure, which for a written file can be the
  // first sign that its data did not reach the disk. Throws JoxError with the
  // system's text.
  void close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw os_error(errno);
  }

 private:
  int fd_;
};

}  // namespace joxlib
