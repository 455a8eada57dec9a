// The commit log (see commit_log.hpp).
#include "joxlib/db/commit_log.hpp"

#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "joxlib/fault.hpp"
#include "joxlib/file.hpp"
#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {

// A record's values are kept as one blob: per value a tag byte ('n' NULL,
// 'i' integer, 't' text), then an integer as 8 bytes little-endian, or a text
// as its length in 8 bytes little-endian followed by its bytes.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t get_u64(const std::string& in, size_t& at) {
  if (in.size() - at < 8) throw JoxError("commit record values cut short");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 8;
  return v;
}

std::string encode_values(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    if (std::holds_alternative<int64_t>(v)) {
      out.push_back('i');
      put_u64(out, static_cast<uint64_t>(std::get<int64_t>(v)));
    } else if (std::holds_alternative<std::string>(v)) {
      const std::string& text = std::get<std::string>(v);
      out.push_back('t');
      put_u64(out, text.size());
      out += text;
    } else {
      out.push_back('n');
    }
  }
  return out;
}

std::vector<Value> decode_values(const std::string& in) {
  std::vector<Value> out;
  size_t at = 0;
  while (at < in.size()) {
    const char tag = in[at++];
    if (tag == 'n') {
      out.emplace_back(std::monostate{});
    } else if (tag == 'i') {
      out.emplace_back(static_cast<int64_t>(get_u64(in, at)));
    } else if (tag == 't') {
      const uint64_t size = get_u64(in, at);
      if (in.size() - at < size) throw JoxError("commit record values cut short");
      out.emplace_back(in.substr(at, size));
      at += size;
    } else {
      throw JoxError("commit record value of unknown kind");
    }
  }
  return out;
}

// A record is kept as one blob: its distinct texts (aliases and statements),
// each as its length in 8 bytes little-endian followed by its bytes, after
// their count; then its steps, after their count, each as the index of its
// alias, the index of its statement and its values (as above) after their
// byte count. One row per record, however many statements it holds.
void put_text(std::string& out, const std::string& text) {
  put_u64(out, text.size());
  out += text;
}

std::string get_text(const std::string& in, size_t& at) {
  const uint64_t size = get_u64(in, at);
  if (in.size() - at < size) throw JoxError("commit record cut short");
  std::string text = in.substr(at, size);
  at += size;
  return text;
}

std::string encode_record(const std::vector<RecordStep>& steps) {
  std::vector<const std::string*> texts;
  std::map<std::string_view, uint64_t> index;
  const auto index_of = [&](const std::string& text) {
    const auto [it, fresh] = index.emplace(text, texts.size());
    if (fresh) texts.push_back(&text);
    return it->second;
  };
  std::string body;
  for (const RecordStep& step : steps) {
    put_u64(body, index_of(step.alias));
    put_u64(body, index_of(step.statement));
    put_text(body, encode_values(step.values));
  }
  std::string out;
  put_u64(out, texts.size());
  for (const std::string* text : texts) put_text(out, *text);
  put_u64(out, steps.size());
  out += body;
  return out;
}

std::vector<RecordStep> decode_record(const std::string& in) {
  size_t at = 0;
  std::vector<std::string> texts(get_u64(in, at));
  for (std::string& text : texts) text = get_text(in, at);
  const auto text_at = [&](uint64_t i) -> const std::string& {
    if (i >= texts.size()) throw JoxError("commit record names an unknown text");
    return texts[i];
  };
  const uint64_t count = get_u64(in, at);
  std::vector<RecordStep> steps;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string& alias = text_at(get_u64(in, at));
    const std::string& statement = text_at(get_u64(in, at));
    steps.push_back(RecordStep{alias, statement, decode_values(get_text(in, at))});
  }
  return steps;
}

void bind_value(Statement& st, int index, const Value& v) {
  if (std::holds_alternative<int64_t>(v)) {
    st.bind(index, std::get<int64_t>(v));
  } else if (std::holds_alternative<std::string>(v)) {
    st.bind(index, std::get<std::string>(v));
  } else {
    st.bind(index);
  }
}

