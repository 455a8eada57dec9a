// The SQLite connection of every table object, strict column reads, the
// transaction of one connection, and the table-valued function `rarray`.
#include "joxlib/db/conn.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <new>

namespace joxlib::db {

namespace {

// --- rarray: the rows of an integer list bound as a pointer ------------------
//
// Debian's SQLite ships without a table-valued function over a bound array, so
// the server registers its own: an eponymous virtual table with one visible
// column `value` and a hidden argument column. bind_rarray binds the list as a
// pointer of the type "rarray"; any other value of the argument gives no rows.

constexpr const char* kRarrayType = "rarray";

// The callbacks reinterpret the sqlite3_vtab_cursor* that SQLite passes them as this struct, which
// is valid only while base sits at offset zero. values is borrowed from the bound pointer, and
// index is the 0-based position of the current row.
struct RarrayCursor {
  sqlite3_vtab_cursor base;  // must stay first
  const std::vector<int64_t>* values = nullptr;
  size_t index = 0;
};

// Declares column 0 `value` and the hidden argument as column 1, then hands SQLite a zeroed vtab
// from sqlite3_malloc, which rarray_disconnect frees with sqlite3_free; the table keeps no state
// of its own.
int rarray_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "create table x(value integer, pointer hidden)");
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int rarray_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Takes the first usable equality constraint on column 1, the hidden argument. argvIndex 1 passes
// its value to rarray_filter as argv[0], omit stops SQLite from rechecking it, and idxNum 1 tells
// rarray_filter that the argument is present.
int rarray_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ && c.usable) {
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 1;
      info->estimatedRows = 100;
      return SQLITE_OK;
    }
  }
  // Without its argument the function yields nothing; make that plan costly
  // so the planner always passes the argument when it can.
  info->idxNum = 0;
  // With idxNum 0, rarray_filter leaves values null and rarray_eof is true at once, so such a scan
  // returns zero rows.
  info->estimatedCost = 1e99;
  return SQLITE_OK;
}

// nothrow new turns an allocation failure into SQLITE_NOMEM instead of an exception crossing
// SQLite's C frames; rarray_close deletes through the same type.
int rarray_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) RarrayCursor();
  if (cur == nullptr) return SQLITE_NOMEM;
  *out = &cur->base;
  return SQLITE_OK;
}

int rarray_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<RarrayCursor*>(cur);
  return SQLITE_OK;
}

// Every filter call restarts the cursor, so a cursor reused from an earlier scan never keeps its
// old list. sqlite3_value_pointer returns null unless argv[0] was bound with sqlite3_bind_pointer
// under the same type string, so a plain integer or text argument gives no rows.
int rarray_filter(sqlite3_vtab_cursor* base, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<RarrayCursor*>(base);
  cur->values = nullptr;
  cur->index = 0;
  if (idx_num == 1 && argc == 1) {
    cur->values = static_cast<const std::vector<int64_t>*>(sqlite3_value_pointer(argv[0], kRarrayType));
  }
  return SQLITE_OK;
}

int rarray_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<RarrayCursor*>(base)->index;
  return SQLITE_OK;
}

// Example: a bound list {7, 9} yields rows at index 0 and 1, and eof at index 2; a null list is
// eof from the start.
int rarray_eof(sqlite3_vtab_cursor* base) {
  auto* cur = reinterpret_cast<RarrayCursor*>(base);
  return cur->values == nullptr || cur->index >= cur->values->size();
}

int rarray_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  auto* cur = reinterpret_cast<RarrayCursor*>(base);
  // SQLite calls this only while rarray_eof is false, so values is non-null and index is in range.
  // Column 1 gets no result, which SQLite reads as NULL.
  if (column == 0) sqlite3_result_int64(ctx, (*cur->values)[cur->index]);
  return SQLITE_OK;
}

// Row ids are 1-based positions, so the first list element has rowid 1.
int rarray_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<RarrayCursor*>(base)->index) + 1;
  return SQLITE_OK;
}

