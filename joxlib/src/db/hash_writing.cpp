// Uploads in progress (in memory, table `hash_writing`).
#include "joxlib/db/hash_writing.hpp"

namespace joxlib::db {

namespace {

// Five values in column order; ?1 is bound null so that SQLite assigns the id.
constexpr const char* kInsert = "insert into hash_writing values (?1, ?2, ?3, ?4, ?5)";
// The index on hash is not unique, so several rows may carry the same hash.
constexpr const char* kByHash = "select * from hash_writing where hash=(?1)";
// Deletes every row with the hash, not just one.
constexpr const char* kDelete = "delete from hash_writing where hash=(?1)";
constexpr const char* kDeleteId = "delete from hash_writing where id=(?1)";

// Reads the columns in order: id, host_id, path, hash, start_time.
HashWritingItem read_item(Statement& st) {
  return HashWritingItem{col_i64(st, 0), col_i64(st, 1), col_text(st, 2), col_text(st, 3), col_i64(st, 4)};
}

// One entry per pair: the new row's id, or none for an absent hash.
template <class Hash>
std::vector<std::optional<int64_t>> add_pairs(Connection& conn, int64_t host_id, const std::vector<std::string>& paths,
                                              const std::vector<Hash>& hashes, int64_t start_time) {
  // All inserts share one write transaction. Hash may be a string or an optional string, and both
  // are turned into an optional below.
  return sql([&] {
    std::vector<std::optional<int64_t>> ids;
    Tx tx(conn);
    {
      Statement st(conn, kInsert);
      for (const auto& [path, hash] : zip(paths, hashes)) {
        // A plain string converts to a present optional, so for add_hash_list every pair is
        // inserted.
        const std::optional<std::string> h = hash;
        // An absent hash gives an empty entry and inserts nothing, so the result stays aligned
        // with the input.
        if (!h) {
          ids.emplace_back();
          continue;
        }
        st.bind_all(std::nullopt, host_id, path, *h, start_time);
        ids.emplace_back(insert_one(conn, st));
      }
    }
    tx.commit();
    return ids;
  });
}

}  // namespace

// The database lives in memory, so its rows last only as long as this connection and are never
// written to disk.
HashWritingDB::HashWritingDB()
    : TableFile(":memory:", {
                                "create table if not exists hash_writing ("
                                "id integer primary key autoincrement, host_id integer, path text not null, "
                                "hash text not null, start_time integer not null)",
                                "create index if not exists index_hash on hash_writing (hash);",
                            }) {}

std::vector<int64_t> HashWritingDB::add_hash_list(int64_t host_id, const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& hashes, int64_t start_time) {
  std::vector<int64_t> ids;
  // Every hash here is a string, so every entry from add_pairs holds an id.
  for (const auto& id : add_pairs(conn_, host_id, paths, hashes, start_time)) ids.push_back(*id);
  return ids;
}

std::vector<std::optional<int64_t>> HashWritingDB::add_hash_opt_list(
    int64_t host_id, const std::vector<std::string>& paths, const std::vector<std::optional<std::string>>& hashes,
    int64_t start_time) {
  return add_pairs(conn_, host_id, paths, hashes, start_time);
}

// For each hash, returns one matching row or an empty entry; errors are dropped.
std::vector<std::optional<HashWritingItem>> HashWritingDB::query_by_hash_list(const std::vector<std::string>& hashes) {
  return each_key(conn_, kByHash, hashes, [](Statement& st, const std::string& hash) {
    return one_row(st, bind1(hash), read_item, [](const std::string&) {});
  });
}

bool HashWritingDB::registered(const std::string& hash) {
  return sql([&] {
    // limit 1 stops at the first match, so the result is true when any row has this hash.
    Statement st(conn_, "select 1 from hash_writing where hash=(?1) limit 1");
    st.bind(1, hash);
    return st.executeStep();
  });
}

std::vector<std::optional<HashWritingItem>> HashWritingDB::query_by_hash_opt_list(
    const std::vector<std::optional<std::string>>& hashes) {
  return each_key(conn_, kByHash, hashes,
                  [](Statement& st, const std::optional<std::string>& hash) -> std::optional<HashWritingItem> {
                    if (!hash) return std::nullopt;
                    return one_row(st, bind1(*hash), read_item, [](const std::string&) {});
                  });
}

// Gives one entry per hash, true only when exactly one row was deleted. Example: a hash stored
// twice has both rows deleted, yet its entry is false. An unknown hash gives false too.
std::vector<bool> HashWritingDB::delete_hash_list(const std::vector<std::string>& hashes) {
  return sql([&] {
    std::vector<bool> out;
    Tx tx(conn_);
    {
      Statement st(conn_, kDelete);
      for (const std::string& hash : hashes) {
        st.bind(1, hash);
        out.push_back(st.exec() == 1);
      }
    }
    tx.commit();
    return out;
  });
}

std::vector<std::optional<bool>> HashWritingDB::delete_hash_opt_list(
    const std::vector<std::optional<std::string>>& hashes) {
  return sql([&] {
    std::vector<std::optional<bool>> out;
    Tx tx(conn_);
    {
      Statement st(conn_, kDelete);
      for (const auto& hash : hashes) {
        // An absent hash gives an empty entry and runs no delete.
        if (!hash) {
          out.emplace_back();
          continue;
        }
        st.bind(1, *hash);
        out.push_back(st.exec() == 1);
      }
    }
    tx.commit();
    return out;
  });
}

// Returns the number of rows deleted, which counts every row with this hash.
int64_t HashWritingDB::delete_(std::string hash) {
  return sql([&] {
    Statement st(conn_, kDelete);
    st.bind(1, hash);
    return st.exec();
  });
}

// Sums the rows deleted across all ids in one transaction; an id with no row adds 0.
int64_t HashWritingDB::delete_ids(const std::vector<int64_t>& ids) {
  return sql([&] {
    int64_t count = 0;
    Tx tx(conn_);
    {
      Statement st(conn_, kDeleteId);
      for (const int64_t id : ids) {
        st.bind(1, id);
        count += st.exec();
      }
    }
    tx.commit();
    return count;
  });
}

}  // namespace joxlib::db