// One file's share of a record, run in an open transaction of that file's
// connection together with the record's number in `commit_applied`. Nothing
// of it is visible or durable until commit(); dropped before, it rolls back.
// A file that has already had the record (or a later one) runs nothing.
class FileWrite {
 public:
  FileWrite(TableFile& file, const std::vector<const RecordStep*>& steps, int64_t number)
      : file_(file), unsynced_(file.conn()), tx_(file.conn()) {
    sql([&] {
      {
        Statement& applied = file.cached("select record from commit_applied");
        const bool had_it = applied.executeStep() && col_i64(applied, 0) >= number;
        applied.reset();
        if (had_it) {
          had_it_ = true;
          return;
        }
      }
      fault::point("apply-file");
      // The same few statements run again and again: each is prepared once
      // per file.
      for (const RecordStep* step : steps) {
        Statement& st = file.cached(step->statement);
        for (size_t i = 0; i < step->values.size(); ++i) bind_value(st, static_cast<int>(i + 1), step->values[i]);
        st.exec();
      }
      file.cached("delete from commit_applied").exec();
      Statement& mark = file.cached("insert into commit_applied values (?1)");
      mark.bind(1, number);
      mark.exec();
    });
  }

  // Commits, and gives how far the commit took the file's WAL (kWholeWal for
  // a file that had the record already: when it got it is not known).
  int64_t commit() {
    if (had_it_) return kWholeWal;  // dropped, the empty transaction rolls back
    fault::point("apply-commit");
    tx_.commit();
    return file_.wal() ? file_.wal()->frames.load() : kWholeWal;
  }

  const std::string& alias() const { return file_.alias(); }

 private:
  TableFile& file_;
  UnsyncedCommits unsynced_;  // dropped after the transaction ends
  Tx tx_;
  bool had_it_ = false;
};

// Runs each file's steps of `record` in a transaction of its own, all left
// open, in the order the files first appear.
std::vector<std::unique_ptr<FileWrite>> prepare(const CommitRecord& record, int64_t number,
                                                const std::map<std::string, TableFile*>& known,
                                                const TableFinder& find) {
  std::vector<std::unique_ptr<FileWrite>> writes;
  for (const std::string& alias : record.aliases()) {
    TableFile* file = nullptr;
    if (auto it = known.find(alias); it != known.end()) file = it->second;
    if (file == nullptr && find) file = find(alias);
    if (file == nullptr) throw JoxError("commit record " + std::to_string(number) + " names an unknown table " + alias);
    std::vector<const RecordStep*> steps;
    for (const RecordStep& step : record.steps()) {
      if (step.alias == alias) steps.push_back(&step);
    }
    writes.push_back(std::make_unique<FileWrite>(*file, steps, number));
  }
  return writes;
}

// Commits every prepared file in order, adding how far each took its WAL to
// `frames` as it goes (a file committed before a failure keeps its count).
void commit_all(std::vector<std::unique_ptr<FileWrite>>& writes, FileFrames& frames) {
  for (auto& w : writes) {
    const int64_t done = w->commit();
    auto [it, fresh] = frames.emplace(w->alias(), done);
    if (!fresh && done != kWholeWal) it->second = done;
  }
}

// A connection for checkpoints only: it never waits for a lock (a busy file
// is simply not done yet) and syncs as a checkpoint must.
std::unique_ptr<Connection> open_checkpointer(const std::string& path) {
  auto conn = std::make_unique<Connection>(open_connection(path));
  sqlite3_busy_timeout(conn->getHandle(), 0);
  sql([&] { conn->exec("pragma synchronous=full"); });
  return conn;
}

// The frames (about 4 KiB each) above which a WAL that writers keep busy is
// started over by a RESTART checkpoint.
constexpr int64_t kRestartAbove = 2048;
// How long such a RESTART waits for the writer and the readers under way.
constexpr int kRestartWaitMs = 100;

bool is_busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

}  // namespace

void CommitRecord::add(TableFile& table, std::string statement, std::vector<Value> values) {
  const std::string& alias = table.alias();
  if (alias.empty()) throw JoxError("table file without an alias cannot take part in a commit record");
  if (files_.emplace(alias, &table).second) aliases_.push_back(alias);
  steps_.push_back(RecordStep{alias, std::move(statement), std::move(values)});
}

CommitRecord CommitRecord::from_steps(std::vector<RecordStep> steps) {
  CommitRecord record;
  for (RecordStep& step : steps) {
    if (record.files_.emplace(step.alias, nullptr).second) record.aliases_.push_back(step.alias);
    record.steps_.push_back(std::move(step));
  }
  return record;
}

