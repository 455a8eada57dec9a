// The version marker of an arc file.
#include "joxlib/db/version.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "joxlib/error.hpp"
#include "joxlib/file.hpp"
#include "joxlib/path.hpp"

namespace joxlib::db {

namespace {

// Whether `path` names something strictly below `root`, comparing the two
// lexically ("." and ".." resolved as text, symbolic links not followed).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path p = path.lexically_normal();
  const std::filesystem::path r = root.lexically_normal();
  if (p.is_absolute() != r.is_absolute()) return false;
  const std::filesystem::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

VersionMarker::VersionMarker(std::string path, const std::filesystem::path& arc_root) : path_(std::move(path)) {
  const std::filesystem::path marker(path_);
  // The marker path is made from a client's arc path: it must never create
  // anything outside the arc tree.
  if (!lies_under(marker, arc_root)) {
    throw JoxError("version marker path " + path_ + " is not under arc root " + arc_root.string());
  }
  // Each level and the marker are made through the process's FreshEntries,
  // so that whoever relies on them syncs their entries first.
  FreshEntries& fresh = FreshEntries::of_process();
  fresh.make_dirs(marker.parent_path());
  // An existing marker is left as it is (whoever made it noted it).
  if (path_exists(marker)) return;
  // Created when absent, never truncated: a marker made meanwhile keeps its content.
  int fd = fresh.make(marker, [&] { return open_cloexec(marker.c_str(), O_RDWR | O_CREAT | O_EXCL); });
  if (fd < 0 && errno == EEXIST) fd = open_cloexec(marker.c_str(), O_RDWR);
  if (fd < 0) throw os_error(errno);
  ::close(fd);
}

}  // namespace joxlib::db
