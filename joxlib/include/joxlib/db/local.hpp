// The have-list (local.db, table `local`): per host record and file, the
// version that host holds in its workspace and the modification time recorded
// with it. One row per (file, host) pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct LocalItem {
  int64_t f_id = 0;
  // As input of LocalDB::add: a version sets the pair's row, none deletes it.
  std::optional<int64_t> v;
  int64_t host_id = 0;
  std::optional<int64_t> mod_time;
  bool operator==(const LocalItem&) const = default;
};

class LocalDB : public TableFile {
 public:
  explicit LocalDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as local"); }

  // Writes the items in one transaction: an item with a version updates its
  // pair's row when the row exists and inserts one otherwise (so a pair named
  // twice ends as one row holding the later item); then the items without a
  // version delete their pair's row. All or nothing. Throws JoxError.
  void add(const std::vector<LocalItem>& items);

  // Per item (f_id, host_id) its stored version; absent silently.
  std::vector<std::optional<int64_t>> query_version_by_local_list(const std::vector<LocalItem>& items);
  // Per optional file id, for one host: absent without a query for an absent
  // id, and silently for no row or a NULL value.
  std::vector<std::optional<int64_t>> query_version_by_fid_opt_host(const std::vector<std::optional<int64_t>>& f_ids,
                                                                    int64_t host_id);
  std::vector<std::optional<LocalItem>> query_item_list_by_fid_opt_host(
      const std::vector<std::optional<int64_t>>& f_ids, int64_t host_id);
  std::vector<std::optional<int64_t>> query_mod_time_by_fid_opt_host(const std::vector<std::optional<int64_t>>& f_ids,
                                                                     int64_t host_id);
};

}  // namespace joxlib::db