CommitLogDB::CommitLogDB(std::string path) : conn_(open_connection(path)), path_(std::move(path)) {
  run_script(conn_, {
                        "pragma journal_mode=wal",
                        "pragma synchronous=full",
                        "pragma wal_autocheckpoint=0",
                        "create table if not exists commit_record (id integer primary key autoincrement, "
                        "time integer not null, body blob not null)",
                    });
  sql([&] { conn_.exec("pragma journal_size_limit=" + std::to_string(kWalSizeLimit)); });
  int powersafe = -1;  // -1 asks for the setting
  powersafe_ = sqlite3_file_control(conn_.getHandle(), "main", SQLITE_FCNTL_POWERSAFE_OVERWRITE, &powersafe) ==
                   SQLITE_OK &&
               powersafe == 1;
  next_ = next_row_id(conn_, "commit_record");
}

void CommitLogDB::watch(std::vector<WalFile> files, const std::vector<int64_t>& applied) {
  std::lock_guard<std::mutex> one_at_a_time(checkpoint_mutex_);
  std::lock_guard<std::mutex> guard(mutex_);
  const int64_t own = next_;
  for (size_t i = 0; i < files.size(); ++i) {
    const int64_t had = i < applied.size() ? applied[i] : 0;
    if (had >= next_) next_ = had + 1;
    if (had >= own) {
      log::warn("commit log is behind table {}: it has applied record {}, the log's next is {}; numbering goes on "
                "above it",
                files[i].alias, had, own);
    }
    passes_[files[i].alias] = 0;
    files_.emplace_back();
    files_.back().file = std::move(files[i]);
  }
}

int64_t CommitLogDB::reserve() {
  std::lock_guard<std::mutex> guard(mutex_);
  return next_++;
}

void CommitLogDB::commit(const CommitRecord& record, int64_t number) {
  const std::string body = encode_record(record.steps());
  std::lock_guard<std::mutex> guard(mutex_);
  sql([&] {
    Tx tx(conn_);
    Statement head(conn_, "insert into commit_record values (?1, ?2, ?3)");
    head.bind(1, number);
    head.bind(2, static_cast<int64_t>(::time(nullptr)));
    if (sqlite3_bind_blob64(head.handle(), 3, body.data(), body.size(), SQLITE_STATIC) != SQLITE_OK) {
      throw JoxError(sqlite3_errmsg(conn_.getHandle()));
    }
    insert_one(conn_, head);
    fault::point("record-commit");
    try {
      tx.commit();
    } catch (const CommitFailed& e) {
      if (!answered_failure(e.extended_code)) {
        end_process(fmt::format("the commit of record {} failed and may have happened all the same, err:{}; the "
                                "server ends, and its next start completes the record or finds none",
                                number, e.detail));
      }
      throw;
    }
    ++log_writes_;
  });
}

bool CommitLogDB::answered_failure(int extended_code) const {
  // With powersafe overwrite the commit frame is the COMMIT's last write,
  // unpadded: when a frame could not be written (a full disk, a failed
  // write) the commit frame never reached the WAL, and no recovery can find
  // it valid. A failed sync, and whatever can follow a written commit frame
  // (the wal-index growing, say), leaves a frame that may count.
  return powersafe_ && (extended_code == SQLITE_FULL || extended_code == SQLITE_IOERR_WRITE);
}

void CommitLogDB::apply(const CommitRecord& record, int64_t number, const TableFinder& find) {
  for (auto& write : prepare(record, number, record.files_, find)) write->commit();
}

int64_t CommitLogDB::write(const CommitRecord& record) {
  const int64_t number = reserve();
  // Every statement runs before the commit point, in transactions left open:
  // a statement that fails (a constraint, a full disk) fails the write with
  // nothing of it anywhere.
  auto writes = prepare(record, number, record.files_, {});
  commit(record, number);
  fault::point("after-commit-point");
  // The record is durable: the write is done, whatever follows.
  FileFrames frames;
  try {
    commit_all(writes, frames);
  } catch (const std::exception& first) {
    log::error("commit record {} not applied, err:{}; applying it again", number, first.what());
    // What did not commit rolls back; the files that did skip it now.
    writes.clear();
    try {
      auto again = prepare(record, number, record.files_, {});
      commit_all(again, frames);
    } catch (const std::exception& second) {
      end_process(fmt::format("commit record {} not applied twice, err:{}; the server ends, and its next start "
                              "completes the record",
                              number, second.what()));
    }
  }
  await_home(number, frames);
  return number;
}

void CommitLogDB::await_home(int64_t number, const FileFrames& frames) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto& needs = waiting_[number];
  for (const auto& [alias, count] : frames) needs[alias] = Need{count, passes_[alias]};
}

size_t CommitLogDB::waiting_count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

int64_t CommitLogDB::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sql([&] {
    Statement st(conn_, "select count(*) from commit_record");
    first_row(st);
    return col_i64(st, 0);
  });
}

