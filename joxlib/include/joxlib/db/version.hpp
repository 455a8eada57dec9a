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
  // the file cannot be created.
  VersionMarker(std::string path, const std::filesystem::path& arc_root);

  // The marker's path.
  const std::string& path() const { return path_; }

  // The directories whose entries the construction changed: the nearest
  // existing directory above the marker when directories were created, each
  // created directory, and the marker's directory when the marker was made.
  // Empty when the marker existed. Syncing them makes the marker durable.
  const std::vector<std::string>& changed_dirs() const { return changed_dirs_; }

 private:
  std::string path_;
  std::vector<std::string> changed_dirs_;
};

}  // namespace joxlib::db
