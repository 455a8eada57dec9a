// Version history: the change of each version (file_change.db, table `change`).
#include "joxlib/db/file_change.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// Shared by the two change lookups at the end of this file; ?1 is f_id and ?2 is v.
constexpr const char* kChangeByFidV = "select change from change where f_id=(?1) and v=(?2)";
// Logs both keys and the error text at error level.
void log_no_change(int64_t f_id, int64_t v, const std::string& err) {
  joxlib::log::error("db accord error -- no change for f_id={} and v={}, err:{}", f_id, v, err);
}
}  // namespace

// Rows of (f_id, v, change). The indexes on f_id, on (f_id, v) and on change serve the lookups
// below.
FileChangeDB::FileChangeDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists change (f_id integer, v integer, change integer)",
                                     // the index of an earlier layout
                                     "drop index if exists index_change",
                                     "create index if not exists index_f_change on change (f_id)",
                                     "create index if not exists index_fv_change on change (f_id, v)",
                                     "create index if not exists index_c_change on change (change)",
                                 }) {}

// For each (f_id, change) pair, finds the highest v whose change is at most the given one.
// Example: rows (7,1,10), (7,2,15) and (7,3,30), looked up with f_id 7 and change 20, give v 2. An
// empty change gives an empty entry without any query.
std::vector<std::optional<int64_t>> FileChangeDB::get_v_from_change(const std::vector<int64_t>& f_ids,
                                                                    const std::vector<std::optional<int64_t>>& changes) {
  using Key = std::pair<int64_t, std::optional<int64_t>>;
  return each_key(conn_, "select v from change where f_id=(?1) and change<=(?2) order by v desc limit 1",
                  zip(f_ids, changes), [](Statement& st, const Key& key) -> std::optional<int64_t> {
                    if (!key.second) return std::nullopt;
                    return one_row(
                        st,
                        [&](Statement& s) {
                          s.bind(1, key.first);
                          s.bind(2, *key.second);
                        },
                        read_i64_0, [&](const std::string& err) {
                          joxlib::log::error("db accord error -- no v for f_id={} and change<={}, err:{}", key.first,
                                        *key.second, err);
                        });
                  });
}

// Returns every row stored under each change. With select * the columns are read in table order as
// f_id, v, change. A failed read yields an empty list, the same as no rows.
std::vector<std::vector<FileChangeItem>> FileChangeDB::get_fc_by_change_list(const std::vector<int64_t>& changes) {
  return each_key(conn_, "select * from change where change=(?1)", changes, [](Statement& st, int64_t change) {
    auto rows = all_rows(
        st, bind1(change),
        [](Statement& s) { return FileChangeItem{col_i64(s, 0), col_i64(s, 1), col_i64(s, 2)}; },
        [](const std::string& err) { joxlib::log::error("db error, err:{}", err); });
    return rows ? std::move(*rows) : std::vector<FileChangeItem>{};
  });
}

// Finds the latest v per f_id by descending order with limit 1. Missing rows are not logged.
std::vector<std::optional<int64_t>> FileChangeDB::get_last_version(const std::vector<std::optional<int64_t>>& f_ids) {
  return lookup_opt_keys(conn_, "select v from change where f_id=(?1) order by v desc limit 1", f_ids, read_i64_0,
                         [](int64_t, const std::string&) {});
}

std::vector<std::optional<int64_t>> FileChangeDB::get_change_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                                           const std::vector<int64_t>& vs) {
  // lookup_pairs yields two levels of optional: one for the row and one for a null change column.
  // flatten joins them, so both cases come out as a single empty entry.
  return flatten(lookup_pairs(conn_, kChangeByFidV, f_ids, vs, read_opt_i64_0, log_no_change));
}

std::vector<std::optional<int64_t>> FileChangeDB::get_change_list_by_fid_v_opt(
    const std::vector<std::optional<int64_t>>& f_ids, const std::vector<std::optional<int64_t>>& vs) {
  return flatten(lookup_opt_pairs(conn_, kChangeByFidV, f_ids, vs, read_opt_i64_0, log_no_change));
}

}  // namespace joxlib::db
