// The version marker of an arc file: under the arc root, a directory at the
// file's relative path holding one empty file named "v".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace joxlib::db {

class VersionMarker {
 public:
  // Creates the marker at `path` (and the directories above it) when missing;
  // an existing marker is left as it is, never truncated. The path must lie
  // lexically under `arc_root`. Throws JoxError
  // "version marker path {path} is not under arc root {arc_root}" for a path
  // that would leave it, and the file system's error text when a directory or
  // the file cannot be created. What it makes is noted in the process's
  // FreshEntries: the marker is durable once they are settled.
  VersionMarker(std::string path, const std::filesystem::path& arc_root);

  // The marker's path.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace joxlib::db
