// Change status (change_status.db, table `cs`): 0 while a change is pending,
// 1 once it is submitted. A change exists when it has a row here and in the
// description, host and time tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class ChangeStatusDB : public TableFile {
 public:
  explicit ChangeStatusDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as change_status"); }

  // The highest change number stored, pending or submitted; none when the
  // table is empty or the query fails.
  std::optional<int64_t> get_last_change();
  // The highest change number stored; none only when the table is empty.
  // Throws JoxError when the query fails or the value is not an integer.
  std::optional<int64_t> read_last_change();
  // The numbers of all pending changes, in the order SQLite returns them.
  std::vector<int64_t> get_pendinglist();
  bool pending_exists(int64_t change);
  bool change_exists(int64_t change);
  std::vector<bool> pendinglist_exists(const std::vector<int64_t>& changes);
  std::vector<bool> changelist_exists(const std::vector<int64_t>& changes);
  // Per number its status; a missing one logs
  // "db accord error -- no status for change:{change}, err:{error}".
  std::vector<std::optional<int64_t>> query_status_by_change_list(const std::vector<int64_t>& changes);
};

}  // namespace joxlib::db
