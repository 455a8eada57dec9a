// Exclusive locks (lock.db, table `lock`).
#include "joxlib/db/lock.hpp"

#include <unordered_set>

namespace joxlib::db {

namespace {
// A file's holder is the e_id of its lock row. This one query serves query,
// query_by_file_id_opt_list and holders.
constexpr const char* kHolder = "select e_id from lock where f_id=(?1)";
// A file with no lock row is not an error, so nothing is logged.
void quiet(int64_t, const std::string&) {}
}  // namespace

// Dropping index_lock before creating the two single-column indexes lets an older file open under
// the current layout.
LockDB::LockDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists lock (e_id integer, f_id integer)",
                                     // the index of an earlier layout
                                     "drop index if exists index_lock;",
                                     "create index if not exists index_e_lock on lock (e_id);",
                                     "create index if not exists index_f_lock on lock (f_id);",
                                 }) {}

std::vector<std::optional<int64_t>> LockDB::query(const std::vector<int64_t>& file_ids) {
  return lookup_keys(conn_, kHolder, file_ids, read_i64_0, quiet);
}

std::vector<std::optional<int64_t>> LockDB::query_by_file_id_opt_list(
    const std::vector<std::optional<int64_t>>& file_ids) {
  return lookup_opt_keys(conn_, kHolder, file_ids, read_i64_0, quiet);
}

// Each key clears the previous key's state, binds its file and reads only the first row. The
// statement is reset again so it can be reused.
std::vector<std::optional<int64_t>> LockDB::holders(const std::vector<int64_t>& file_ids) {
  return each_key(conn_, kHolder, file_ids, [](Statement& st, int64_t file_id) -> std::optional<int64_t> {
    st.reset();
    st.clearBindings();
    st.bind(1, file_id);
    std::optional<int64_t> holder;
    // With two lock rows for one file, only the first row stepped is reported.
    if (st.executeStep()) holder = col_i64(st, 0);
    st.reset();
    return holder;
  });
}

int64_t LockDB::remove_pairs(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  return sql([&] {
    int64_t count = 0;
    UnsyncedCommits unsynced(conn_);
    Tx tx(conn_);
    {
      Statement st(conn_, "delete from lock where e_id=(?1) and f_id=(?2)");
      for (const auto& [e_id, f_id] : pairs) {
        st.bind(1, e_id);
        st.bind(2, f_id);
        // exec returns the number of rows deleted, so a pair matching several rows adds that many
        // to the count.
        count += st.exec();
      }
    }
    tx.commit();
    return count;
  });
}

uint64_t LockDB::add(const std::vector<int64_t>& e_ids, const std::vector<int64_t>& f_ids) {
  return sql([&] {
    uint64_t count = 0;
    Tx tx(conn_);
    {
      Statement st(conn_, "insert into lock values (?1, ?2)");
      // Each pair is inserted without checking existing locks; add_if_not_exist is the form that
      // checks.
      for (const auto& [e_id, f_id] : zip(e_ids, f_ids)) {
        st.bind(1, e_id);
        st.bind(2, f_id);
        insert_one(conn_, st);
        ++count;
      }
    }
    tx.commit();
    return count;
  });
}

uint64_t LockDB::add_if_not_exist(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  std::vector<int64_t> file_ids;
  file_ids.reserve(pairs.size());
  for (const auto& pair : pairs) file_ids.push_back(pair.second);
  // holders[i] lines up with pairs[i]. A file that already has a holder is skipped.
  std::vector<std::optional<int64_t>> holders = query(file_ids);
  return sql([&] {
    uint64_t count = 0;
    // Files locked by an earlier pair of this call: a file named twice gets
    // one lock row.
    std::unordered_set<int64_t> locked_now;
    Tx tx(conn_);
    {
      Statement st(conn_, "insert into lock values (?1, ?2)");
      for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& [e_id, f_id] = pairs[i];
        // Example: pairs (1,10), (2,10), (3,11) with file 11 already held. Only (1,10) is inserted
        // and the count is 1.
        if (holders[i] || !locked_now.insert(f_id).second) continue;
        st.bind(1, e_id);
        st.bind(2, f_id);
        insert_one(conn_, st);
        ++count;
      }
    }
    tx.commit();
    return count;
  });
}

std::vector<bool> LockDB::delete_by_edit_id_list(const std::vector<int64_t>& e_ids) {
  return sql([&] {
    std::vector<bool> out;
    out.reserve(e_ids.size());
    Tx tx(conn_);
    {
      Statement st(conn_, "delete from lock where e_id=(?1)");
      for (int64_t e_id : e_ids) {
        st.bind(1, e_id);
        // An edit id maps to true only when exactly one row went. Zero rows or several rows both
        // give false.
        out.push_back(st.exec() == 1);
      }
    }
    tx.commit();
    return out;
  });
}

}  // namespace joxlib::db
