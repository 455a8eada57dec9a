// The version marker of an arc file.
#include "joxlib/db/version.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "joxlib/error.hpp"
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
  const std::filesystem::path parent = marker.parent_path();
  if (!parent.empty() && !path_exists(parent)) {
    std::vector<std::string> created;
    std::filesystem::path existing = parent;
    while (!existing.empty() && existing != existing.root_path() && !path_exists(existing)) {
      created.push_back(existing.string());
      existing = existing.parent_path();
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw os_error(ec.value());
    changed_dirs_.push_back(existing.empty() ? std::string(".") : existing.string());
    changed_dirs_.insert(changed_dirs_.end(), created.rbegin(), created.rend());
  }
  // Created when absent, never truncated: an existing marker keeps its content.
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC);
  } else if (fd >= 0 && (changed_dirs_.empty() || changed_dirs_.back() != parent.string())) {
    changed_dirs_.push_back(parent.empty() ? std::string(".") : parent.string());
  }
  if (fd < 0) throw os_error(errno);
  ::close(fd);
}

}  // namespace joxlib::db
