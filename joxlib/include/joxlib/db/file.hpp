// The file table (file.db, table `file`): a permanent id for every arc file
// the server has been told of. Ids come from AUTOINCREMENT and are never
// reused, not even after an erase; every other repository table names files
// by id. Paths compare as exact texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class FileDB : public TableFile {
 public:
  explicit FileDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as file"); }

  // Per path its id; absent when unknown, nothing logged.
  std::vector<std::optional<int64_t>> query(const std::vector<std::string>& paths);
  // Throws JoxError ("Query returned no rows" for an unknown path).
  int64_t query_file_id(const std::string& path);
  // Per id its path; a missing one gives the trace record
  // "db accord error -- no path for id={id}, err:{error}".
  std::vector<std::optional<std::string>> query_path_by_file_id_list(const std::vector<int64_t>& ids);
  std::vector<std::optional<std::string>> query_file_by_file_id_opt_list(const std::vector<std::optional<int64_t>>& ids);
  // Trace record "db accord error -- no file for file_id:{id}, err:{error}".
  std::vector<std::vector<std::optional<std::string>>> query_path_by_file_id_list_vec(
      const std::vector<std::vector<int64_t>>& lists);
  // An absent list stays absent; trace record "db accord error -- no path for id={id}, err:{error}".
  std::vector<std::optional<std::vector<std::optional<std::string>>>> query_path_by_file_id_list_opt_vec(
      const std::vector<std::optional<std::vector<int64_t>>>& lists);

  // Per pattern (normalised: white space trimmed, "\" turned into "/"): a
  // directory pattern (ending in "/") gives every stored path below it, at any
  // depth, possibly none; any other pattern gives the one stored path equal to
  // it, or an absent entry. The directory's own text is matched literally: its
  // GLOB characters are escaped before the final "*" is appended.
  std::vector<std::optional<std::vector<std::string>>> list_files(const std::vector<std::string>& patterns);

  // The stored file whose arc-tree entry a new file at `path` would collide
  // with, or none. A file's entry is the directory at its path holding the
  // empty file "v", so a new path may neither continue a stored path F with
  // the component "v" (F + "/v", or below F + "/v/") nor have its own "v"
  // place taken by the directory of a stored file (one below path + "/v/").
  // Exact look-ups and one range query on the path index; never a scan.
  // Throws JoxError.
  std::optional<std::string> marker_collision(const std::string& path);

  // Per path (taken exactly as given) its id, inserting the paths not yet
  // stored; a path named twice gets one id. All or nothing. Throws JoxError.
  std::vector<int64_t> add_if_not_exist(const std::vector<std::string>& paths);
};

// The text of `text` in a GLOB pattern that matches exactly that text: "*"
// as "[*]", "?" as "[?]", "[" as "[[]".
std::string glob_escape(const std::string& text);

}  // namespace joxlib::db