std::vector<std::pair<int64_t, CommitRecord>> CommitLogDB::leftovers() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sql([&] {
    std::vector<std::pair<int64_t, CommitRecord>> out;
    Statement records(conn_, "select id, body from commit_record order by id");
    while (records.executeStep()) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(records.handle(), 1));
      const int size = sqlite3_column_bytes(records.handle(), 1);
      out.emplace_back(col_i64(records, 0),
                       CommitRecord::from_steps(decode_record(std::string(blob == nullptr ? "" : blob, size))));
    }
    return out;
  });
}

void CommitLogDB::forget(const std::vector<int64_t>& numbers) {
  if (numbers.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  sql([&] {
    UnsyncedCommits unsynced(conn_);
    Tx tx(conn_);
    Statement head(conn_, "delete from commit_record where id=(?1)");
    for (const int64_t number : numbers) {
      head.bind(1, number);
      head.exec();
    }
    tx.commit();
    ++log_writes_;
  });
}

CommitLogDB::Pass CommitLogDB::run_checkpoint(Connection& conn, int mode) {
  Pass out;
  sqlite3* db = conn.getHandle();
  // A connection that has never read its file has no WAL open, and SQLite
  // then checkpoints nothing and says so only through a log count of -1:
  // one short read, finished at once, opens it without pinning a snapshot.
  sqlite3_stmt* read = nullptr;
  int rc = sqlite3_prepare_v2(db, "select 1 from sqlite_schema limit 1", -1, &read, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(read);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(read);
  if (rc != SQLITE_OK) {
    if (!is_busy(rc)) out.error = sqlite3_errmsg(db);
    return out;
  }
  int log_frames = -1;
  int copied = -1;
  rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, &log_frames, &copied);
  if (rc != SQLITE_OK) {
    if (!is_busy(rc)) out.error = sqlite3_errmsg(db);
    return out;
  }
  if (log_frames < 0) return out;  // no WAL open: not done
  out.ok = true;
  out.copied = copied;
  out.frames = log_frames;
  // A RESTART or TRUNCATE that succeeded has copied everything (and SQLite
  // may then report 0 and 0).
  out.whole = copied == log_frames || mode == SQLITE_CHECKPOINT_RESTART || mode == SQLITE_CHECKPOINT_TRUNCATE;
  return out;
}

Connection& CommitLogDB::checkpoint_conn(Checkpointer& c) {
  if (!c.conn) c.conn = open_checkpointer(c.file.path);
  return *c.conn;
}

uint64_t CommitLogDB::begin_pass(const std::string& alias) {
  std::lock_guard<std::mutex> guard(mutex_);
  return ++passes_[alias];
}

void CommitLogDB::pass_done(const std::string& alias, uint64_t pass, const Pass& result) {
  if (!result.ok) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [number, needs] : waiting_) {
    const auto it = needs.find(alias);
    if (it == needs.end() || pass <= it->second.after_pass) continue;
    if (result.whole || (it->second.frames != kWholeWal && result.copied >= it->second.frames)) needs.erase(it);
  }
}

bool CommitLogDB::awaited(const std::string& alias) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [number, needs] : waiting_) {
    if (needs.count(alias) != 0) return true;
  }
  return false;
}

std::vector<int64_t> CommitLogDB::take_home() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int64_t> home;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.empty()) {
      home.push_back(it->first);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return home;
}

void CommitLogDB::complain(Checkpointer& c, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  if (c.last_complaint != std::chrono::steady_clock::time_point{} && now - c.last_complaint < std::chrono::minutes(1)) {
    return;
  }
  c.last_complaint = now;
  log::error("checkpoint of {} failed, err:{}; its records wait", c.file.path, error);
}

CommitLogDB::Pass CommitLogDB::catch_up(Connection& conn, std::string& error) {
  // A few passes at most: while writers keep adding frames a pass rarely
  // copies all it saw.
  constexpr int kPassesPerRound = 4;
  Pass result;
  for (int i = 0; i < kPassesPerRound && !result.whole; ++i) {
    const Pass next = run_checkpoint(conn, SQLITE_CHECKPOINT_PASSIVE);
    if (!next.ok) {
      error = next.error;
      break;
    }
    result = next;
  }
  if (result.ok && result.frames > kRestartAbove) {
    // A writer starts the WAL over only when no frame is left to copy at the
    // moment its transaction begins; while writers follow each other without
    // a gap none does, and the WAL grows however much is copied. A RESTART
    // waits (briefly) for the writer under way, holds the next ones back
    // while it copies the last frames, and lets the next one start the WAL
    // over (and cut it to kWalSizeLimit).
    sqlite3_busy_timeout(conn.getHandle(), kRestartWaitMs);
    const Pass restart = run_checkpoint(conn, SQLITE_CHECKPOINT_RESTART);
    sqlite3_busy_timeout(conn.getHandle(), 0);
    if (restart.ok) result = restart;
  }
  return result;
}

