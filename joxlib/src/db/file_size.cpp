// Version history: the size of each version (file_size.db, table `size`).
#include "joxlib/db/file_size.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {

// Each "order by v desc limit 1" query picks the row with the largest v for the f_id. For versions
// 1, 2 and 5 it picks 5.
constexpr const char* kLastRow = "select * from size where f_id=(?1) order by v desc limit 1";
constexpr const char* kLastSize = "select size from size where f_id=(?1) order by v desc limit 1";
constexpr const char* kLastV = "select v from size where f_id=(?1) order by v desc limit 1";
constexpr const char* kSizeByFidV = "select size from size where f_id=(?1) and v=(?2)";

// Reads the columns in table order: f_id, v, and a size that may be null.
FileSizeItem read_size_item(Statement& st) { return FileSizeItem{col_i64(st, 0), col_i64(st, 1), col_opt_i64(st, 2)}; }

// Callback that drops the error without logging it.
void quiet(int64_t, const std::string&) {}
void trace_no_size(int64_t f_id, const std::string& err) {
  joxlib::log::trace("db accord error -- no size for f_id={}, err:{}", f_id, err);
}
void trace_no_v(int64_t f_id, const std::string& err) {
  joxlib::log::trace("db accord error -- no v for f_id={}, err:{}", f_id, err);
}
void trace_no_size_v(int64_t f_id, int64_t v, const std::string& err) {
  joxlib::log::trace("db accord error -- no size for f_id={} and v={}, err:{}", f_id, v, err);
}

}  // namespace

// Rows of (f_id, v, size), indexed on v and on (f_id, v).
FileSizeDB::FileSizeDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists size (f_id integer, v integer, size integer)",
                                     "create index if not exists index_v on size (v)",
                                     "create index if not exists index_size on size (f_id, v)",
                                 }) {}

std::vector<std::optional<FileSizeItem>> FileSizeDB::get_last_item_by_fid_opt_list(
    const std::vector<std::optional<int64_t>>& f_ids) {
  return lookup_opt_keys(conn_, kLastRow, f_ids, read_size_item, quiet);
}

// Last size per f_id. Misses are traced here, while the optional-key form below drops them.
std::vector<OptSize> FileSizeDB::get_last_size(const std::vector<int64_t>& f_ids) {
  return lookup_keys(conn_, kLastSize, f_ids, read_opt_i64_0, trace_no_size);
}

std::vector<OptSize> FileSizeDB::get_last_size_by_fid_opt(const std::vector<std::optional<int64_t>>& f_ids) {
  return lookup_opt_keys(conn_, kLastSize, f_ids, read_opt_i64_0, quiet);
}

std::vector<std::optional<int64_t>> FileSizeDB::get_last_version(const std::vector<int64_t>& f_ids) {
  return lookup_keys(conn_, kLastV, f_ids, read_i64_0, trace_no_v);
}

std::vector<std::optional<int64_t>> FileSizeDB::get_last_version_by_fid_opt(
    const std::vector<std::optional<int64_t>>& f_ids) {
  return lookup_opt_keys(conn_, kLastV, f_ids, read_i64_0, trace_no_v);
}

// flatten joins the two levels of optional, one for the row and one for a null size. The
// optional-key form below returns the result of lookup_opt_pairs without flatten.
std::vector<std::optional<int64_t>> FileSizeDB::get_size_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                                       const std::vector<int64_t>& vs) {
  return flatten(lookup_pairs(conn_, kSizeByFidV, f_ids, vs, read_opt_i64_0, trace_no_size_v));
}

std::vector<OptSize> FileSizeDB::get_size_list_by_fid_v_opt(const std::vector<std::optional<int64_t>>& f_ids,
                                                            const std::vector<std::optional<int64_t>>& vs) {
  return lookup_opt_pairs(conn_, kSizeByFidV, f_ids, vs, read_opt_i64_0, trace_no_size_v);
}

// Returns one page of an f_id's rows, newest first when descending is set. Example: limit 10,
// offset 20 and descending give the 21st to 30th rows, counting from the largest v. In SQLite a
// negative limit means no upper bound.
std::vector<FileSizeItem> FileSizeDB::query_file_items(int64_t f_id, int64_t limit, int64_t offset, bool descending) {
  // The page bounds are bound parameters, never text in the statement.
  const char* text = descending ? "select * from size where f_id=(?1) order by v desc limit ?2 offset ?3"
                                : "select * from size where f_id=(?1) order by v limit ?2 offset ?3";
  return sql([&] {
    std::vector<FileSizeItem> items;
    Statement st(conn_, text);
    st.bind(1, f_id);
    st.bind(2, limit);
    st.bind(3, offset);
    while (st.executeStep()) items.push_back(read_size_item(st));
    return items;
  });
}

// max(v) always returns exactly one row, whose value is null when the f_id has no rows.
// col_opt_i64 therefore turns that case into an empty entry rather than a missing row.
std::vector<std::optional<int64_t>> FileSizeDB::last_versions(const std::vector<int64_t>& f_ids) {
  return each_key(conn_, "select max(v) from size where f_id=(?1)", f_ids,
                  [](Statement& st, int64_t f_id) -> std::optional<int64_t> {
                    // The statement is shared across keys, so its earlier state and bindings are
                    // cleared before binding this f_id. It is reset again after reading.
                    st.reset();
                    st.clearBindings();
                    st.bind(1, f_id);
                    first_row(st);
                    std::optional<int64_t> v = col_opt_i64(st, 0);
                    st.reset();
                    return v;
                  });
}

}  // namespace joxlib::db
