// The commit log (see commit_log.hpp).
#include "joxlib/db/commit_log.hpp"

#include <sqlite3.h>

#include <string_view>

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
      : conn_(file.conn()), unsynced_(conn_), tx_(conn_) {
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

  void commit() {
    if (had_it_) return;  // dropped, the empty transaction rolls back
    fault::point("apply-commit");
    tx_.commit();
  }

 private:
  Connection& conn_;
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

}  // namespace

void CommitRecord::add(TableFile& table, std::string statement, std::vector<Value> values) {
  const std::string& alias = table.alias();
  if (alias.empty()) throw JoxError("table file without an alias cannot take part in a commit record");
  if (files_.find(alias) == files_.end()) {
    files_.emplace(alias, &table);
    aliases_.push_back(alias);
  }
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
  next_ = next_row_id(conn_, "commit_record");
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
    tx.commit();
  });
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
  try {
    for (auto& w : writes) w->commit();
  } catch (const JoxError& e) {
    log::error("commit record {} not applied, err:{}; the next start completes it", number, e.detail);
    throw ApplyFailed("commit record " + std::to_string(number) + " not applied, err:" + e.detail);
  }
  done(number);
  return number;
}

void CommitLogDB::done(int64_t number) {
  std::lock_guard<std::mutex> guard(mutex_);
  done_.push_back(number);
}

void CommitLogDB::note_dir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  dirs_.insert(dir);
}

size_t CommitLogDB::done_count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return done_.size();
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
  std::lock_guard<std::mutex> guard(mutex_);
  sql([&] {
    // Deleting a record needs no sync of its own: a record that comes back
    // after a power loss is applied again, and changes nothing twice.
    conn_.exec("pragma synchronous=off");
    try {
      Tx tx(conn_);
      Statement head(conn_, "delete from commit_record where id=(?1)");
      for (const int64_t number : numbers) {
        head.bind(1, number);
        head.exec();
      }
      tx.commit();
    } catch (...) {
      conn_.exec("pragma synchronous=full");
      throw;
    }
    conn_.exec("pragma synchronous=full");
  });
}

void CommitLogDB::checkpoint(const std::vector<std::string>& table_paths) {
  std::lock_guard<std::mutex> one_at_a_time(checkpoint_mutex_);
  std::vector<int64_t> numbers;
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    numbers.swap(done_);
    dirs.swap(dirs_);
  }
  if (numbers.empty() && dirs.empty()) return;
  try {
    // Every frame of the records taken above is in its file's WAL already; a
    // checkpoint syncs the WAL before it copies it back, so afterwards those
    // records are on disk in their tables.
    bool complete = true;
    for (const std::string& path : table_paths) {
      auto& conn = checkpointers_[path];
      if (!conn) conn = std::make_unique<Connection>(open_connection(path));
      int log_frames = 0;
      int done_frames = 0;
      const int rc =
          sqlite3_wal_checkpoint_v2(conn->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames);
      if (rc != SQLITE_OK) throw JoxError(sqlite3_errmsg(conn->getHandle()));
      // A reader on an older snapshot can hold the checkpoint back, and then
      // the WAL may not have been synced: keep the records for the next turn.
      if (done_frames < log_frames) complete = false;
    }
    // A directory erased since its marker was made has nothing left to keep.
    for (const std::string& dir : dirs) joxlib::sync_to_disk(dir);
    if (complete) {
      if (!numbers.empty()) forget(numbers);
    } else {
      std::lock_guard<std::mutex> guard(mutex_);
      done_.insert(done_.end(), numbers.begin(), numbers.end());
    }
    // The log's own WAL, so that it does not grow for ever.
    auto& own = checkpointers_[path_];
    if (!own) own = std::make_unique<Connection>(open_connection(path_));
    sqlite3_wal_checkpoint_v2(own->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    done_.insert(done_.end(), numbers.begin(), numbers.end());
    dirs_.insert(dirs.begin(), dirs.end());
    throw;
  }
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
