// Small helpers on files of the operating system shared by the library and
// the server.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

// The names this process made (directories, contents renamed into place,
// version markers) whose entry in their directory may not have reached the
// disk yet. A name is durable only once its directory was synced after it
// was made, and whoever comes to rely on a name -- not only whoever made it
// -- must make sure of that before a durable record names it: an upload
// refused after it made a content's directories, or one still running, must
// not leave another's content unreachable after a power cut. Names made by
// earlier runs are made durable by the start-up's syncfs.
//
// Safe for concurrent use. Its mutex is a leaf: held only inside its methods,
// across the making of one name, never across a sync.
class FreshEntries {
 public:
  // The most directories settle() syncs one by one.
  static constexpr size_t kSyncedOneByOne = 8;

  // The one of this process.
  static FreshEntries& of_process();

  // Makes one directory level, noting it; gives true when this call made it,
  // false when an entry was there already. Throws JoxError with the system's
  // text.
  bool make_dir(const std::filesystem::path& dir);

  // Makes `dir` and every missing directory above it, top down, each through
  // make_dir. Throws JoxError with the system's text.
  void make_dirs(const std::filesystem::path& dir);

  // Runs `make` (which creates the name `path`: a rename, an exclusive
  // create) with `path` noted first, as one step for every other user, and
  // gives its result. A failed `make` leaves the note, which only costs a
  // sync later.
  template <class F>
  decltype(auto) make(const std::filesystem::path& path, F&& make) {
    std::string key = key_of(path);
    std::lock_guard<std::mutex> guard(mutex_);
    fresh_.insert(std::move(key));
    return std::forward<F>(make)();
  }

  // Makes durable the entry of every name in `paths` and of every noted
  // directory above them, up to and including `root`: syncs the directory of
  // each noted one, each directory once, then forgets them; when more than
  // kSyncedOneByOne directories need it, one syncfs of `root`'s file system
  // instead. Costs nothing when none is noted. Throws JoxError with the
  // system's text.
  void settle(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root);

  // The names noted now, for forget() once a syncfs that began after this
  // call has returned.
  std::vector<std::string> noted();
  void forget(const std::vector<std::string>& synced);

 private:
  // A name as it is kept: its path lexically normal, without a trailing
  // separator (the walk up a path then only cuts at its last separator).
  static std::string key_of(const std::filesystem::path& path);

  std::mutex mutex_;
  std::unordered_set<std::string> fresh_;
};

}  // namespace joxlib
