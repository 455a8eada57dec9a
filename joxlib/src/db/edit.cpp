// Opened files (edit.db, table `edit`).
#include "joxlib/db/edit.hpp"

#include <fmt/format.h>
#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {

// Maps a `select *` row by position in the table's order: id, f_id, pending. A NULL f_id or
// pending throws through col_i64.
EditItem read_edit(Statement& st) { return EditItem{col_i64(st, 0), col_i64(st, 1), col_i64(st, 2)}; }

void log_db_error(const std::string& err) { joxlib::log::error("db error, err:{}", err); }

// List-valued lookup over plain keys: all rows per key, "db error" on failure.
template <class Read>
auto rows_per_key(Connection& conn, const char* statement, const std::vector<int64_t>& keys, Read read) {
  return each_key(conn, statement, keys,
                  [&](Statement& st, int64_t key) { return all_rows(st, bind1(key), read, log_db_error); });
}

// A nullopt key yields nullopt without touching the statement; a present key gives the list of all
// its rows.
template <class Read>
auto rows_per_opt_key(Connection& conn, const char* statement, const std::vector<std::optional<int64_t>>& keys,
                      Read read) {
  using V = std::vector<decltype(read(std::declval<Statement&>()))>;
  return each_key(conn, statement, keys, [&](Statement& st, const std::optional<int64_t>& key) -> std::optional<V> {
    if (!key) return std::nullopt;
    return all_rows(st, bind1(*key), read, log_db_error);
  });
}

}  // namespace

// Every statement is idempotent, so the script runs on every open.
EditDB::EditDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists edit ("
                                     "id integer primary key autoincrement, f_id integer, pending integer)",
                                     // the index of an earlier layout
                                     "drop index if exists index_edit;",
                                     "create index if not exists index_f_edit on edit (f_id);",
                                     "create index if not exists index_p_edit on edit (pending);",
                                 }) {}

// Returns ids in SQLite's order, and an empty vector when no row has that pending.
std::vector<int64_t> EditDB::query_id_list_by_pending(int64_t pending) {
  return sql([&] {
    std::vector<int64_t> ids;
    Statement st(conn_, "select id from edit where pending=(?1)");
    st.bind(1, pending);
    while (st.executeStep()) ids.push_back(col_i64(st, 0));
    return ids;
  });
}

std::vector<std::optional<int64_t>> EditDB::query_file_id_list_by_id_list(const std::vector<int64_t>& ids) {
  // Passes a no-op error callback, so unlike the other lookups here a failed f_id lookup is not
  // logged.
  return lookup_keys(conn_, "select f_id from edit where id=(?1)", ids, read_i64_0,
                     [](int64_t, const std::string&) {});
}

std::vector<std::optional<int64_t>> EditDB::query_pending_by_id_opt_list(
    const std::vector<std::optional<int64_t>>& ids) {
  // Keys that are nullopt go through lookup_opt_keys, and failures are logged with the id.
  return lookup_opt_keys(conn_, "select pending from edit where id=(?1)", ids, read_i64_0,
                         [](int64_t id, const std::string& err) {
                           joxlib::log::error("db accord error -- no pending for id:{}, err:{}", id, err);
                         });
}

std::vector<std::optional<EditItem>> EditDB::query_item_by_edit_id_list(const std::vector<int64_t>& ids) {
  return lookup_keys(conn_, "select * from edit where id=(?1)", ids, read_edit, [](int64_t id, const std::string& err) {
    joxlib::log::error("db accord error -- no item for id:{}, err:{}", id, err);
  });
}

std::vector<std::optional<std::vector<int64_t>>> EditDB::query_file_id_list_by_pendinglist(
    const std::vector<int64_t>& pendings) {
  using List = std::vector<int64_t>;
  // A bind failure is logged and gives nullopt for that pending only; the other pendings are still
  // read.
  return each_key(conn_, "select f_id from edit where pending=(?1)", pendings,
                  [](Statement& st, int64_t pending) -> std::optional<List> {
                    st.reset();
                    try {
                      st.bind(1, pending);
                    } catch (const JoxError& e) {
                      log_db_error(e.detail);
                      return std::nullopt;
                    }
                    return all_rows(st, bind1(pending), read_i64_0, [&](const std::string& err) {
                      joxlib::log::error("db accord error -- no f_id for pending:{}, err:{}", pending, err);
                    });
                  });
}

std::vector<std::optional<std::vector<EditItem>>> EditDB::query_item_by_pending_list(
    const std::vector<int64_t>& pendings) {
  // Each pending maps to every matching whole row, read by read_edit.
  return rows_per_key(conn_, "select * from edit where pending=(?1)", pendings, read_edit);
}

std::vector<std::optional<std::vector<int64_t>>> EditDB::query_pendinglist_by_file_id_list(
    const std::vector<int64_t>& file_ids) {
  return rows_per_key(conn_, "select pending from edit where f_id=(?1)", file_ids, read_i64_0);
}

std::vector<std::optional<std::vector<int64_t>>> EditDB::query_pendinglist_by_file_id_opt_list(
    const std::vector<std::optional<int64_t>>& file_ids) {
  // A nullopt file id stays nullopt, and a present one gives every pending recorded for it.
  return rows_per_opt_key(conn_, "select pending from edit where f_id=(?1)", file_ids, read_i64_0);
}

std::vector<std::optional<std::vector<EditItem>>> EditDB::query_item_by_file_id_opt_list(
    const std::vector<std::optional<int64_t>>& file_ids) {
  return rows_per_opt_key(conn_, "select * from edit where f_id=(?1)", file_ids, read_edit);
}

// All updates share one transaction, and a throw rolls back every id. exec resets after each id so
// the statement can be rebound. Ids that match nothing add 0; example: ids {3, 99} with only 3
// present return 1.
uint64_t EditDB::update_pending_by_id_list(const std::vector<int64_t>& ids, int64_t pending) {
  return sql([&] {
    uint64_t total = 0;
    Tx tx(conn_);
    {
      Statement st(conn_, "update edit set pending=(?2) where id=(?1)");
      for (int64_t id : ids) {
        st.bind(1, id);
        st.bind(2, pending);
        total += static_cast<uint64_t>(st.exec());
      }
    }
    tx.commit();
    return total;
  });
}

}  // namespace joxlib::db
