// The time of each change (change_time.db, table `ct`).
#include "joxlib/db/change_time.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// This is the miss logger handed to both lookups in this file.
void log_no_time(int64_t change, const std::string& err) {
  joxlib::log::error("db accord error -- no time for change:{}, err:{}", change, err);
}
}  // namespace

// The index of the earlier layout is dropped before the time index is created, so an old file
// loses it even when the new index already exists.
ChangeTimeDB::ChangeTimeDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists ct (change integer primary key, time integer)",
                                     // the index of an earlier layout
                                     "drop index if exists index_ct",
                                     "create index if not exists index_time_ct on ct (time)",
                                 }) {}

std::vector<std::optional<int64_t>> ChangeTimeDB::query_time(const std::vector<int64_t>& changes) {
  // Returns an optional time for each change, through lookup_keys.
  return lookup_keys(conn_, "select time from ct where change=(?1)", changes, read_i64_0, log_no_time);
}

std::vector<std::optional<int64_t>> ChangeTimeDB::query_time_by_change_opt_list(
    const std::vector<std::optional<int64_t>>& changes) {
  // Same as query_time, but the input entries may themselves be absent.
  return lookup_opt_keys(conn_, "select time from ct where change=(?1)", changes, read_i64_0, log_no_time);
}

}  // namespace joxlib::db
