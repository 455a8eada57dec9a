// The commit log: how a write over several table files becomes all or
// nothing, with one sync.
//
// Each table lives in a file of its own, and SQLite cannot commit one
// transaction over WAL files atomically. So a write that spans files is first
// written down whole, as a commit record: every statement it will run, with
// its values and the table file it runs in. write() then:
//
//   1. runs each file's statements in a transaction of that file, all left
//      open, so a statement that would fail fails before anything is written;
//   2. writes the record in one transaction on commit_log.db and syncs it.
//      That COMMIT is the write's commit point: before it nothing of the
//      write exists, after it the write is finished whatever happens;
//   3. commits each file's transaction, which also wrote the record's number
//      into the file's one-row `commit_applied` table. These commits are not
//      synced: the record is the durable copy until a checkpoint.
//
// A file whose `commit_applied` already holds a record's number or a higher
// one has had the record and is skipped, so a record applied again (after a
// crash, by the start-up repair through apply()) changes nothing twice.
//
// checkpoint(), now and then and outside every table mutex, checkpoints each
// table file's WAL (which syncs what the applied records wrote), syncs the
// directories noted since the last checkpoint, and only then deletes the
// applied records.
//
// REQUIRES: the writer holds the mutex of every table its record names for
// the whole of write(). Records that name one file are then committed and
// applied in the order of their numbers, which is what lets a single number
// per file tell applied from not applied, and no other request sees a write
// half applied.
//
// The log has a mutex of its own, taken only inside its methods and never
// while anything else is taken inside them, so it stands outside the table
// lock order: any thread may call it while holding table mutexes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

// A value bound to a statement of a record: NULL, an integer or a text.
using Value = std::variant<std::monostate, int64_t, std::string>;

// Wraps an optional as a Value (absent is NULL).
template <class T>
Value opt_value(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return Value(*v);
}

// One statement of a record, run in the table file named `alias`.
struct RecordStep {
  std::string alias;
  std::string statement;
  std::vector<Value> values;
};

// The statements of one multi-file write, in the order they run per file.
class CommitRecord {
 public:
  // Adds a statement to run in `table`'s own file (it names its table without
  // a schema: "insert into cd values (?1, ?2)"); the values are bound to ?1,
  // ?2, ... in order.
  void add(TableFile& table, std::string statement, std::vector<Value> values);

  bool empty() const { return steps_.empty(); }
  const std::vector<RecordStep>& steps() const { return steps_; }
  // The files the record writes, by alias, in the order they first appear.
  const std::vector<std::string>& aliases() const { return aliases_; }

  // Rebuilds a record read back from the log; its files are found at apply time.
  static CommitRecord from_steps(std::vector<RecordStep> steps);

 private:
  friend class CommitLogDB;
  std::vector<RecordStep> steps_;
  std::vector<std::string> aliases_;
  std::map<std::string, TableFile*> files_;
};

// Finds the table file of an alias (start-up repair); nullptr when unknown.
using TableFinder = std::function<TableFile*(const std::string& alias)>;

class CommitLogDB {
 public:
  // Opens (or creates) the log at `path`. Throws JoxError.
  explicit CommitLogDB(std::string path);

  // The whole of a multi-file write, in three steps: each file's statements
  // run in a transaction of that file, all left open (a failing statement
  // throws JoxError, and nothing of the record exists anywhere); the record
  // is written and synced (the commit point; its failure throws JoxError,
  // nothing written); each file's transaction commits, unsynced. A failure
  // of those last commits throws ApplyFailed (below): the record stays for
  // the start-up repair, and the caller must keep every table of the record
  // from further use until then. Gives the record's number.
  int64_t write(const CommitRecord& record);

  // Applies a record read back from the log to its files, each file once
  // (see the top); `find` gives the files by alias. Throws JoxError when a
  // file's transaction fails; the files applied before stay applied.
  static void apply(const CommitRecord& record, int64_t number, const TableFinder& find = {});

  // Marks a record as applied everywhere: the next checkpoint deletes it.
  void done(int64_t number);

  // Notes a directory whose entries changed (a new version marker): the next
  // checkpoint syncs it before deleting the records applied before it.
  void note_dir(const std::string& dir);

  // Every record still in the log, in the order of their numbers. Throws JoxError.
  std::vector<std::pair<int64_t, CommitRecord>> leftovers();

  // Checkpoints every file of `table_paths` (their WAL synced into the file),
  // syncs the noted directories and deletes the records marked done before the
  // call. Throws JoxError; what it could not finish stays for the next call.
  // Safe for concurrent use with every writer; runs outside table mutexes.
  void checkpoint(const std::vector<std::string>& table_paths);

  // Records marked done and not yet deleted.
  size_t done_count();

  // How many records the log holds now (tests and the repair's summary).
  int64_t size();

 private:
  // The next record number, handed out before the record is written so
  // that each file's transaction can carry it.
  int64_t reserve();
  // Writes `record` under `number` and syncs it: the commit point.
  void commit(const CommitRecord& record, int64_t number);
  void forget(const std::vector<int64_t>& numbers);
  int64_t next_ = 1;

  std::mutex mutex_;
  Connection conn_;
  std::vector<int64_t> done_;
  std::set<std::string> dirs_;
  std::string path_;
  std::mutex checkpoint_mutex_;  // one checkpoint at a time; taken before mutex_
  std::map<std::string, std::unique_ptr<Connection>> checkpointers_;
};

// The failure of an apply after its commit point. It is not a JoxError on
// purpose: thrown inside Locks::with, it poisons the mutexes of the tables
// the write held, so no request builds on a half-applied write until the
// start-up repair has finished it.
class ApplyFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The statement that makes the next row id of an AUTOINCREMENT table, so a
// record can name the rows it inserts: the higher of the table's largest id
// and its sequence, plus one. REQUIRES: the table's mutex is held until the
// record that uses the id has been applied.
int64_t next_row_id(Connection& conn, const char* table);

}  // namespace joxlib::db
