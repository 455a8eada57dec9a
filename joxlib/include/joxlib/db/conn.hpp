// The SQLite side of every table object: how a connection is opened, how a
// table object owns its file, strict column reads, transactions on one
// connection and the batch forms shared by all table objects.
//
// How to write a table object (see host.hpp for a complete one):
//   1. Derive from TableFile (a file beside the executable, or ":memory:") and
//      pass the file path and the creation script, every statement in order:
//        explicit FooDB(std::string path)
//            : TableFile(std::move(path), {"create table if not exists foo (...)",
//                                          "create index if not exists index_foo on foo (x)"}) {}
//   2. Give it `attach(Connection&)` when it takes part in multi-file
//      transactions: `return attach_as(other, "attach database ?1 as foo");`
//      (the alias is fixed text; only the path is bound).
//   3. Write each method inside `sql([&] { ... })`, which turns the library's
//      exceptions into JoxError with the library's text. Bind every value as
//      ?1, ?2, ...; read columns with col_i64 / col_text / col_opt_* (a NULL or a
//      value of another type is a failed read).
//   4. Single lookups use first_row (no row: "Query returned no rows").
//      Batch lookups use each_key / each_opt_key with the per-key helpers
//      one_row / all_rows, which absorb a key's failure into an absent entry
//      and hand its text to the caller's log callback.
//   5. Writes over a list open a Tx (BEGIN DEFERRED, COMMIT, ROLLBACK when
//      dropped) and use insert_one where exactly one row must be inserted.
//   6. Put the object into RepoDB in its field position (repo.hpp).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/error.hpp"

namespace joxlib::db {

using Connection = SQLite::Database;

// A prepared statement on a Connection, finalised when dropped. Its failures
// throw JoxError with SQLite's message. Parameters are numbered from 1.
class Statement {
 public:
  // Prepares `text`. Throws JoxError.
  Statement(Connection& conn, const std::string& text);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  void bind(int index, const std::string& value);
  void bind(int index, const char* value) { bind(index, std::string(value)); }
  // Binds NULL.
  void bind(int index);
  void bind(int index, std::nullopt_t) { bind(index); }
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value); else bind(index);
  }
  // Binds the values to ?1, ?2, ... in order.
  template <class... T>
  void bind_all(const T&... values) {
    int index = 0;
    (bind(++index, values), ...);
  }

  // Steps once: true with a row ready, false when the statement is done.
  bool executeStep();
  // Runs the statement to its end and gives the number of rows it changed,
  // then resets it so that it can run again.
  int64_t exec();
  // Resets the statement so that it can run again; its bindings stay.
  // Never fails (the error of a failed step was reported by that step).
  void reset();
  // reset() that never throws.
  void tryReset() noexcept;
  // Sets every parameter back to NULL.
  void clearBindings();

  const char* getColumnName(int index) const;
  struct sqlite3_stmt* handle() const { return stmt_; }

 private:
  [[noreturn]] void fail(int rc) const;
  struct sqlite3* db_;
  struct sqlite3_stmt* stmt_ = nullptr;
};

// The busy time-out of every connection, in milliseconds.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens `path` (a file, created when absent, or ":memory:") for reading and
// writing, with URI names allowed, without SQLite's per-connection mutex (each
// connection is used under its table object's mutex only), with the busy
// time-out, and registers the table-valued function `rarray` on it.
// Throws JoxError with SQLite's message; when the file cannot be opened the
// message is followed by ": " and the path.
Connection open_connection(const std::string& path);

// Runs every statement of a creation script, in order. Throws JoxError with
// SQLite's message at the first failure.
void run_script(Connection& conn, std::initializer_list<const char*> script);

// Runs `f`, turning the SQLite library's exceptions into JoxError with the
// library's display text. JoxError and every other exception pass unchanged.
template <class F>
decltype(auto) sql(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const SQLite::Exception& e) {
    throw JoxError(e.what());
  }
}

// Binds a list of integers to parameter `index` for use as `rarray(?N)`, e.g.
// "select f_id from edit where pending in rarray(?1)". The statement keeps its
// own copy of the values until it is rebound or finalised.
void bind_rarray(Statement& st, int index, std::vector<int64_t> values);

