// Small helpers on files of the operating system (see file.hpp).
#include "joxlib/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "joxlib/path.hpp"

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

void FreshEntries::make_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty() && at != at.root_path() && !path_exists(at);
       at = at.parent_path()) {
    missing.push_back(at);
  }
  for (auto level = missing.rbegin(); level != missing.rend(); ++level) make_dir(*level);
}

std::string FreshEntries::key_of(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

namespace {

// The directory of a kept name ("" above a relative name's first part).
std::string parent_of(const std::string& key) {
  const size_t at = key.rfind('/');
  if (at == std::string::npos) return std::string();
  return at == 0 ? std::string("/") : key.substr(0, at);
}

}  // namespace

void FreshEntries::settle(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root) {
  const std::string top = key_of(root);
  // The noted names on the way from each path up to the root.
  std::unordered_set<std::string> found;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fresh_.empty()) return;
    for (const std::filesystem::path& path : paths) {
      for (std::string at = key_of(path); !at.empty(); at = parent_of(at)) {
        if (fresh_.count(at) != 0) found.insert(at);
        if (at == top || at == "/") break;
      }
    }
  }
  if (found.empty()) return;
  // Synced from the top down: a directory sorts before the ones below it.
  std::set<std::string> dirs;
  for (const std::string& name : found) dirs.insert(parent_of(name));
  if (dirs.size() > kSyncedOneByOne) {
    // One syncfs costs more than one directory's sync but far less than a
    // thousand; it makes every name noted before it durable.
    const std::vector<std::string> before = noted();
    if (!sync_to_disk(root, SyncScope::FileSystem)) throw os_error(ENOENT);
    forget(before);
    return;
  }
  for (const std::string& dir : dirs) {
    // A directory removed meanwhile (an erase) holds nothing left to keep.
    (void)sync_to_disk(dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir));
  }
  forget(std::vector<std::string>(found.begin(), found.end()));
}

std::vector<std::string> FreshEntries::noted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return std::vector<std::string>(fresh_.begin(), fresh_.end());
}

void FreshEntries::forget(const std::vector<std::string>& synced) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const std::string& name : synced) fresh_.erase(name);
}

}  // namespace joxlib
