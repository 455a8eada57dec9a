// The owning host of each change (change_host.db, table `ch`).
#include "joxlib/db/change_host.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// Every lookup in this file runs this select.
constexpr const char* kByChange = "select host_id from ch where change=(?1)";
void log_no_host(int64_t change, const std::string& err) {
  joxlib::log::error("db accord error -- no host_id for change:{}, err:{}", change, err);
}
}  // namespace

// The table holds one host id per change and has an index on host_id.
ChangeHostDB::ChangeHostDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists ch (change integer primary key, host_id integer)",
                                     "create index if not exists index_ch on ch (host_id)",
                                 }) {}

int64_t ChangeHostDB::query_by_change(int64_t change) {
  return sql([&] {
    Statement st(conn_, kByChange);
    st.bind(1, change);
    first_row(st);
    return col_i64(st, 0);
  });
}

// Each change in the list is looked up with kByChange, and a miss is logged through log_no_host.
std::vector<std::optional<int64_t>> ChangeHostDB::query_by_changelist(const std::vector<int64_t>& changes) {
  return lookup_keys(conn_, kByChange, changes, read_i64_0, log_no_host);
}

std::vector<std::optional<int64_t>> ChangeHostDB::query_by_pending_opt_list(
    const std::vector<std::optional<int64_t>>& changes) {
  return lookup_opt_keys(conn_, kByChange, changes, read_i64_0, log_no_host);
}

// The outer list keeps its shape: an absent entry stays absent, and each present list becomes a
// list of optional host ids in the same order.
std::vector<std::optional<std::vector<std::optional<int64_t>>>> ChangeHostDB::query_by_pendinglist_opt_vec(
    const std::vector<std::optional<std::vector<int64_t>>>& lists) {
  using Inner = std::vector<std::optional<int64_t>>;
  return each_key(conn_, kByChange, lists,
                  [](Statement& st, const std::optional<std::vector<int64_t>>& list) -> std::optional<Inner> {
                    if (!list) return std::nullopt;
                    Inner inner;
                    inner.reserve(list->size());
                    for (int64_t change : *list) {
                      // Each change is looked up on its own with the shared statement. The lambda
                      // captures the number, so a miss logs that change.
                      inner.push_back(one_row(st, bind1(change), read_i64_0,
                                              [&](const std::string& err) { log_no_host(change, err); }));
                    }
                    return inner;
                  });
}

}  // namespace joxlib::db
