// Version history, the size of each version (file_size.db, table `size`);
// NULL for a version made by a delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct FileSizeItem {
  int64_t f_id = 0;
  int64_t v = 0;
  std::optional<int64_t> size;  // absent for a version made by a delete
  bool operator==(const FileSizeItem&) const = default;
};

// An entry of an optional size: absent when there is no row; holding an
// absent size when the row's size is NULL.
using OptSize = std::optional<std::optional<int64_t>>;

class FileSizeDB : public TableFile {
 public:
  explicit FileSizeDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as file_size"); }

  // The latest version's row of each file; absent without a log.
  std::vector<std::optional<FileSizeItem>> get_last_item_by_fid_opt_list(
      const std::vector<std::optional<int64_t>>& f_ids);
  // Per file id its newest version number, absent for a file without
  // versions. A failed read throws JoxError (never taken for "no version").
  std::vector<std::optional<int64_t>> last_versions(const std::vector<int64_t>& f_ids);
  // The latest version's size; a file without rows gives the trace record
  // "db accord error -- no size for f_id={f_id}, err:{error}".
  std::vector<OptSize> get_last_size(const std::vector<int64_t>& f_ids);
  std::vector<OptSize> get_last_size_by_fid_opt(const std::vector<std::optional<int64_t>>& f_ids);
  // The latest version number; trace record "db accord error -- no v for f_id={f_id}, err:{error}".
  std::vector<std::optional<int64_t>> get_last_version(const std::vector<int64_t>& f_ids);
  std::vector<std::optional<int64_t>> get_last_version_by_fid_opt(const std::vector<std::optional<int64_t>>& f_ids);
  // Pairs (file id, version): the size, absent both for no row and for NULL;
  // trace record "db accord error -- no size for f_id={f_id} and v={v}, err:{error}".
  std::vector<std::optional<int64_t>> get_size_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                             const std::vector<int64_t>& vs);
  std::vector<OptSize> get_size_list_by_fid_v_opt(const std::vector<std::optional<int64_t>>& f_ids,
                                                  const std::vector<std::optional<int64_t>>& vs);
  // One page of a file's versions ordered by v (descending or ascending). A
  // negative limit means no limit, a negative offset 0. Throws JoxError.
  std::vector<FileSizeItem> query_file_items(int64_t f_id, int64_t limit, int64_t offset, bool descending);
};

}  // namespace joxlib::db