// xDestroy shares the disconnect callback because the table owns nothing beyond its vtab struct;
// the fields not set here stay zero from value-initialization.
sqlite3_module make_rarray_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = nullptr;  // eponymous only: usable as rarray(?1), never created
  m.xConnect = rarray_connect;
  m.xBestIndex = rarray_best_index;
  m.xDisconnect = rarray_disconnect;
  m.xDestroy = rarray_disconnect;
  m.xOpen = rarray_open;
  m.xClose = rarray_close;
  m.xFilter = rarray_filter;
  m.xNext = rarray_next;
  m.xEof = rarray_eof;
  m.xColumn = rarray_column;
  m.xRowid = rarray_rowid;
  return m;
}

// Built once at static initialization; sqlite3_create_module keeps a pointer to this struct, so it
// must outlive every connection that registers it.
const sqlite3_module kRarrayModule = make_rarray_module();

// Gives names for error messages; any code other than the four listed, SQLITE_NULL included, reads
// as Null.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The message carries the type found, the index and the column name, and a null name prints as
// empty.
[[noreturn]] void bad_type(Statement& st, int index, int type) {
  const char* name = st.getColumnName(index);
  throw JoxError(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                             name == nullptr ? "" : name));
}

int column_type(Statement& st, int index) {
  return sqlite3_column_type(st.handle(), index);
}

}  // namespace

// Passing size+1 tells SQLite that the text includes its terminating NUL. Text holding only
// whitespace or comments prepares with SQLITE_OK but a null handle, and that is rejected so every
// Statement wraps a real statement.
Statement::Statement(Connection& conn, const std::string& text) : db_(conn.getHandle()) {
  int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw JoxError(message);
  }
  if (stmt_ == nullptr) throw JoxError("empty statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// rc is ignored and the message comes from the connection's latest error, so this must be called
// straight after the failing SQLite call.
void Statement::fail(int rc) const {
  (void)rc;
  throw JoxError(sqlite3_errmsg(db_));
}

void Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may go away after the call; the
  // explicit size keeps embedded NULs.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
}

// After SQLITE_DONE or an error, the statement must be reset before it can run again. Every code
// other than row or done throws through fail.
bool Statement::executeStep() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

// Steps past any rows and reads the change count before resetting, so the statement can run again
// with new bindings, while the old bindings stay. If a step throws, the reset is skipped.
int64_t Statement::exec() {
  while (executeStep()) {
  }
  int64_t changed = sqlite3_changes64(db_);
  sqlite3_reset(stmt_);
  return changed;
}

// sqlite3_reset repeats the error of a failed step, which its caller has
// already had; it cannot fail otherwise.
void Statement::reset() { sqlite3_reset(stmt_); }

// Makes the same call as reset, but is marked noexcept for places where no exception may escape.
void Statement::tryReset() noexcept { sqlite3_reset(stmt_); }

// Sets every parameter back to NULL; reset alone keeps the old bindings.
void Statement::clearBindings() { sqlite3_clear_bindings(stmt_); }

const char* Statement::getColumnName(int index) const { return sqlite3_column_name(stmt_, index); }

// NOMUTEX puts the connection in multi-thread mode with no locking by SQLite, so one Connection
// must not be used by two threads at once. Every connection registers rarray here, so its
// statements can use rarray(?N). A cannot-open failure gets the path appended, and the other
// SQLite errors become JoxError unchanged.
Connection open_connection(const std::string& path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  try {
    Connection conn(path, flags, kBusyTimeoutMs);
    if (sqlite3_create_module(conn.getHandle(), "rarray", &kRarrayModule, nullptr) != SQLITE_OK) {
      throw JoxError(sqlite3_errmsg(conn.getHandle()));
    }
    return conn;
  } catch (const SQLite::Exception& e) {
    if (e.getErrorCode() == SQLITE_CANTOPEN) throw JoxError(fmt::format("{}: {}", e.what(), path));
    throw JoxError(e.what());
  }
}

