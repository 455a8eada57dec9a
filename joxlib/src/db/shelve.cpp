// Shelved files (shelve.db, table `shelve`).
#include "joxlib/db/shelve.hpp"

#include <map>

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// Looks up the row id for a (pending, file_id) pair, with ?1 as pending and ?2 as file_id. Both
// query and query_id use it, so each resolves a pair to the same row.
constexpr const char* kIdByPair = "select id from shelve where pending=(?1) and file_id=(?2)";
// The "limit 1" lets the lookup stop at the first row of a pending, so an existence test never
// reads the rest of that pending's rows.
constexpr const char* kAnyByPending = "select 1 from shelve where pending=(?1) limit 1";
// Ignores all of its arguments; query passes it as the last callback of lookup_pairs.
void quiet(int64_t, int64_t, const std::string&) {}
}  // namespace

// Pending and file_id are indexed separately, and nothing in the table makes a pair unique.
// add_or_update_items keeps one row per pair by looking each pair up before it inserts.
ShelveDB::ShelveDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists shelve ("
                                     "id integer primary key autoincrement, pending integer, file_id integer, hash text)",
                                     "create index if not exists index_pending on shelve (pending);",
                                     "create index if not exists index_file_id on shelve (file_id);",
                                 }) {}

// Returns one row id per item, in input order. Existing rows are found first through query, then
// one transaction updates their hash or inserts new rows. For example, items (5,7,"a") and
// (5,7,"b") with no stored row: the first is inserted as some id N, the second finds N in
// `inserted` and sets its hash to "b", and the result is [N, N].
std::vector<int64_t> ShelveDB::add_or_update_items(const std::vector<ShelveItem>& items) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  pairs.reserve(items.size());
  for (const ShelveItem& item : items) pairs.emplace_back(item.pending, item.file_id);
  // Indexed like items: stored[i] is empty when no row held pairs[i] at lookup time.
  const std::vector<std::optional<int64_t>> stored = query(pairs);
  return sql([&] {
    std::vector<int64_t> ids;
    ids.reserve(items.size());
    // Pairs inserted by this call: a second item for the same pair updates
    // that row instead of adding another.
    std::map<std::pair<int64_t, int64_t>, int64_t> inserted;
    // Every item's write goes into this transaction, which is committed only after the whole loop
    // has finished.
    Tx tx(conn_);
    {
      // Both statements are prepared once and rebound for each item. They live in the inner block
      // so they are destroyed before tx.commit runs.
      Statement insert(conn_, "insert into shelve values (?1, ?2, ?3, ?4)");
      Statement update(conn_, "update shelve set hash=(?2) where id=(?1)");
      for (size_t i = 0; i < items.size(); ++i) {
        const ShelveItem& item = items[i];
        std::optional<int64_t> id = stored[i];
        if (!id) {
          auto found = inserted.find(pairs[i]);
          if (found != inserted.end()) id = found->second;
        }
        if (id) {
          update.bind(1, *id);
          update.bind(2, item.hash);
          update.exec();
          ids.push_back(*id);
        } else {
          // Binding no value to the id column lets SQLite's autoincrement choose the new id.
          insert.bind_all(std::nullopt, item.pending, item.file_id, item.hash);
          int64_t new_id = insert_one(conn_, insert);
          // Recorded so that a later item with the same pair in this call updates this row instead
          // of adding another one.
          inserted.emplace(pairs[i], new_id);
          ids.push_back(new_id);
        }
      }
    }
    tx.commit();
    return ids;
  });
}

// Returns one flag per id, in order: true when a row was deleted, false when no row had that id.
// All deletions share one transaction.
std::vector<bool> ShelveDB::delete_by_ids(const std::vector<int64_t>& ids) {
  return sql([&] {
    std::vector<bool> out;
    out.reserve(ids.size());
    Tx tx(conn_);
    {
      Statement st(conn_, "delete from shelve where id=(?1)");
      for (int64_t id : ids) {
        st.bind(1, id);
        // exec gives the number of rows changed, so an id that is absent or repeated yields false
        // after its first deletion.
        out.push_back(st.exec() > 0);
      }
    }
    tx.commit();
    return out;
  });
}

