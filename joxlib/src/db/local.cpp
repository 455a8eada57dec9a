// The have-list (local.db, table `local`).
#include "joxlib/db/local.hpp"

namespace joxlib::db {

namespace {

// This error callback does nothing, so a pair with no row is not logged.
void quiet(int64_t, int64_t, const std::string&) {}

template <class Read>
auto lookup_for_host(Connection& conn, const char* statement, const std::vector<std::optional<int64_t>>& f_ids,
                     int64_t host_id, Read read) {
  // Every f_id is paired with the same host. For example, f_ids {7, none, 9} and host 3 give hosts
  // {3, 3, 3}.
  std::vector<std::optional<int64_t>> hosts(f_ids.size(), host_id);
  return lookup_opt_pairs(conn, statement, f_ids, hosts, read, quiet);
}

}  // namespace

// The table has no primary key. The (f_id, host_id) index serves every lookup and write in this
// file.
LocalDB::LocalDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists local ("
                                     "f_id integer, v integer, host_id integer, mod_time integer)",
                                     "create index if not exists index_local on local (f_id, host_id);",
                                 }) {}

void LocalDB::add(const std::vector<LocalItem>& items) {
  // One transaction for the whole call, so that a failure leaves the
  // have-list as it was. A pair counts as present when its row exists,
  // whatever its version column holds, and each item sees the rows that the
  // items before it wrote.
  sql([&] {
    Tx tx(conn_);
    {
      Statement exists(conn_, "select 1 from local where f_id=(?1) and host_id=(?2)");
      Statement insert(conn_, "insert into local values (?1, ?2, ?3, ?4)");
      Statement update(conn_, "update local set v=(?2), mod_time=(?4) where f_id=(?1) and host_id=(?3)");
      for (const LocalItem& item : items) {
        // An item without a version is a delete and is handled in the second loop.
        if (!item.v) continue;
        exists.bind(1, item.f_id);
        exists.bind(2, item.host_id);
        const bool present = exists.executeStep();
        // The reset lets the same prepared statement be stepped again for the next item.
        exists.reset();
        // The update's parameters are numbered ?1 f_id, ?2 v, ?3 host_id and ?4 mod_time, so the
        // one bind_all order fits both statements.
        Statement& write = present ? update : insert;
        write.bind_all(item.f_id, *item.v, item.host_id, item.mod_time);
        if (present) {
          write.exec();
        } else {
          insert_one(conn_, write);
        }
      }
      // The deletes run last: a pair given with and without a version in one
      // call ends deleted.
      Statement del(conn_, "delete from local where f_id=(?1) and host_id=(?2)");
      for (const LocalItem& item : items) {
        if (item.v) continue;
        del.bind(1, item.f_id);
        del.bind(2, item.host_id);
        del.exec();
      }
    }
    tx.commit();
  });
}

// Only the f_id and host_id of each item are used. The item's own version and mod_time are
// ignored.
std::vector<std::optional<int64_t>> LocalDB::query_version_by_local_list(const std::vector<LocalItem>& items) {
  std::vector<int64_t> f_ids, hosts;
  for (const LocalItem& item : items) {
    f_ids.push_back(item.f_id);
    hosts.push_back(item.host_id);
  }
  return flatten(lookup_pairs(conn_, "select v from local where f_id=(?1) and host_id=(?2)", f_ids, hosts,
                              read_opt_i64_0, quiet));
}

std::vector<std::optional<int64_t>> LocalDB::query_version_by_fid_opt_host(
    const std::vector<std::optional<int64_t>>& f_ids, int64_t host_id) {
  return flatten(lookup_for_host(conn_, "select v from local where f_id=(?1) and host_id=(?2)", f_ids, host_id,
                                 read_opt_i64_0));
}

std::vector<std::optional<LocalItem>> LocalDB::query_item_list_by_fid_opt_host(
    const std::vector<std::optional<int64_t>>& f_ids, int64_t host_id) {
  return lookup_for_host(conn_, "select * from local where f_id=(?1) and host_id=(?2)", f_ids, host_id,
                         [](Statement& st) {
                           // The version and mod_time are read as optional because their columns
                           // may hold null.
                           return LocalItem{col_i64(st, 0), col_opt_i64(st, 1), col_i64(st, 2), col_opt_i64(st, 3)};
                         });
}

std::vector<std::optional<int64_t>> LocalDB::query_mod_time_by_fid_opt_host(
    const std::vector<std::optional<int64_t>>& f_ids, int64_t host_id) {
  return flatten(lookup_for_host(conn_, "select mod_time from local where f_id=(?1) and host_id=(?2)", f_ids, host_id,
                                 read_opt_i64_0));
}

}  // namespace joxlib::db