// Strict column reads by index. Throws JoxError
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: I, name: N"
// when the value is not of the expected type; the optional forms read NULL as
// absent and fail on any other wrong type.
int64_t col_i64(Statement& st, int index);
std::string col_text(Statement& st, int index);
std::optional<int64_t> col_opt_i64(Statement& st, int index);
std::optional<std::string> col_opt_text(Statement& st, int index);

// The error text of a single lookup that found no row.
inline constexpr const char* kNoRows = "Query returned no rows";

// Steps `st` to its first row. Throws JoxError "Query returned no rows" when
// there is none.
void first_row(Statement& st);

// Executes a write that must change exactly one row and returns the
// connection's last inserted row id. Throws JoxError otherwise.
int64_t insert_one(Connection& conn, Statement& st);

// Executes a write and returns the number of rows it changed.
inline int64_t exec_count(Statement& st) { return st.exec(); }

// Runs `statement` once per pair, binding (?1, ?2), all in one transaction:
// the first failure throws JoxError and changes nothing. Gives the number of
// rows changed.
int64_t exec_pairs_in_tx(Connection& conn, const char* statement,
                         const std::vector<std::pair<std::string, std::string>>& pairs);

// A COMMIT that failed, with SQLite's extended result code as the COMMIT
// returned it: what tells a commit that did not happen from one whose
// outcome is unknown. Read later the code is gone: the ROLLBACK that follows
// overwrites the connection's.
class CommitFailed : public JoxError {
 public:
  CommitFailed(std::string detail, int extended_code) : JoxError(std::move(detail)), extended_code(extended_code) {}
  int extended_code;
};

// A transaction on one connection: "BEGIN IMMEDIATE" (a write) or "BEGIN
// DEFERRED" (a read) at construction, "COMMIT" in commit(), "ROLLBACK" (its own
// failure ignored) when dropped uncommitted. Throws JoxError when BEGIN or
// COMMIT fails (CommitFailed for the COMMIT).
//
// A transaction that writes takes the write lock before it reads: a deferred
// one that has read fails at once with SQLITE_BUSY_SNAPSHOT when a checkpoint
// restarted the WAL under it.
class Tx {
 public:
  enum Kind { Write, Read };
  explicit Tx(Connection& conn, Kind kind = Write);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

// While it lives, commits on `conn` are not synced to disk (synchronous=NORMAL:
// in WAL mode a commit writes its frames without a sync, while a checkpoint
// still syncs the WAL before it copies, and a WAL that starts over still has
// its new header synced, so frames of the old WAL can never count again). For
// writes whose durable copy is elsewhere: the apply of a commit record, whose
// record is synced, and lock rows that only matter while their request runs.
// Dropped, it restores the sync of every commit (synchronous=FULL).
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Connection& conn);
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits();

 private:
  Connection& conn_;
};

// What a table file's WAL holds, as its own connection last reported it
// through SQLite's WAL hook (the frames in the WAL after its latest commit)
// and how many commits it has seen. Written under the table's mutex, read by
// the checkpoint without it.
struct WalCounter {
  std::atomic<int64_t> frames{0};
  std::atomic<uint64_t> commits{0};
};

// The largest a WAL file is kept at when SQLite starts it over or a
// checkpoint truncates it (journal_size_limit), in bytes.
inline constexpr int64_t kWalSizeLimit = int64_t{1} << 20;

// A table object's file and connection. The creation script runs whole at
// every open; a failure throws JoxError and closes the connection.
//
// A file table runs in WAL mode: every commit on its own connection is synced
// (synchronous=FULL) unless UnsyncedCommits says otherwise, automatic
// checkpoints are off (the commit log's checkpoint runs them on connections
// of its own, outside the table mutexes), its WAL is kept at kWalSizeLimit
// when it starts over, its commits are counted in wal(), and it holds the
// one-row table `commit_applied` with the number of the last commit record
// applied to it (commit_log.hpp).
class TableFile {
 public:
  // The display text of the file's path, as given (empty for ":memory:").
  const std::string& path() const { return path_; }
  Connection& conn() { return conn_; }
  // The table's name in RepoDB and in commit records ("change_desc", ...);
  // empty for a table outside RepoDB.
  const std::string& alias() const { return alias_; }
  void set_alias(std::string alias) { alias_ = std::move(alias); }

  // Attaches this file to `other` under its alias (quoted: "group" and
  // "user" are keywords). Throws JoxError.
  void attach_by_alias(Connection& other) const;

