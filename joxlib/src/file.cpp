// Small helpers on files of the operating system (see file.hpp).
#include "joxlib/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace joxlib {

int open_cloexec(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool sync_to_disk(const std::filesystem::path& path, SyncScope scope) {
  const int raw = open_cloexec(path.c_str(), O_RDONLY);
  if (raw < 0) {
    if (errno == ENOENT) return false;
    throw os_error(errno);
  }
  Fd fd(raw);
  const int rc = scope == SyncScope::FileSystem ? ::syncfs(fd.get()) : ::fsync(fd.get());
  if (rc != 0) throw os_error(errno);
  return true;
}

FreshEntries& FreshEntries::of_process() {
  static FreshEntries entries;
  return entries;
}

bool FreshEntries::make_dir(const std::filesystem::path& dir) {
  return make(dir, [&] {
    if (::mkdir(dir.c_str(), 0755) == 0) return true;
    if (errno == EEXIST) return false;
    throw os_error(errno);
  });
}

void FreshEntries::settle(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root) {
  const std::filesystem::path top = root.lexically_normal();
  // The noted names on the way from each path up to the root.
  std::set<std::filesystem::path> found;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fresh_.empty()) return;
    for (const std::filesystem::path& path : paths) {
      for (std::filesystem::path at = path.lexically_normal(); !at.empty(); at = at.parent_path()) {
        if (fresh_.count(at) != 0) found.insert(at);
        if (at == top || at == at.parent_path()) break;
      }
    }
  }
  if (found.empty()) return;
  std::set<std::filesystem::path> dirs;
  for (const std::filesystem::path& name : found) dirs.insert(name.parent_path());
  if (dirs.size() > kSyncedOneByOne) {
    // One syncfs costs more than one directory's sync but far less than a
    // thousand; it makes every name noted before it durable.
    const std::set<std::filesystem::path> before = noted();
    if (!sync_to_disk(top, SyncScope::FileSystem)) throw os_error(ENOENT);
    forget(before);
    return;
  }
  for (const std::filesystem::path& dir : dirs) {
    // A directory removed meanwhile (an erase) holds nothing left to keep.
    (void)sync_to_disk(dir.empty() ? std::filesystem::path(".") : dir);
  }
  forget(found);
}

std::set<std::filesystem::path> FreshEntries::noted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return fresh_;
}

void FreshEntries::forget(const std::set<std::filesystem::path>& synced) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::filesystem::path& name : synced) fresh_.erase(name);
}

}  // namespace joxlib
