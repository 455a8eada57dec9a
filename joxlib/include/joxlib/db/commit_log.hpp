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
// A record stays in the log until every file it wrote has its frames home:
// synced in the file's WAL by a checkpoint that copied them (a checkpoint
// syncs the WAL before it copies, and SQLite starts a WAL over only after a
// checkpoint copied all of it and synced the database file), or copied with
// the whole WAL. Each file's connection reports through SQLite's WAL hook how
// many frames its WAL holds after each commit (WalCounter); the record keeps,
// per file, that count at its commit, and checkpoint() deletes the record
// once a checkpoint of each file that started after the commit copied as far.
// Checkpoints run on connections of the log's own, outside every table mutex.
//
// REQUIRES: the writer holds the mutex of every table its record names for
// the whole of write(). Records that name one file are then committed and
// applied in the order of their numbers, which is what lets a single number
// per file tell applied from not applied, and no other request sees a write
// half applied. Record numbers only grow, over the log and every file: the
// log hands out numbers above every file's `commit_applied` (watch()).
//
// The log has two mutexes of its own: one for its connection and its lists,
// taken only inside its methods and never while anything else is taken there;
// and one that lets a single checkpoint run at a time, taken before the first
// and never by a writer. Any thread may call the log while holding table
// mutexes, except checkpoint() and bring_all_home(), which run outside them.
#pragma once

#include <chrono>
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

// A table file as the checkpoint sees it: its alias, its path and the count
// its own connection keeps of its WAL.
struct WalFile {
  std::string alias;
  std::string path;
  std::shared_ptr<WalCounter> wal;
};

// How far a record's commit took each file's WAL, by alias: the frames it
// held after the commit (kWholeWal when unknown: only a checkpoint of the
// whole WAL brings such a record home).
using FileFrames = std::map<std::string, int64_t>;
inline constexpr int64_t kWholeWal = INT64_MAX;

class CommitLogDB {
 public:
  // Opens (or creates) the log at `path`. Throws JoxError.
  explicit CommitLogDB(std::string path);

  // Names the table files that records write and checkpoints bring home, with
  // the number of the last record each has applied. The next record number
  // goes above the log's own and every file's: a number a file has had
  // already would make that file skip the write in silence. A file ahead of
  // the log (a log removed, or older than the tables) is logged. REQUIRES:
  // called once, before any write.
  void watch(std::vector<WalFile> files, const std::vector<int64_t>& applied);

  // The whole of a multi-file write, in three steps: each file's statements
  // run in a transaction of that file, all left open (a failing statement
  // throws JoxError, and nothing of the record exists anywhere); the record
  // is written and synced (the commit point: a failure that surely wrote
  // nothing throws JoxError, one whose outcome is unknown ends the process);
  // each file's transaction commits, unsynced. From the
  // commit point on the write is done: an apply that fails is rolled back and
  // run once more, and when that fails too the process ends at once
  // (end_process), so that the start-up repair completes the record; it
  // never returns a failure after the commit point. Gives the record's number.
  int64_t write(const CommitRecord& record);

  // Applies a record read back from the log to its files, each file once
  // (see the top); `find` gives the files by alias. Throws JoxError when a
  // file's transaction fails; the files applied before stay applied.
  static void apply(const CommitRecord& record, int64_t number, const TableFinder& find = {});

  // Notes that every file of record `number` has it, with how far its commit
  // took each file's WAL: a checkpoint deletes the record once each of them
  // is home.
  void await_home(int64_t number, const FileFrames& frames);

  // Every record still in the log, in the order of their numbers. Throws JoxError.
  std::vector<std::pair<int64_t, CommitRecord>> leftovers();

  // One round of the background checkpoint: each table file with commits
  // since its last round gets a PASSIVE checkpoint (repeated a few times
  // while writers keep it from copying all it saw, and followed by a RESTART
  // when its WAL grew large all the same), a quiet one a TRUNCATE;
  // then the records whose files are all home are deleted, and the log's own
  // WAL is checkpointed. A file that cannot be checkpointed holds back only
  // the records that wrote to it, and is logged at most once a minute.
  // REQUIRES: no table mutex is held. Safe for concurrent use with writers.
  void checkpoint();

  // Brings everything home at once: a TRUNCATE checkpoint of every table
  // file, the deletion of every record noted by await_home(), and a TRUNCATE
  // of the log. For start-up, after the repair, and `init`, when no other
  // connection is busy. Throws JoxError naming the file that could not be
  // checkpointed. REQUIRES: no table mutex is held.
  void bring_all_home();