void CommitLogDB::checkpoint() {
  std::lock_guard<std::mutex> one_at_a_time(checkpoint_mutex_);
  for (Checkpointer& c : files_) {
    const uint64_t commits = c.file.wal->commits.load();
    if (commits == c.commits_seen && !awaited(c.file.alias)) {
      // Quiet since its last pass: empty its WAL once, if nobody is using it.
      if (!c.quiet_truncated) {
        try {
          c.quiet_truncated = run_checkpoint(checkpoint_conn(c), SQLITE_CHECKPOINT_TRUNCATE).ok;
        } catch (const JoxError& e) {
          complain(c, e.detail);
        }
      }
      continue;
    }
    const uint64_t pass = begin_pass(c.file.alias);
    Pass result;
    std::string error;
    try {
      result = catch_up(checkpoint_conn(c), error);
    } catch (const JoxError& e) {
      error = e.detail;
    }
    if (!error.empty()) complain(c, error);
    if (!result.ok) continue;  // not done: the next round tries again
    c.commits_seen = commits;
    c.quiet_truncated = false;
    c.last_complaint = {};
    pass_done(c.file.alias, pass, result);
  }
  try {
    forget(take_home());
  } catch (const JoxError& e) {
    log::error("failed to delete commit records, err:{}", e.detail);
  }
  // The log's own WAL: copied while it is written, emptied once it is quiet.
  uint64_t writes = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    writes = log_writes_;
  }
  try {
    if (!own_checkpointer_) own_checkpointer_ = open_checkpointer(path_);
    if (writes != log_writes_seen_) {
      std::string error;
      if (catch_up(*own_checkpointer_, error).ok) {
        log_writes_seen_ = writes;
        log_truncated_ = false;
      } else if (!error.empty()) {
        log::error("checkpoint of {} failed, err:{}", path_, error);
      }
    } else if (!log_truncated_) {
      log_truncated_ = run_checkpoint(*own_checkpointer_, SQLITE_CHECKPOINT_TRUNCATE).ok;
    }
  } catch (const JoxError& e) {
    log::error("checkpoint of {} failed, err:{}", path_, e.detail);
  }
}

CommitLogDB::Pass CommitLogDB::truncate_or_throw(Connection& conn, const std::string& path) {
  const Pass result = run_checkpoint(conn, SQLITE_CHECKPOINT_TRUNCATE);
  if (!result.ok) {
    throw JoxError("failed to checkpoint " + path + ", err:" +
                   (result.error.empty() ? std::string("the file is busy") : result.error));
  }
  return result;
}

void CommitLogDB::bring_all_home() {
  std::lock_guard<std::mutex> one_at_a_time(checkpoint_mutex_);
  for (Checkpointer& c : files_) {
    const uint64_t pass = begin_pass(c.file.alias);
    const uint64_t commits = c.file.wal->commits.load();
    const Pass result = truncate_or_throw(checkpoint_conn(c), c.file.path);
    c.commits_seen = commits;
    c.quiet_truncated = true;
    pass_done(c.file.alias, pass, result);
  }
  forget(take_home());
  if (!own_checkpointer_) own_checkpointer_ = open_checkpointer(path_);
  (void)truncate_or_throw(*own_checkpointer_, path_);
  std::lock_guard<std::mutex> guard(mutex_);
  log_writes_seen_ = log_writes_;
  log_truncated_ = true;
}

void end_process(const std::string& why) noexcept {
  log::error(std::string_view(why));
  std::fprintf(stderr, "Error: %s\n", why.c_str());
  std::fflush(stderr);
  ::_exit(70);
}

int64_t next_row_id(Connection& conn, const char* table) {
  // `table` is a name of the code, never a value from a request.
  return sql([&] {
    Statement st(conn,
                 "select max(coalesce((select seq from sqlite_sequence where name=?1), 0), "
                 "coalesce((select max(rowid) from " +
                     std::string(table) + "), 0)) + 1");
    st.bind(1, table);
    first_row(st);
    return col_i64(st, 0);
  });
}

}  // namespace joxlib::db
