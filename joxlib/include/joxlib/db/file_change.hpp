// Version history, the change of each version (file_change.db, table
// `change`): one row per submitted version (f_id, v) naming the change that
// made it. Written by submit's multi-file transaction; read here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct FileChangeItem {
  int64_t f_id = 0;
  int64_t v = 0;
  int64_t change = 0;
  bool operator==(const FileChangeItem&) const = default;
};

class FileChangeDB : public TableFile {
 public:
  explicit FileChangeDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as file_change"); }

  // Pairs (file id, change number), up to the shorter list: the highest
  // version made by a change at or below the number. An absent number gives an
  // absent entry without a query; a file with no such version logs
  // "db accord error -- no v for f_id={f_id} and change<={change}, err:{error}".
  std::vector<std::optional<int64_t>> get_v_from_change(const std::vector<int64_t>& f_ids,
                                                        const std::vector<std::optional<int64_t>>& changes);
  // Per change number every version it made (possibly none); a failure gives
  // an empty list and logs "db error, err:{error}".
  std::vector<std::vector<FileChangeItem>> get_fc_by_change_list(const std::vector<int64_t>& changes);
  // The latest version of each file; absent without a log.
  std::vector<std::optional<int64_t>> get_last_version(const std::vector<std::optional<int64_t>>& f_ids);
  // Pairs (file id, version): its change; absent also for a NULL change. A
  // missing row logs "db accord error -- no change for f_id={f_id} and v={v}, err:{error}".
  std::vector<std::optional<int64_t>> get_change_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                               const std::vector<int64_t>& vs);
  std::vector<std::optional<int64_t>> get_change_list_by_fid_v_opt(const std::vector<std::optional<int64_t>>& f_ids,
                                                                   const std::vector<std::optional<int64_t>>& vs);
};

}  // namespace joxlib::db
