// Small helpers on files of the operating system shared by the library and
// the server.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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

// Opens `path` with `flags` plus O_CLOEXEC, so the descriptor never leaks
// into a child process, and tries again when a signal interrupts the call.
// Gives the descriptor, or -1 with errno set.
int open_cloexec(const char* path, int flags, mode_t mode = 0644);

// What sync_to_disk makes durable.
enum class SyncScope {
  Path,        // the file's data, or a directory's entries (fsync)
  FileSystem,  // everything written on the path's file system (syncfs)
};

// Opens `path` for reading and syncs it to disk in `scope`. Gives false,
// syncing nothing, when nothing exists at `path`. Throws JoxError with the
// system's text for every other failure.
bool sync_to_disk(const std::filesystem::path& path, SyncScope scope = SyncScope::Path);

}  // namespace joxlib