  // The statement `text` prepared once on this file's connection and kept
  // for the file's life, handed out reset and with no bindings. For the hot
  // paths: the writes of commit records, which run the same few statements
  // again and again, and the lookups every request makes. A user resets it
  // before leaving it, so that no read stays open on the file. REQUIRES: the
  // table's mutex is held while it is used, and no other use of the same text
  // is under way.
  Statement& cached(const std::string& text);

  // The count of this file's WAL; empty for ":memory:".
  const std::shared_ptr<WalCounter>& wal() const { return wal_; }

  // The number of the last commit record applied to this file (0: none).
  // Throws JoxError.
  int64_t applied_record();

 protected:
  TableFile(std::string path, std::initializer_list<const char*> script);

  // Runs `attach_sql` ("attach database ?1 as {alias}") on `other` with this
  // object's path bound as ?1; returns the changed-row count SQLite reports.
  int64_t attach_as(Connection& other, const char* attach_sql) const;

  std::string path_;
  Connection conn_;
  std::string alias_;
  std::shared_ptr<WalCounter> wal_;
  // Declared after the connection: finalised before it closes.
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// --- per-key helpers of the batch forms -------------------------------------
//
// Each resets the statement and its bindings, binds the key with `bind`, and
// reads; any failure of that key (no row, a bad value, an SQLite error) gives
// an absent result and calls `fail(error_text)`.

// The value `read(st)` makes of the key's first row.
template <class Bind, class Read, class Fail>
auto one_row(Statement& st, Bind&& bind, Read&& read, Fail&& fail)
    -> std::optional<decltype(read(st))> {
  try {
    st.reset();
    st.clearBindings();
    bind(st);
    first_row(st);
    auto value = read(st);
    st.reset();
    return value;
  } catch (const SQLite::Exception& e) {
    st.tryReset();
    fail(std::string(e.what()));
  } catch (const JoxError& e) {
    st.tryReset();
    fail(e.detail);
  }
  return std::nullopt;
}

// The values `read(st)` makes of every row of the key, in the order SQLite
// yields them; one unreadable row makes the whole entry absent.
template <class Bind, class Read, class Fail>
auto all_rows(Statement& st, Bind&& bind, Read&& read, Fail&& fail)
    -> std::optional<std::vector<decltype(read(st))>> {
  try {
    st.reset();
    st.clearBindings();
    bind(st);
    std::vector<decltype(read(st))> rows;
    while (st.executeStep()) rows.push_back(read(st));
    st.reset();
    return rows;
  } catch (const SQLite::Exception& e) {
    st.tryReset();
    fail(std::string(e.what()));
  } catch (const JoxError& e) {
    st.tryReset();
    fail(e.detail);
  }
  return std::nullopt;
}

// true when the key yields a first row whose column 0 reads as an integer;
// every failure is false.
template <class Bind>
bool has_row(Statement& st, Bind&& bind) {
  return one_row(st, bind, [](Statement& s) { return col_i64(s, 0); }, [](const std::string&) {})
      .has_value();
}

// --- batch frame --------------------------------------------------------------

// One deferred transaction, one prepared statement, `per_key(st, key)` for
// every key in order; the results keep the keys' order. BEGIN, the prepare and
// COMMIT failures throw JoxError and drop the results.
template <class K, class PerKey>
auto each_key(Connection& conn, const char* statement, const std::vector<K>& keys, PerKey&& per_key)
    -> std::vector<decltype(per_key(std::declval<Statement&>(), keys.front()))> {
  return sql([&] {
    std::vector<decltype(per_key(std::declval<Statement&>(), keys.front()))> out;
    out.reserve(keys.size());
    Tx tx(conn, Tx::Read);
    {
      Statement st(conn, statement);
      for (const K& key : keys) out.push_back(per_key(st, key));
    }
    tx.commit();
    return out;
  });
}

// The same frame without a transaction of its own (each statement in SQLite's
// automatic transaction).
template <class K, class PerKey>
auto each_key_no_tx(Connection& conn, const char* statement, const std::vector<K>& keys, PerKey&& per_key)
    -> std::vector<decltype(per_key(std::declval<Statement&>(), keys.front()))> {
  return sql([&] {
    std::vector<decltype(per_key(std::declval<Statement&>(), keys.front()))> out;
    out.reserve(keys.size());
    Statement st(conn, statement);
    for (const K& key : keys) out.push_back(per_key(st, key));
    return out;
  });
}

// Pairs two lists position by position, ending with the shorter one.
template <class A, class B>
std::vector<std::pair<A, B>> zip(const std::vector<A>& a, const std::vector<B>& b) {
  std::vector<std::pair<A, B>> out;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(a[i], b[i]);
  return out;
}

}  // namespace joxlib::db

