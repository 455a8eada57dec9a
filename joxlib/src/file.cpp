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

FreshEntries::FreshEntries(Syncer sync) : sync_(std::move(sync)) {}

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

// A kept directory as a path to open ("" is the working directory).
std::filesystem::path dir_path(const std::string& dir) {
  return dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
}

// Whether the kept name `key` is `top` or lies below it.
bool at_or_under(const std::string& key, const std::string& top) {
  if (top == "/") return !key.empty() && key[0] == '/';
  return key.compare(0, top.size(), top) == 0 && (key.size() == top.size() || key[top.size()] == '/');
}

}  // namespace

void FreshEntries::settle(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root) {
  const std::string top = key_of(root);
  // The noted names on the way from each path up to the root.
  std::unordered_map<std::string, uint64_t> found;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fresh_.empty()) return;
    for (const std::filesystem::path& path : paths) {
      for (std::string at = key_of(path); !at.empty(); at = parent_of(at)) {
        if (const auto it = fresh_.find(at); it != fresh_.end()) found.insert(*it);
        if (at == top || at == "/") break;
      }
    }
  }
  if (found.empty()) return;
  std::set<std::string> dirs;
  for (const auto& [name, generation] : found) dirs.insert(parent_of(name));
  if (dirs.size() <= kSyncedOneByOne) {
    const Notes synced(found.begin(), found.end());
    sync_dirs_of(synced);
    forget(synced);
    return;
  }

  // One syncfs costs more than one directory's sync but far less than a
  // thousand. It covers every name noted before it began whose directory is
  // on root's file system.
  const Notes before = snapshot();
  if (!sync_(root, SyncScope::FileSystem)) throw os_error(ENOENT);
  struct stat root_stat {};
  if (::stat(root.c_str(), &root_stat) != 0) throw os_error(errno);
  // Per directory (one stat each, however many names it holds): on root's
  // file system, or gone with its names, which leaves nothing to keep.
  std::unordered_map<std::string, bool> covers;
  const auto covered_dir = [&](const std::string& dir) {
    const auto [it, fresh] = covers.emplace(dir, false);
    if (fresh) {
      struct stat dir_stat {};
      it->second = ::stat(dir_path(dir).c_str(), &dir_stat) == 0 ? dir_stat.st_dev == root_stat.st_dev
                                                                  : errno == ENOENT;
    }
    return it->second;
  };
  Notes covered;
  for (const auto& [name, generation] : before) {
    if (!at_or_under(name, top) || !covered_dir(parent_of(name))) continue;
    covered.emplace_back(name, generation);
    found.erase(name);
  }
  // What this settle relies on and the syncfs did not cover.
  const Notes rest(found.begin(), found.end());
  sync_dirs_of(rest);
  forget(covered);
  forget(rest);
}

void FreshEntries::sync_dirs_of(const Notes& names) {
  // Synced from the top down: a directory sorts before the ones below it.
  std::set<std::string> dirs;
  for (const auto& [name, generation] : names) dirs.insert(parent_of(name));
  for (const std::string& dir : dirs) (void)sync_(dir_path(dir), SyncScope::Path);
}

bool FreshEntries::noted(const std::filesystem::path& path) {
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> guard(mutex_);
  return fresh_.count(key) != 0;
}

FreshEntries::Notes FreshEntries::snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  return Notes(fresh_.begin(), fresh_.end());
}

void FreshEntries::forget(const Notes& synced) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [name, generation] : synced) {
    const auto it = fresh_.find(name);
    if (it != fresh_.end() && it->second == generation) fresh_.erase(it);
  }
}

}  // namespace joxlib
