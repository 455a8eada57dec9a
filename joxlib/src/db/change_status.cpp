// Change status (change_status.db, table `cs`).
#include "joxlib/db/change_status.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

// The status column is indexed. As the queries below read it, status 0 marks a pending change and
// status 1 a change that has been made.
ChangeStatusDB::ChangeStatusDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists cs (change integer primary key, status integer)",
                                     "create index if not exists index_cs on cs (status)",
                                 }) {}

// The highest change number of any status; nullopt when the table is empty.
std::optional<int64_t> ChangeStatusDB::read_last_change() {
  return sql([&]() -> std::optional<int64_t> {
    Statement st(conn_, "select change from cs order by change desc limit 1");
    if (!st.executeStep()) return std::nullopt;
    return col_i64(st, 0);
  });
}

std::optional<int64_t> ChangeStatusDB::get_last_change() {
  try {
    // A JoxError is turned into nullopt, so to the caller a failed read looks the same as an empty
    // table.
    return read_last_change();
  } catch (const JoxError&) {
    return std::nullopt;
  }
}

// Every status-0 change, in whatever order SQLite returns them, since the query has no ORDER BY.
std::vector<int64_t> ChangeStatusDB::get_pendinglist() {
  return sql([&] {
    std::vector<int64_t> out;
    Statement st(conn_, "select change from cs where status=0");
    while (st.executeStep()) out.push_back(col_i64(st, 0));
    return out;
  });
}

// True only for a change with status 0; a status-1 row does not count.
bool ChangeStatusDB::pending_exists(int64_t change) {
  return exists_key(conn_, "select change from cs where change=(?1) and status=0", change);
}

// True only for a change with status 1.
bool ChangeStatusDB::change_exists(int64_t change) {
  return exists_key(conn_, "select change from cs where change=(?1) and status=1", change);
}

std::vector<bool> ChangeStatusDB::pendinglist_exists(const std::vector<int64_t>& changes) {
  // Gives one flag per entry, checked against status 0.
  return exist_keys(conn_, "select change from cs where change=(?1) and status=0", changes);
}

std::vector<bool> ChangeStatusDB::changelist_exists(const std::vector<int64_t>& changes) {
  return exist_keys(conn_, "select change from cs where change=(?1) and status=1", changes);
}

std::vector<std::optional<int64_t>> ChangeStatusDB::query_status_by_change_list(const std::vector<int64_t>& changes) {
  // Reads the raw status and logs each miss with its change number.
  return lookup_keys(conn_, "select status from cs where change=(?1)", changes, read_i64_0,
                     [](int64_t change, const std::string& err) {
                       joxlib::log::error("db accord error -- no status for change:{}, err:{}", change, err);
                     });
}

}  // namespace joxlib::db