// Runs the statements in order within one sql() call and opens no transaction of its own; a throw
// stops the script at that statement.
void run_script(Connection& conn, std::initializer_list<const char*> script) {
  sql([&] {
    for (const char* statement : script) conn.exec(statement);
  });
}

// Moves the list to the heap and gives it to SQLite, whose destructor lambda deletes it once the
// binding is done with. Binding under kRarrayType is what lets rarray_filter read it back.
void bind_rarray(Statement& st, int index, std::vector<int64_t> values) {
  auto* owned = new std::vector<int64_t>(std::move(values));
  int rc = sqlite3_bind_pointer(st.handle(), index, owned, kRarrayType,
                                [](void* p) { delete static_cast<std::vector<int64_t>*>(p); });
  if (rc != SQLITE_OK) throw JoxError(sqlite3_errstr(rc));
}

// A strict read with no SQLite coercion, so Real, Text, Blob or NULL all throw. Example: a NULL at
// index 0 throws "Invalid column type Null at index: 0, name: …".
int64_t col_i64(Statement& st, int index) {
  int type = column_type(st, index);
  if (type != SQLITE_INTEGER) bad_type(st, index, type);
  return sqlite3_column_int64(st.handle(), index);
}

std::string col_text(Statement& st, int index) {
  int type = column_type(st, index);
  if (type != SQLITE_TEXT) bad_type(st, index, type);
  // Fetches the text before the byte count so the count matches the returned text; the std::string
  // copies every byte, embedded NULs included.
  const auto* text = sqlite3_column_text(st.handle(), index);
  int size = sqlite3_column_bytes(st.handle(), index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

// NULL becomes nullopt, and any other non-integer type still throws through col_i64.
std::optional<int64_t> col_opt_i64(Statement& st, int index) {
  if (column_type(st, index) == SQLITE_NULL) return std::nullopt;
  return col_i64(st, index);
}

std::optional<std::string> col_opt_text(Statement& st, int index) {
  if (column_type(st, index) == SQLITE_NULL) return std::nullopt;
  return col_text(st, index);
}

// A single step places the statement on its first row for the col_* reads that follow; an empty
// result throws kNoRows.
void first_row(Statement& st) {
  if (!sql([&] { return st.executeStep(); })) throw JoxError(kNoRows);
}

// Exactly one changed row is required. Example: a count of 0 throws "Wrong number of rows: 0". The
// rowid is the connection's last insert, read right after the statement.
int64_t insert_one(Connection& conn, Statement& st) {
  int64_t changed = exec_count(st);
  if (changed != 1) throw JoxError(fmt::format("Wrong number of rows: {}", changed));
  return conn.getLastInsertRowid();
}

// Write begins IMMEDIATE and takes the write lock at once, so a busy database fails here rather
// than at the first write; other kinds begin DEFERRED. open_ is set only after BEGIN succeeds, so
// a failed begin never rolls back.
Tx::Tx(Connection& conn, Kind kind) : conn_(conn) {
  sql([&] { conn_.exec(kind == Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); });
  open_ = true;
}

// An uncommitted Tx rolls back, and its result is ignored because a destructor must not throw.
Tx::~Tx() {
  if (open_) sqlite3_exec(conn_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// A failed COMMIT throws CommitFailed with the extended code and leaves open_ true, so the
// destructor still rolls back.
void Tx::commit() {
  try {
    conn_.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    throw CommitFailed(e.what(), e.getExtendedErrorCode());
  }
  open_ = false;
}

// Lowers synchronous to normal for the guard's lifetime, and the destructor restores full, the
// value TableFile sets on file databases.
UnsyncedCommits::UnsyncedCommits(Connection& conn) : conn_(conn) {
  sql([&] { conn_.exec("pragma synchronous=normal"); });
}

UnsyncedCommits::~UnsyncedCommits() {
  sqlite3_exec(conn_.getHandle(), "pragma synchronous=full", nullptr, nullptr, nullptr);
}

namespace {

// SQLite's WAL hook: runs inside every commit on the connection, with the
// frames the WAL holds after it.
int count_commit(void* counter, sqlite3*, const char*, int frames) {
  // frames is overwritten by the latest commit, while commits counts every commit; both are
  // atomics, so other threads can read them during a commit.
  auto* wal = static_cast<WalCounter*>(counter);
  wal->frames.store(frames);
  wal->commits.fetch_add(1);
  return SQLITE_OK;
}

}  // namespace

TableFile::TableFile(std::string path, std::initializer_list<const char*> script)
    : path_(path == ":memory:" ? std::string() : path), conn_(open_connection(path)) {
  if (!path_.empty()) {
    // "wal_autocheckpoint" installs a WAL hook of its own: the counting hook
    // goes in after it, and the pragma never runs again on this connection.
    run_script(conn_, {"pragma journal_mode=wal", "pragma synchronous=full", "pragma wal_autocheckpoint=0",
                       "create table if not exists commit_applied (record integer not null)"});
    sql([&] { conn_.exec("pragma journal_size_limit=" + std::to_string(kWalSizeLimit)); });
    wal_ = std::make_shared<WalCounter>();
    sqlite3_wal_hook(conn_.getHandle(), count_commit, wal_.get());
  }
  run_script(conn_, script);
}

// max over an empty table gives NULL, which coalesce turns into 0. Only file databases have
// commit_applied.
int64_t TableFile::applied_record() {
  return sql([&] {
    Statement st(conn_, "select coalesce(max(record), 0) from commit_applied");
    first_row(st);
    return col_i64(st, 0);
  });
}

// Prepares each distinct text once and keeps it in cache_. Every fetch resets the statement and
// clears its bindings, so the caller never sees the previous user's state. The reference stays
// valid as long as cache_ holds the entry.
Statement& TableFile::cached(const std::string& text) {
  auto found = cache_.find(text);
  if (found == cache_.end()) found = cache_.emplace(text, std::make_unique<Statement>(conn_, text)).first;
  Statement& st = *found->second;
  st.reset();
  st.clearBindings();
  return st;
}

// The statement is prepared on `other`, so the attachment belongs to that connection, not to
// conn_.
void TableFile::attach_by_alias(Connection& other) const {
  // The alias is a name of the code; only the path is bound.
  sql([&] {
    Statement attach(other, "attach database ?1 as \"" + alias_ + "\"");
    attach.bind(1, path_);
    attach.exec();
  });
}

// attach_sql must take the path as ?1, and the result is exec_count of that statement.
int64_t TableFile::attach_as(Connection& other, const char* attach_sql) const {
  return sql([&] {
    Statement st(other, attach_sql);
    st.bind(1, path_);
    return exec_count(st);
  });
}

}  // namespace joxlib::db

namespace joxlib::db {

// Any SQLite error or JoxError, a prepare failure included, returns false just as a missing key
// does.
bool exists_key(Connection& conn, const char* statement, int64_t key) {
  try {
    Statement st(conn, statement);
    return has_row(st, bind1(key));
  } catch (const SQLite::Exception&) {
    return false;
  } catch (const JoxError&) {
    return false;
  }
}

// All pairs run in one transaction. If a bind or step throws, tx is destroyed uncommitted and
// rolls back every pair. Each pair starts from a reset statement with cleared bindings.
int64_t exec_pairs_in_tx(Connection& conn, const char* statement,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  return sql([&] {
    int64_t changed = 0;
    Tx tx(conn);
    {
      Statement st(conn, statement);
      for (const auto& [first, second] : pairs) {
        st.reset();
        st.clearBindings();
        st.bind_all(first, second);
        changed += exec_count(st);
      }
    }
    tx.commit();
    return changed;
  });
}

}  // namespace joxlib::db