  // Records applied and not yet deleted.
  size_t waiting_count();

  // How many records the log holds now (tests and the repair's summary).
  int64_t size();

 private:
  struct Need {
    int64_t frames;       // how far the record's commit took the WAL
    uint64_t after_pass;  // only a pass numbered above this started after it
  };
  // A table file's checkpoint state, kept by the checkpoint thread.
  struct Checkpointer {
    WalFile file;
    std::unique_ptr<Connection> conn;
    uint64_t commits_seen = 0;  // the WAL hook's count when its last pass began
    bool quiet_truncated = false;
    std::chrono::steady_clock::time_point last_complaint{};
  };
  // What one file's checkpoint did.
  struct Pass {
    bool ok = false;      // SQLite ran it on an open WAL
    bool whole = false;   // it copied the whole WAL, or truncated it
    int64_t copied = -1;  // the frames copied so far in this WAL
    int64_t frames = -1;  // the frames the WAL holds
    std::string error;    // set when it failed other than by being busy
  };

  // The next record number, handed out before the record is written so
  // that each file's transaction can carry it.
  int64_t reserve();
  // Writes `record` under `number` and syncs it: the commit point. A
  // failure before the COMMIT, or a COMMIT that answered_failure() says did
  // not happen, throws JoxError. Any other failed COMMIT may have left a
  // valid commit frame in the WAL, which the next start would complete: the
  // process ends (end_process) rather than tell a write failed that may land.
  void commit(const CommitRecord& record, int64_t number);
  // Whether a COMMIT of the log that failed with `extended_code` surely did
  // not happen: a full disk or a failed write, while the log's file
  // overwrites safely at a power loss.
  bool answered_failure(int extended_code) const;
  // Deletes records that are home, without a sync: one that comes back after
  // a power loss is applied again and changes nothing twice.
  void forget(const std::vector<int64_t>& numbers);
  // Checkpoints one file: `mode` is SQLITE_CHECKPOINT_PASSIVE or _TRUNCATE.
  static Pass run_checkpoint(Connection& conn, int mode);
  // PASSIVE passes until one copies the whole WAL (a few at most), then a
  // RESTART when the WAL has grown large; sets `error` when one failed other
  // than by being busy.
  static Pass catch_up(Connection& conn, std::string& error);
  // A TRUNCATE checkpoint that must succeed; throws JoxError naming `path`.
  static Pass truncate_or_throw(Connection& conn, const std::string& path);
  Connection& checkpoint_conn(Checkpointer& c);
  // Notes a pass of `alias` that began as number `pass`, and gives the records
  // whose every file is now home.
  void pass_done(const std::string& alias, uint64_t pass, const Pass& result);
  uint64_t begin_pass(const std::string& alias);
  std::vector<int64_t> take_home();
  // Whether a record waits for `alias` to come home.
  bool awaited(const std::string& alias);
  void complain(Checkpointer& c, const std::string& error);

  int64_t next_ = 1;
  std::mutex mutex_;  // guards conn_ and everything below it
  Connection conn_;
  std::string path_;
  bool powersafe_ = false;  // the log's file reports powersafe overwrite
  std::map<int64_t, std::map<std::string, Need>> waiting_;
  std::map<std::string, uint64_t> passes_;  // passes begun per file
  uint64_t log_writes_ = 0;

  std::mutex checkpoint_mutex_;  // one checkpoint at a time; taken before mutex_
  std::vector<Checkpointer> files_;
  std::unique_ptr<Connection> own_checkpointer_;
  uint64_t log_writes_seen_ = 0;
  bool log_truncated_ = false;
};

// Ends the process at once after writing `why` to the log and to standard
// error: for a write whose record is committed but that cannot be applied,
// or whose record's commit has an unknown outcome; the start-up repair
// completes such a record, or finds none. No destructor runs, so no connection
// that another thread holds is closed under it.
[[noreturn]] void end_process(const std::string& why) noexcept;

// The statement that makes the next row id of an AUTOINCREMENT table, so a
// record can name the rows it inserts: the higher of the table's largest id
// and its sequence, plus one. REQUIRES: the table's mutex is held until the
// record that uses the id has been applied.
int64_t next_row_id(Connection& conn, const char* table);

}  // namespace joxlib::db