namespace joxlib::db {

// --- short forms for integer keys ----------------------------------------------

// A binder of one value as ?1.
template <class K>
auto bind1(const K& key) {
  return [&key](Statement& s) { s.bind(1, key); };
}

// Batch lookup over integer keys: the first row's value per key; `log(key, err)`
// for a failing key.
template <class Read, class Log>
auto lookup_keys(Connection& conn, const char* statement, const std::vector<int64_t>& keys, Read read, Log log) {
  return each_key(conn, statement, keys, [&](Statement& st, int64_t key) {
    return one_row(st, bind1(key), read, [&](const std::string& err) { log(key, err); });
  });
}

// Optional batch lookup over optional integer keys: an absent key gives an
// absent entry without a query.
template <class Read, class Log>
auto lookup_opt_keys(Connection& conn, const char* statement, const std::vector<std::optional<int64_t>>& keys,
                     Read read, Log log) {
  using V = decltype(read(std::declval<Statement&>()));
  return each_key(conn, statement, keys, [&](Statement& st, const std::optional<int64_t>& key) -> std::optional<V> {
    if (!key) return std::nullopt;
    return one_row(st, bind1(*key), read, [&](const std::string& err) { log(*key, err); });
  });
}

// Batch existence over integer keys: true when the key yields a row whose
// column 0 reads as an integer; false on any failure of that key.
inline std::vector<bool> exist_keys(Connection& conn, const char* statement, const std::vector<int64_t>& keys) {
  return each_key(conn, statement, keys, [](Statement& st, int64_t key) { return has_row(st, bind1(key)); });
}

// Existence test of one key; false on any failure, the prepare's included.
bool exists_key(Connection& conn, const char* statement, int64_t key);

inline int64_t read_i64_0(Statement& st) { return col_i64(st, 0); }
inline std::string read_text_0(Statement& st) { return col_text(st, 0); }

}  // namespace joxlib::db

namespace joxlib::db {

// Batch lookup over (?1, ?2) pairs made from two lists, up to the shorter one.
template <class A, class B, class Read, class Log>
auto lookup_pairs(Connection& conn, const char* statement, const std::vector<A>& a, const std::vector<B>& b, Read read,
                  Log log) {
  return each_key(conn, statement, zip(a, b), [&](Statement& st, const std::pair<A, B>& key) {
    return one_row(
        st,
        [&](Statement& s) {
          s.bind(1, key.first);
          s.bind(2, key.second);
        },
        read, [&](const std::string& err) { log(key.first, key.second, err); });
  });
}

// The same over optional values: a pair with an absent value gives an absent
// entry without a query.
template <class Read, class Log>
auto lookup_opt_pairs(Connection& conn, const char* statement, const std::vector<std::optional<int64_t>>& a,
                      const std::vector<std::optional<int64_t>>& b, Read read, Log log) {
  using V = decltype(read(std::declval<Statement&>()));
  using Key = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
  return each_key(conn, statement, zip(a, b), [&](Statement& st, const Key& key) -> std::optional<V> {
    if (!key.first || !key.second) return std::nullopt;
    return one_row(
        st,
        [&](Statement& s) {
          s.bind(1, *key.first);
          s.bind(2, *key.second);
        },
        read, [&](const std::string& err) { log(*key.first, *key.second, err); });
  });
}

inline std::optional<int64_t> read_opt_i64_0(Statement& st) { return col_opt_i64(st, 0); }
inline std::optional<std::string> read_opt_text_0(Statement& st) { return col_opt_text(st, 0); }

// Turns entries of optional values into optional entries (an absent value and
// an absent entry both become absent).
template <class T>
std::vector<std::optional<T>> flatten(std::vector<std::optional<std::optional<T>>> in) {
  std::vector<std::optional<T>> out;
  out.reserve(in.size());
  for (auto& entry : in) out.push_back(entry ? std::move(*entry) : std::nullopt);
  return out;
}

}  // namespace joxlib::db