// Splits the pairs into two parallel vectors for lookup_pairs. The result holds one entry per
// pair, empty where no row matches.
std::vector<std::optional<int64_t>> ShelveDB::query(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  std::vector<int64_t> pendings, file_ids;
  for (const auto& [pending, file_id] : pairs) {
    pendings.push_back(pending);
    file_ids.push_back(file_id);
  }
  return lookup_pairs(conn_, kIdByPair, pendings, file_ids, read_i64_0, quiet);
}

// An empty file_id gives an empty result without binding or running the statement. Every other
// entry is looked up under the one pending.
std::vector<std::optional<int64_t>> ShelveDB::query_id(int64_t pending, std::vector<std::optional<int64_t>> file_ids) {
  return each_key_no_tx(conn_, kIdByPair, file_ids,
                        [&](Statement& st, const std::optional<int64_t>& file_id) -> std::optional<int64_t> {
                          if (!file_id) return std::nullopt;
                          return one_row(
                              st,
                              [&](Statement& s) {
                                s.bind(1, pending);
                                s.bind(2, *file_id);
                              },
                              read_i64_0, [](const std::string&) {});
                        });
}

std::vector<std::optional<ShelveItem>> ShelveDB::query_by_id(const std::vector<int64_t>& ids) {
  // The columns are read as id, pending, file_id, hash, matching the table definition. An id with
  // no row gives an empty entry.
  return each_key_no_tx(conn_, "select * from shelve where id=(?1)", ids, [](Statement& st, int64_t id) {
    return one_row(
        st, bind1(id),
        [](Statement& s) { return ShelveItem{col_i64(s, 0), col_i64(s, 1), col_i64(s, 2), col_text(s, 3)}; },
        [](const std::string&) {});
  });
}

std::vector<std::optional<int64_t>> ShelveDB::query_file_id_by_ids(const std::vector<int64_t>& ids) {
  return each_key_no_tx(conn_, "select file_id from shelve where id=(?1)", ids, [](Statement& st, int64_t id) {
    return one_row(st, bind1(id), read_i64_0, [](const std::string&) {});
  });
}

// Collects every file_id of the pending in the order the statement returns them; the result is
// empty when the pending has no rows.
std::vector<int64_t> ShelveDB::query_file_id_by_pending(int64_t pending) {
  return sql([&] {
    std::vector<int64_t> out;
    Statement st(conn_, "select file_id from shelve where pending=(?1)");
    st.bind(1, pending);
    while (st.executeStep()) out.push_back(col_i64(st, 0));
    return out;
  });
}

// One list per pending. A failed lookup is logged and becomes an empty list, so it reads the same
// as a pending with no shelved files.
std::vector<std::vector<int64_t>> ShelveDB::query_file_id_by_pending_list(const std::vector<int64_t>& pendings) {
  return each_key(conn_, "select file_id from shelve where pending=(?1)", pendings, [](Statement& st, int64_t pending) {
    auto rows = all_rows(st, bind1(pending), read_i64_0,
                         [](const std::string& err) { joxlib::log::error("db error, err:{}", err); });
    return rows ? std::move(*rows) : std::vector<int64_t>{};
  });
}

// Whether a pending change has shelf rows decides whether it may be deleted
// or submitted, so the answer is the rows' existence, and a failed query is
// an error rather than a "no" that would orphan the shelved contents.
bool ShelveDB::query_pending_exists(int64_t pending) {
  // executeStep is true only when kAnyByPending found a row.
  return sql([&] {
    Statement st(conn_, kAnyByPending);
    st.bind(1, pending);
    return st.executeStep();
  });
}

// One flag per pending, in order, all from a single prepared statement. For example, [3, 9] where
// only 3 has rows gives [true, false].
std::vector<bool> ShelveDB::query_pending_list_exists(const std::vector<int64_t>& pendings) {
  return sql([&] {
    Statement st(conn_, kAnyByPending);
    std::vector<bool> out;
    out.reserve(pendings.size());
    for (const int64_t pending : pendings) {
      // Clears the previous pending's step before rebinding; without this, the reused statement
      // would not run again for the next key.
      st.reset();
      st.bind(1, pending);
      out.push_back(st.executeStep());
    }
    return out;
  });
}

}  // namespace joxlib::db
