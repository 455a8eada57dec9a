// Small helpers on files of the operating system shared by the library and
// the server.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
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
// Each note carries a generation: a name removed and made again while its
// directory is being synced is noted anew, and the sync that began before
// it never forgets the newer note.
//
// Safe for concurrent use. Its mutex is a leaf: held only inside its methods,
// across the making of one name, never across a sync.
class FreshEntries {
 public:
  // The most directories settle() syncs one by one.
  static constexpr size_t kSyncedOneByOne = 8;

  // How settle() syncs a path: sync_to_disk, or a test's stand-in.
  using Syncer = std::function<bool(const std::filesystem::path&, SyncScope)>;

  explicit FreshEntries(Syncer sync = sync_to_disk);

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
    fresh_[std::move(key)] = ++generation_;
    return std::forward<F>(make)();
  }

  // Makes durable the entry of every name in `paths` and of every noted
  // directory above them, up to and including `root`, and forgets the notes
  // it made durable. Costs nothing when none is noted. Throws JoxError with
  // the system's text, forgetting nothing it has not synced.
  //
  // Up to kSyncedOneByOne directories: each noted name's directory is
  // fsynced, each once, from the top down. More: one syncfs of `root`'s file
  // system instead. A syncfs makes durable only its own file system, so it
  // forgets only the names, whoever noted them, that lie under `root` and
  // whose directory is on `root`'s device; a name that this settle found and
  // that the syncfs did not cover (under a directory that leads to another
  // file system) has its directory fsynced on its own. Names under another
  // root (the content store and the arc may lie on different disks) stay
  // noted for whoever relies on them.
  void settle(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root);

  // Whether `path` is noted now.
  bool noted(const std::filesystem::path& path);

 private:
  // Notes as a settle saw them: each name with the generation of its note.
  using Notes = std::vector<std::pair<std::string, uint64_t>>;

  // A name as it is kept: its path lexically normal, without a trailing
  // separator (the walk up a path then only cuts at its last separator).
  static std::string key_of(const std::filesystem::path& path);

  // Every note now.
  Notes snapshot();
  // Forgets each of `synced` whose note is still the one the sync saw: a
  // name noted again meanwhile stays.
  void forget(const Notes& synced);
  // Fsyncs the directory of each name in `names`, each directory once, from
  // the top down; a directory removed meanwhile holds nothing left to keep.
  void sync_dirs_of(const Notes& names);

  Syncer sync_;
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> fresh_;
  uint64_t generation_ = 0;
};

}  // namespace joxlib
