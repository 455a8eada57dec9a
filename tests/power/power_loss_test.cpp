// Power loss: a server runs with the recorder preloaded while a client opens
// and submits files; afterwards the states a power cut would have left at
// points after each reply are rebuilt from a copy taken before and the
// operation log (durable-only, and seeded write-back states), a server is
// started on each, and every change the client was told was submitted must
// be there byte for byte, with the table invariants holding.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content_support.hpp"
#include "e2e/fixture.hpp"
#include "e2e/invariants.hpp"
#include "e2e/seed.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "power/model.hpp"
#include "power/oplog.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = joxlib::db;
using contenttest::hash_of;
using contenttest::read_file;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;

constexpr const char* kUser = "boss";
constexpr const char* kWs = "ws";
constexpr const char* kHost = "testhost";  // the client host the fixture logs in from
// Enough quiet for the background checkpoint (about once a second) to run.
constexpr auto kQuiet = std::chrono::milliseconds(1500);
// The states rebuilt in all, and how many servers check them at once.
constexpr size_t kStates = 100;
constexpr size_t kWorkers = 4;

// Names of a server directory that are not part of its durable state: the
// binary and its configuration (each rebuilt state gets its own), the log,
// and what the test fixture writes beside them.
const std::set<std::string> kNotState = {"joxs", "joxs.cfg", "log", "serve.out", "serve.err", "run.in", "run.out", "run.err"};

// --- the client --------------------------------------------------------------

// One file as the client sent it in a submit.
struct Sent {
  std::string path;
  std::string op;
  std::optional<std::string> content;  // none: a delete
};

class Client {
 public:
  Client(e2e::ServerDir& server, fs::path scratch) : server_(server), scratch_(std::move(scratch)) {}

  void login() { uid_ = server_.login(kUser, "secret1"); }

  // Add or Edit of `paths` in a new pending change; gives its number.
  int64_t open(CmdFlags cmd, const std::vector<std::string>& paths) {
    std::string json;
    if (cmd == CmdFlags::Add) {
      joxlib::AddHeader h{kUser, kHost, uid_, kWs, -1, paths, ""};
      json = joxlib::to_json(h);
    } else {
      joxlib::EditHeader h{kUser, kHost, uid_, kWs, -1, paths, ""};
      json = joxlib::to_json(h);
    }
    const auto msgs = server_.request(cmd, json);
    if (msgs.empty() || (msgs.back().mf != MsgFlags::Ok && msgs.back().mf != MsgFlags::Recv)) {
      throw std::runtime_error("open refused: " + (msgs.empty() ? std::string("no reply") : msgs.back().detail));
    }
    return joxlib::from_json<joxlib::AddInfo>(msgs.back().detail).pending;
  }

  // Sends the Submit request of the pending change; gives the connection.
  joxlib::JoxStreamExt begin_submit(int64_t pending) {
    joxlib::SubmitHeader h;
    h.user = kUser;
    h.host = kHost;
    h.uid = uid_;
    h.workspace = kWs;
    h.pending = pending;
    joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Submit, joxlib::to_json(h));
    // A server that stops answering fails the receive instead of hanging it.
    const timeval most{60, 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &most, sizeof most);
    return conn;
  }

  // Submits the pending change, sending `contents` by arc path, each closed
  // by `closing` (a byte other than 0 says the file changed while read).
  // Gives every message of the server.
  std::vector<JoxMsg> submit(int64_t pending, const std::map<std::string, std::string>& contents, char closing = '\0') {
    joxlib::JoxStreamExt conn = begin_submit(pending);
    std::vector<JoxMsg> seen;
    for (int i = 0; i < 64; ++i) {
      try {
        seen.push_back(conn.recv_mf());
      } catch (const joxlib::JoxError& e) {
        if (e.detail == "failed to fill whole buffer") return seen;
        throw;
      }
      // The file list of the upload is the first Recv after the Info.
      if (seen.back().mf != MsgFlags::Recv || seen.size() < 2 || seen[seen.size() - 2].mf != MsgFlags::Info) continue;
      const auto offer = joxlib::from_json<std::vector<joxlib::IdPath>>(seen.back().detail);
      std::vector<std::string> hashes;
      for (const auto& file : offer) hashes.push_back(hash_of(contents.at(file.file)));
      conn.send_mf(MsgFlags::Send, joxlib::to_json(hashes));
      seen.push_back(conn.recv_mf());
      if (seen.back().mf != MsgFlags::Ok) continue;
      seen.push_back(conn.recv_mf());
      const std::string flags = seen.back().detail;  // "[false,true,...]": true when already stored
      size_t at = 1;
      for (size_t k = 0; k < offer.size(); ++k) {
        const bool stored = flags.compare(at, 4, "true") == 0;
        at = flags.find_first_of(",]", at) + 1;
        conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{offer[k].id, hashes[k], 1000}));
        if (stored) continue;
        const fs::path file = scratch_ / "outgoing";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << contents.at(offer[k].file);
        conn.send_file(file);
        conn.send_bytes(std::string(1, closing));
        ++contents_sent_;
      }
    }
    return seen;
  }

  // How many contents the submits have sent (a content the store holds
  // already is not asked for).
  size_t contents_sent() const { return contents_sent_; }

 private:
  e2e::ServerDir& server_;
  fs::path scratch_;
  std::string uid_;
  size_t contents_sent_ = 0;
};

// --- what the client was told ------------------------------------------------

// A point of the run at which a power cut is modelled: the length of the
// operation log when the client had the reply.
struct Cut {
  std::string label;
  uint64_t at;
};

// A submit the client made, and when it was told it was done (none: refused).
struct Submitted {
  std::string label;
  std::optional<uint64_t> told;
  int64_t change = 0;
  std::vector<Sent> files;
};

// A file the client was told was opened, and the submit that took it.
struct Opened {
  uint64_t told;
  std::string path;
  std::string op;
  std::optional<size_t> submit;  // index into the submits
};

struct Recorded {
  std::vector<Cut> cuts;
  std::vector<Submitted> submits;
  std::vector<Opened> opened;
};

// --- checking a rebuilt state ------------------------------------------------

class Tables {
 public:
  explicit Tables(const fs::path& dir) : dir_(dir) {}
  // Calls f(statement) for every row of `query` on table file `table`, the
  // values bound to ?1, ?2, ...
  template <class F, class... V>
  void each(const char* table, const char* query, F&& f, const V&... values) const {
    auto& conn = conns_[table];
    if (!conn) {
      const fs::path path = dir_ / (std::string(table) + ".db");
      if (!fs::exists(path)) return;
      conn = std::make_unique<db::Connection>(db::open_connection(path.string()));
    }
    db::Statement st(*conn, query);
    st.bind_all(values...);
    while (st.executeStep()) f(st);
  }
  std::optional<int64_t> file_id(const std::string& path) const {
    std::optional<int64_t> id;
    each("file", "select id from file where path=?1", [&](db::Statement& st) { id = db::col_i64(st, 0); }, path);
    return id;
  }
  std::string path_of(int64_t id) const {
    std::string path = "file " + std::to_string(id);
    each("file", "select path from file where id=?1", [&](db::Statement& st) { path = db::col_text(st, 0); }, id);
    return path;
  }
  std::optional<int64_t> status(int64_t change) const {
    std::optional<int64_t> status;
    each("change_status", "select status from cs where change=?1", [&](db::Statement& st) { status = db::col_i64(st, 0); },
         change);
    return status;
  }

 private:
  fs::path dir_;
  mutable std::map<std::string, std::unique_ptr<db::Connection>> conns_;
};

// What is wrong with change `s` in the state: it must be submitted and hold
// exactly the files, operations and contents the client sent.
std::vector<std::string> check_change(const fs::path& dir, const Tables& t, const Submitted& s) {
  std::vector<std::string> out;
  const std::string what = "change " + std::to_string(s.change) + " (" + s.label + ")";
  const std::optional<int64_t> status = t.status(s.change);
  if (status != 1) {
    out.push_back(what + " is not submitted" + (status ? " (still pending)" : " (gone)"));
    return out;
  }
  std::map<std::string, int64_t> versions;  // path -> version
  std::map<std::string, int64_t> ids;
  t.each(
      "file_change", "select f_id, v from change where change=?1",
      [&](db::Statement& st) {
        const std::string path = t.path_of(db::col_i64(st, 0));
        versions[path] = db::col_i64(st, 1);
        ids[path] = db::col_i64(st, 0);
      },
      s.change);
  std::vector<std::string> expected, held;
  for (const Sent& f : s.files) expected.push_back(f.path);
  for (const auto& [path, v] : versions) held.push_back(path);
  std::sort(expected.begin(), expected.end());
  if (held != expected) out.push_back(what + " holds " + joxlib::to_json(held) + " instead of " + joxlib::to_json(expected));
  for (const Sent& f : s.files) {
    if (!versions.count(f.path)) continue;
    const int64_t id = ids[f.path], v = versions[f.path];
    std::optional<std::string> op, hash;
    std::optional<int64_t> size;
    t.each("file_op", "select op from file_op where f_id=?1 and v=?2", [&](db::Statement& st) { op = db::col_text(st, 0); }, id, v);
    t.each("hash", "select hash from hash where f_id=?1 and v=?2", [&](db::Statement& st) { hash = db::col_opt_text(st, 0); }, id, v);
    t.each("file_size", "select size from size where f_id=?1 and v=?2", [&](db::Statement& st) { size = db::col_opt_i64(st, 0); }, id, v);
    const std::string name = what + " " + f.path + "#" + std::to_string(versions[f.path]);
    if (op != f.op) out.push_back(name + " has operation " + op.value_or("(none)") + " instead of " + f.op);
    if (!f.content) continue;
    if (hash != hash_of(*f.content)) {
      out.push_back(name + " names another content: " + hash.value_or("(none)").substr(0, 16) + "...");
      continue;
    }
    if (size != static_cast<int64_t>(f.content->size())) out.push_back(name + " has the wrong size");
    const fs::path stored = joxlib::get_hash_path(*hash, dir / "data");
    if (!fs::exists(stored)) {
      out.push_back(name + ": its content is missing from the store");
    } else if (read_file(stored) != *f.content) {
      out.push_back(name + ": the stored content differs from what was sent");
    }
  }
  return out;
}

// What is wrong with the state of a cut at `at`: the server does not start
// on it, an invariant is broken, a told change is missing or damaged, an
// opened file the client was told about is neither opened nor submitted, or
// a change that is submitted though the client was not told so yet is not
// whole.
std::vector<std::string> check_state(e2e::ServerDir& server, const Recorded& run, uint64_t at) {
  std::vector<std::string> out;
  try {
    server.start();  // returns once it listens: the start-up repair has run
  } catch (const std::exception& e) {
    return {std::string("the server does not start: ") + e.what()};
  }
  // Idle only once the background clean-up of the store is done (one file
  // it never removes is a broken invariant then).
  (void)e2e::await_unfinished_contents_gone(server.dir());
  server.stop();
  for (const std::string& broken : e2e::broken_invariants(server.dir())) out.push_back("invariant: " + broken);
  const Tables t(server.dir());
  for (const Submitted& s : run.submits) {
    if (!s.told) continue;
    if (*s.told <= at) {
      for (const std::string& p : check_change(server.dir(), t, s)) out.push_back("told submitted: " + p);
      continue;
    }
    if (t.status(s.change) == 1) {
      for (const std::string& p : check_change(server.dir(), t, s)) out.push_back("submitted before its reply: " + p);
    }
  }
  for (const Opened& o : run.opened) {
    if (o.told > at) continue;
    if (o.submit && run.submits[*o.submit].told && *run.submits[*o.submit].told <= at) continue;  // checked above
    bool open = false;
    if (const auto id = t.file_id(o.path)) {
      t.each(
          "edit", "select id from edit where f_id=?1",
          [&](db::Statement& st) {
            t.each(
                "edit_op", "select op from edit_op where e_id=?1",
                [&](db::Statement& op) { open = open || db::col_text(op, 0) == o.op; }, db::col_i64(st, 0));
          },
          *id);
    }
    const bool submitted = o.submit && run.submits[*o.submit].told && t.status(run.submits[*o.submit].change) == 1;
    if (!open && !submitted) out.push_back("told opened: " + o.path + " (" + o.op + ") is neither opened nor submitted");
  }
  return out;
}

// --- the recorded run --------------------------------------------------------

// A content whose stored name begins with `prefix` (a content directory
// pair "XXYY"), or whose first directory does not exist in `store` yet when
// no prefix is given; at least `size` bytes long.
std::string content_named(const std::string& tag, const std::string& prefix, const fs::path& store, size_t size = 0) {
  const std::string filler = size > tag.size() ? std::string(size - tag.size(), '.') : std::string();
  for (int i = 0; i < 4'000'000; ++i) {
    const std::string content = tag + filler + " " + std::to_string(i) + "\n";
    const std::string hash = hash_of(content);
    if (prefix.empty() ? !fs::exists(store / hash.substr(0, 2)) : hash.compare(0, 4, prefix) == 0) return content;
  }
  throw std::runtime_error("no content found for prefix " + prefix);
}

// A Submit of one file whose content stops part-way: the client has sent
// its hash and the first part of the content, and sends the rest only when
// finish() is called. The content travels from a pipe, so the library's own
// sender frames it and stops where the pipe runs dry.
class PausedUpload {
 public:
  explicit PausedUpload(joxlib::JoxStreamExt conn) : conn_(std::move(conn)) {}
  PausedUpload(const PausedUpload&) = delete;
  PausedUpload& operator=(const PausedUpload&) = delete;
  ~PausedUpload() {
    release();
    if (sender_.joinable()) sender_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }

  // Answers the offer with the hash of `content`, then sends its first
  // `first` bytes. Throws std::runtime_error when the server does not ask
  // for the content.
  void begin(const std::string& content, size_t first) {
    content_ = content;
    first_ = std::min(first, content.size());
    for (int i = 0; i < 16; ++i) {
      seen_.push_back(conn_.recv_mf());
      if (seen_.back().mf == MsgFlags::Error) throw std::runtime_error("submit refused: " + seen_.back().detail);
      if (seen_.back().mf == MsgFlags::Recv && seen_.size() >= 2 && seen_[seen_.size() - 2].mf == MsgFlags::Info) break;
    }
    const auto offer = joxlib::from_json<std::vector<joxlib::IdPath>>(seen_.back().detail);
    if (offer.size() != 1) throw std::runtime_error("one file offered expected: " + seen_.back().detail);
    const std::string hash = hash_of(content);
    conn_.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{hash}));
    seen_.push_back(conn_.recv_mf());
    if (seen_.back().mf != MsgFlags::Ok) throw std::runtime_error("hashes refused: " + seen_.back().detail);
    seen_.push_back(conn_.recv_mf());
    if (seen_.back().detail != "[false]") throw std::runtime_error("content not asked for: " + seen_.back().detail);
    conn_.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{offer[0].id, hash, 1000}));
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_end_ = ends[0];
    write_end_ = ends[1];
    sender_ = std::thread([this] {
      try {
        conn_.send(read_end_, joxlib::kMarkContent);
      } catch (const std::exception& e) {
        failure_ = e.what();
      } catch (...) {
        failure_ = "an unknown error";
      }
    });
    put(content_.substr(0, first_));
  }

  // Sends the rest of the content and the closing byte; gives every message
  // of the server from the start.
  std::vector<JoxMsg> finish() {
    put(content_.substr(first_));
    release();
    sender_.join();
    if (!failure_.empty()) throw std::runtime_error("sending the content failed: " + failure_);
    conn_.send_bytes(std::string(1, '\0'));
    for (int i = 0; i < 64; ++i) {
      try {
        seen_.push_back(conn_.recv_mf());
      } catch (const joxlib::JoxError& e) {
        if (e.detail == "failed to fill whole buffer") break;
        throw;
      }
    }
    return seen_;
  }

 private:
  void put(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(write_end_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("pipe write");
      done += static_cast<size_t>(n);
    }
  }
  // Ends the pipe: the sender sees the end of the content.
  void release() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  joxlib::JoxStreamExt conn_;
  std::string content_;
  size_t first_ = 0;
  std::vector<JoxMsg> seen_;
  int read_end_ = -1, write_end_ = -1;
  std::thread sender_;
  std::string failure_;
};

// What the client was told while the recorder ran, with the log's length at
// each reply.
class Recording {
 public:
  Recording(Client& client, fs::path log) : client_(client), log_(std::move(log)) {}

  uint64_t log_size() const {
    std::error_code ec;
    const auto n = fs::file_size(log_, ec);
    return ec ? uint64_t{0} : static_cast<uint64_t>(n);
  }
  void cut(const std::string& label) { run.cuts.push_back({label, log_size()}); }

  int64_t open(const std::string& label, CmdFlags cmd, const std::vector<std::string>& paths) {
    const int64_t p = client_.open(cmd, paths);
    const uint64_t at = log_size();
    run.cuts.push_back({label, at});
    for (const auto& path : paths) run.opened.push_back({at, path, cmd == CmdFlags::Add ? "add" : "edit", std::nullopt});
    return p;
  }

  // A submit of pending change `p`; when it ends in the change's Info, the
  // client was told it is done.
  std::vector<JoxMsg> submit(const std::string& label, int64_t p, const std::vector<Sent>& files, char closing = '\0') {
    std::map<std::string, std::string> contents;
    for (const Sent& f : files) {
      if (f.content) contents[f.path] = *f.content;
    }
    const auto msgs = client_.submit(p, contents, closing);
    replied(label, files, msgs);
    return msgs;
  }

  // Notes the reply `msgs` to a submit of `files` that has just ended.
  void replied(const std::string& label, const std::vector<Sent>& files, const std::vector<JoxMsg>& msgs) {
    const uint64_t at = log_size();
    run.cuts.push_back({label, at});
    Submitted s{label, std::nullopt, 0, files};
    if (!msgs.empty() && msgs.back().mf == MsgFlags::Recv) {
      const auto info = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
      s.told = at;
      s.change = info.change;
    }
    run.submits.push_back(s);
    for (Opened& o : run.opened) {
      for (const Sent& f : files) {
        if (o.path == f.path && !o.submit) o.submit = run.submits.size() - 1;
      }
    }
  }

  // Drops the last submit, refused: nothing to hold the server to, and its
  // files are opened still.
  void drop_refused() {
    run.submits.pop_back();
    for (Opened& o : run.opened) {
      if (o.submit == run.submits.size()) o.submit.reset();
    }
  }

  void quiet(const std::string& label) {
    std::this_thread::sleep_for(kQuiet);
    cut("quiet after " + label);
  }

  Recorded run;

 private:
  Client& client_;
  fs::path log_;
};

// --- checking the cuts -------------------------------------------------------

// Names left out of every rebuilt state: the shared-memory index of SQLite's
// WAL, which a power cut never keeps.
bool not_kept(const std::string& name) { return name.ends_with("-shm"); }

// Where the server keeps its content store in a rebuilt state: at its
// default place in the server directory. The cut is over; whether the store
// lay on another file system matters only to what the model kept.
constexpr const char* kStoreMount = "data";

// Whether the log misses nothing: replayed whole over `model`, it gives the
// directories as the server left them (`store`, when given, as the store
// mount). Gives the paths that differ.
std::vector<std::string> rebuild_differs(power::Model model, const std::string& ops, const fs::path& server_dir,
                                         const std::optional<fs::path>& store, const fs::path& scratch) {
  model.replay(ops, ops.size());
  const fs::path all = scratch / "all";
  fs::create_directories(all);
  model.materialize_all(all, not_kept);
  auto expected = power::read_tree(server_dir, kNotState, not_kept);
  if (store) {
    expected[kStoreMount] = "<dir>";
    for (const auto& [path, bytes] : power::read_tree(*store, {}, not_kept)) {
      expected[std::string(kStoreMount) + "/" + path] = bytes;
    }
  }
  const auto rebuilt = power::read_tree(all);
  std::vector<std::string> differ;
  for (const auto& [path, bytes] : expected) {
    const auto found = rebuilt.find(path);
    if (found == rebuilt.end() || found->second != bytes) differ.push_back(path);
  }
  for (const auto& [path, bytes] : rebuilt) {
    if (!expected.count(path)) differ.push_back(path);
  }
  fs::remove_all(all);
  return differ;
}

struct Figures {
  size_t states = 0;
  size_t failed = 0;
};

// Rebuilds the states of every cut of `run` from `model` and the log `ops`:
// each cut durable-only, and seeded write-back states, about `wanted` in all
// (at least two a cut). A server checks each (check_state); every state with
// a problem is a test failure.
Figures check_cuts(power::Model& model, const std::string& ops, const Recorded& run, size_t wanted) {
  std::vector<std::unique_ptr<e2e::ServerDir>> workers;
  for (size_t w = 0; w < kWorkers; ++w) workers.push_back(std::make_unique<e2e::ServerDir>());
  const size_t per_cut = std::max<size_t>(2, wanted / run.cuts.size());
  const auto started = std::chrono::steady_clock::now();
  Figures figures;
  struct Job {
    std::string name;
    uint64_t at;
    std::vector<std::string> problems;
  };
  std::vector<Job> jobs;
  const auto run_jobs = [&] {
    std::vector<std::thread> threads;
    for (size_t j = 0; j < jobs.size(); ++j) {
      threads.emplace_back([&, j] { jobs[j].problems = check_state(*workers[j], run, jobs[j].at); });
    }
    for (auto& t : threads) t.join();
    for (const Job& job : jobs) {
      ++figures.states;
      if (job.problems.empty()) continue;
      ++figures.failed;
      std::string text;
      for (const std::string& p : job.problems) text += "\n  " + p;
      ADD_FAILURE() << "cut " << job.name << ":" << text;
    }
    jobs.clear();
  };
  for (size_t c = 0; c < run.cuts.size(); ++c) {
    try {
      model.replay(ops, run.cuts[c].at);
    } catch (const std::exception& e) {
      ADD_FAILURE() << run.cuts[c].label << ": " << e.what();
      return figures;
    }
    for (size_t k = 0; k < per_cut; ++k) {
      const std::optional<uint64_t> seed = k == 0 ? std::nullopt : std::optional<uint64_t>(c * 1000 + k);
      e2e::ServerDir& worker = *workers[jobs.size()];
      for (const auto& entry : fs::directory_iterator(worker.dir())) {
        const std::string name = entry.path().filename().string();
        if (name != "joxs" && name != "joxs.cfg") fs::remove_all(entry.path());
      }
      model.materialize(worker.dir(), seed, not_kept);
      jobs.push_back({"after " + run.cuts[c].label + " (" +
                          (seed ? "write-back, seed " + std::to_string(*seed) : std::string("durable only")) + ")",
                      run.cuts[c].at, {}});
      if (jobs.size() == workers.size()) run_jobs();
    }
  }
  run_jobs();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "power-loss states: " << figures.states << " from " << run.cuts.size() << " cuts, " << figures.failed
            << " failing, " << seconds << " s\n";
  return figures;
}

// --- the fixtures ------------------------------------------------------------

class PowerLoss : public ::testing::Test {
 protected:
  // With `store`, the server keeps its content store there, outside its
  // directory, and the recorder takes it for a file system of its own.
  explicit PowerLoss(std::optional<fs::path> store = std::nullopt)
      : store_(std::move(store)),
        server_(store_ ? "hash_data_root = " + store_->string() + "\n" : std::string()) {
    scratch_ = server_.dir().parent_path() / (server_.dir().filename().string() + "-client");
    fs::create_directories(scratch_);
    server_.create_admin(kUser, "secret1");
    e2e::Seed seed(server_.dir());
    seed.workspace(kWs, "/client/ws/", "//proj/ --> proj/\n", kUser);
    seed.host(kUser, kHost, kWs);
  }
  ~PowerLoss() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    if (store_) fs::remove_all(*store_, ec);
  }

  // Starts the server with the recorder preloaded and `env` set.
  void start_recorded(const fs::path& log, e2e::ServerDir::Env env = {}) {
    env[powerlog::kLogVar] = log.string();
    env[powerlog::kRootVar] = fs::canonical(server_.dir()).string();
    if (store_) env[powerlog::kTreesVar] = std::string(kStoreMount) + "=" + fs::canonical(*store_).string();
    server_.start_preloaded(JOXS_POWER_REC, std::move(env));
  }

  // Stops the recorded server between two recorded calls (see the
  // recorder), so that its log holds every change its directory does.
  void stop_recorded() { server_.stop(SIGTERM); }

  // The starting state of the model: the stopped server's directory, and
  // the store as its mount when it lies outside.
  power::Model starting_model() const {
    std::vector<power::Model::Mount> mounts;
    if (store_) mounts.push_back({kStoreMount, *store_});
    return power::Model::from_directory(server_.dir(), kNotState, mounts);
  }

  // The store's directory as the server sees it.
  fs::path store_dir() const { return store_ ? *store_ : server_.dir() / "data"; }

  // Checks the log rebuilds the directories, then every cut's states.
  Figures check_recorded(power::Model& model, const fs::path& log, const Recorded& run, size_t wanted) {
    const std::string ops = read_file(log);
    EXPECT_FALSE(ops.empty()) << "the recorder wrote nothing: is it preloaded?";
    if (ops.empty()) return {};
    const auto differ = rebuild_differs(model, ops, server_.dir(), store_, scratch_);
    EXPECT_EQ(differ, std::vector<std::string>{}) << "the operation log does not rebuild these";
    if (!differ.empty()) return {};
    return check_cuts(model, ops, run, wanted);
  }

  std::optional<fs::path> store_;
  e2e::ServerDir server_;
  fs::path scratch_;
};

// A sibling temporary directory for a content store outside the server's.
fs::path fresh_store() {
  static std::mt19937_64 rng(std::random_device{}());
  const fs::path dir = fs::temp_directory_path() / ("joxs-power-store-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

// The content store on a file system of its own: a syncfs of the arc tree's
// file system makes nothing of the store durable, nor the other way round.
class PowerLossTwoFileSystems : public PowerLoss {
 protected:
  PowerLossTwoFileSystems() : PowerLoss(fresh_store()) {}

  // Before the recording: the file s.txt and `more` stored, each holding
  // `shared`, then a stopped server.
  void store_shared(Client& client, const std::string& shared, const std::vector<std::string>& more = {}) {
    server_.start();
    client.login();
    std::vector<std::string> paths{"//proj/s.txt"};
    paths.insert(paths.end(), more.begin(), more.end());
    std::map<std::string, std::string> contents;
    for (const std::string& path : paths) contents[path] = shared;
    const int64_t p = client.open(CmdFlags::Add, paths);
    const auto msgs = client.submit(p, contents);
    ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
    ASSERT_TRUE(fs::exists(joxlib::get_hash_path(hash_of(shared), store_dir())));
    ASSERT_FALSE(fs::exists(server_.dir() / kStoreMount)) << "the store must lie outside the server directory";
    server_.stop();
  }
};

// --- the scenarios -----------------------------------------------------------

TEST_F(PowerLoss, EveryToldChangeSurvivesACutAfterEachReply) {
  if (::access(JOXS_POWER_REC, R_OK) != 0) GTEST_SKIP() << "the recorder library is missing: " << JOXS_POWER_REC;
  Client client(server_, scratch_);

  // Before the recording: three stored files, then a stopped server whose
  // directory is the durable starting state.
  server_.start();
  client.login();
  {
    const int64_t p = client.open(CmdFlags::Add, {"//proj/e.txt", "//proj/f.txt", "//proj/g.txt"});
    const auto msgs = client.submit(p, {{"//proj/e.txt", "e one\n"}, {"//proj/f.txt", "f one\n"}, {"//proj/g.txt", "g one\n"}});
    ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  }
  server_.stop();
  power::Model model = starting_model();

  const fs::path log = scratch_ / "ops.log";
  ASSERT_NO_THROW(start_recorded(log));
  Recording rec(client, log);

  client.login();
  rec.cut("login");

  // An Edit and its Submit.
  int64_t p = rec.open("edit of e.txt", CmdFlags::Edit, {"//proj/e.txt"});
  auto msgs = rec.submit("submit of the edit of e.txt", p, {{"//proj/e.txt", "edit", "e two\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("the edit");

  // An Add into a new folder and its Submit.
  p = rec.open("add of new/n.txt", CmdFlags::Add, {"//proj/new/n.txt"});
  msgs = rec.submit("submit of the add of new/n.txt", p, {{"//proj/new/n.txt", "add", "n one\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("the add");

  // Three files in one submit.
  p = rec.open("edit of e.txt, f.txt, g.txt", CmdFlags::Edit, {"//proj/e.txt", "//proj/f.txt", "//proj/g.txt"});
  msgs = rec.submit("submit of three files", p,
                    {{"//proj/e.txt", "edit", "e three\n"}, {"//proj/f.txt", "edit", "f two\n"}, {"//proj/g.txt", "edit", "g two\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("three files");

  // A batch large enough to be synced with the whole file system.
  std::vector<std::string> batch_paths;
  std::vector<Sent> batch;
  for (int i = 0; i < 10; ++i) {
    batch_paths.push_back("//proj/batch/b" + std::to_string(i) + ".txt");
    batch.push_back({batch_paths.back(), "add", "batch content " + std::to_string(i) + "\n"});
  }
  p = rec.open("add of ten files", CmdFlags::Add, batch_paths);
  msgs = rec.submit("submit of ten files", p, batch);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("ten files");

  // An upload refused after it made its content's directories, then a
  // content under the same directories.
  const std::string refused = content_named("refused", "", store_dir());
  const std::string kept = content_named("kept", hash_of(refused).substr(0, 4), store_dir());
  p = rec.open("add of x.txt", CmdFlags::Add, {"//proj/x.txt"});
  msgs = rec.submit("refused submit of x.txt", p, {{"//proj/x.txt", "add", refused}}, '\1');
  ASSERT_EQ(msgs.back().mf, MsgFlags::Error);
  ASSERT_EQ(msgs.back().detail, "file is changing during submit.");
  ASSERT_TRUE(fs::is_directory(joxlib::get_hash_path(hash_of(refused), store_dir()).parent_path()));
  rec.drop_refused();
  rec.quiet("the refused upload");
  msgs = rec.submit("submit of x.txt", p, {{"//proj/x.txt", "add", kept}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("x.txt");

  // One more write after the quiet, as the next client's would be.
  rec.open("edit of f.txt", CmdFlags::Edit, {"//proj/f.txt"});
  stop_recorded();

  check_recorded(model, log, rec.run, kStates);
}

// The states of each of the scenarios below: fewer cuts, fewer states.
constexpr size_t kScenarioStates = 60;

// An upload makes its content's store directories as the content starts to
// arrive; while it is paused mid-content another submit, told done, settles
// its markers with one syncfs of the arc tree's file system, which syncs
// nothing of the store. Once the upload completes and its version commits,
// the content must be reachable after any cut.
TEST_F(PowerLossTwoFileSystems, ContentFoldersMadeBeforeAnotherSubmitsSyncfsSurvive) {
  if (::access(JOXS_POWER_REC, R_OK) != 0) GTEST_SKIP() << "the recorder library is missing: " << JOXS_POWER_REC;
  Client client(server_, scratch_);
  // The other submit's files all hold a content stored before: it sends
  // none, and syncs nothing in the store.
  const std::string shared = "shared content\n";
  ASSERT_NO_FATAL_FAILURE(store_shared(client, shared));
  power::Model model = starting_model();

  const fs::path log = scratch_ / "ops.log";
  ASSERT_NO_THROW(start_recorded(log));
  Recording rec(client, log);
  client.login();
  rec.cut("login");

  const int64_t pa = rec.open("add of a/big.bin", CmdFlags::Add, {"//proj/a/big.bin"});
  std::vector<std::string> many_paths;
  std::vector<Sent> many;
  for (int i = 0; i < 9; ++i) {
    many_paths.push_back("//proj/m/m" + std::to_string(i) + ".txt");
    many.push_back({many_paths.back(), "add", shared});
  }
  const int64_t pb = rec.open("add of nine files in new folders", CmdFlags::Add, many_paths);

  // More than one chunk of the sender, so the pause falls inside the content.
  const std::string big = content_named("big", "", store_dir(), 96 * 1024);
  const fs::path stored = joxlib::get_hash_path(hash_of(big), store_dir());
  fs::path saving = stored;
  saving.replace_extension("saving");
  PausedUpload upload(client.begin_submit(pa));
  ASSERT_NO_THROW(upload.begin(big, 64 * 1024));
  // The receiving name exists once the content's directories are made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(saving) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(saving)) << "the upload did not start receiving " << saving;

  const size_t sent_before = client.contents_sent();
  auto msgs = rec.submit("submit of nine files in new folders", pb, many);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  ASSERT_EQ(client.contents_sent(), sent_before) << "the nine files' content was stored before: none travels";
  ASSERT_FALSE(fs::exists(stored)) << "the upload completed before the other submit";

  msgs = upload.finish();
  rec.replied("submit of a/big.bin, finished after the other", {{"//proj/a/big.bin", "add", big}}, msgs);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  ASSERT_TRUE(fs::exists(stored));
  rec.quiet("the paused upload");

  rec.open("edit of s.txt", CmdFlags::Edit, {"//proj/s.txt"});
  stop_recorded();

  check_recorded(model, log, rec.run, kScenarioStates);
}

// A content renamed into the store whose upload then fails before it made
// the content's entries durable; another submit of the same content finds it
// stored, skips it, and is told done: no cut after that reply may lose it.
TEST_F(PowerLossTwoFileSystems, AStoredContentAnotherSubmitSkipsSurvives) {
#ifndef JOXS_FAULT_POINTS
  GTEST_SKIP() << "fault points are not compiled into this build";
#endif
  if (::access(JOXS_POWER_REC, R_OK) != 0) GTEST_SKIP() << "the recorder library is missing: " << JOXS_POWER_REC;
  Client client(server_, scratch_);
  ASSERT_NO_FATAL_FAILURE(store_shared(client, "shared content\n"));
  power::Model model = starting_model();

  const fs::path log = scratch_ / "ops.log";
  const fs::path fired = scratch_ / "fault.fired";
  ASSERT_NO_THROW(start_recorded(log, {{"JOXS_FAULT", "content-renamed:1:fail"}, {"JOXS_FAULT_FIRED", fired.string()}}));
  Recording rec(client, log);
  client.login();
  rec.cut("login");

  const std::string content = content_named("renamed", "", store_dir());
  const fs::path stored = joxlib::get_hash_path(hash_of(content), store_dir());
  const int64_t pa = rec.open("add of c/a.txt", CmdFlags::Add, {"//proj/c/a.txt"});
  auto msgs = rec.submit("submit of c/a.txt failing after the rename", pa, {{"//proj/c/a.txt", "add", content}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Error) << msgs.back().detail;
  ASSERT_EQ(read_file(fired), "fault point content-renamed fired\n");
  ASSERT_TRUE(fs::exists(stored)) << "the failed upload left no content in place";
  rec.drop_refused();

  const int64_t pb = rec.open("add of d/b.txt", CmdFlags::Add, {"//proj/d/b.txt"});
  const size_t sent_before = client.contents_sent();
  msgs = rec.submit("submit of d/b.txt skipping the stored content", pb, {{"//proj/d/b.txt", "add", content}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  ASSERT_EQ(client.contents_sent(), sent_before) << "the content was stored: it must not travel again";
  rec.quiet("the skipping submit");

  rec.open("edit of s.txt", CmdFlags::Edit, {"//proj/s.txt"});
  stop_recorded();

  check_recorded(model, log, rec.run, kScenarioStates);
}

// The mirror of the first: a submit has made its markers' folders and not
// yet settled them when an upload of nine contents in new store folders
// settles with one syncfs of the store's file system, which syncs nothing of
// the arc tree. The recorder holds the submit at the close of its marker
// until the upload was told done. Once the submit is told done and its
// writing has ended, its marker must be there after any cut.
TEST_F(PowerLossTwoFileSystems, MarkersMadeBeforeAStoreSyncfsSurvive) {
  if (::access(JOXS_POWER_REC, R_OK) != 0) GTEST_SKIP() << "the recorder library is missing: " << JOXS_POWER_REC;
  Client client(server_, scratch_);
  const std::string shared = "shared content\n";
  // The upload edits files whose markers exist: it makes none and settles
  // nothing in the arc tree.
  std::vector<std::string> edited;
  for (int i = 0; i < 9; ++i) edited.push_back("//proj/e" + std::to_string(i) + ".txt");
  ASSERT_NO_FATAL_FAILURE(store_shared(client, shared, edited));
  power::Model model = starting_model();

  const fs::path log = scratch_ / "ops.log";
  const fs::path held = log.string() + ".held", go = log.string() + ".go";
  ASSERT_NO_THROW(start_recorded(log, {{powerlog::kHoldVar, "root/proj/q/q.txt/v"}}));
  Recording rec(client, log);
  client.login();
  rec.cut("login");

  // The held submit's one file holds a content stored before: it syncs
  // nothing in the store.
  const int64_t pb = rec.open("add of q/q.txt", CmdFlags::Add, {"//proj/q/q.txt"});
  const int64_t pa = rec.open("edit of nine files", CmdFlags::Edit, edited);

  // Nine contents, each in a store folder of its own that does not exist yet.
  std::vector<Sent> nine;
  std::set<std::string> firsts;
  for (int i = 0; nine.size() < edited.size() && i < 1000; ++i) {
    const std::string content = content_named("edit " + std::to_string(i), "", store_dir());
    if (!firsts.insert(hash_of(content).substr(0, 2)).second) continue;
    nine.push_back({edited[nine.size()], "edit", content});
  }
  ASSERT_EQ(nine.size(), edited.size());

  Client other = client;  // the held submit's own client, on its own thread
  std::vector<JoxMsg> held_msgs;
  std::thread held_submit([&] {
    try {
      held_msgs = other.submit(pb, {{"//proj/q/q.txt", shared}});
    } catch (const std::exception& e) {
      held_msgs = {JoxMsg{MsgFlags::Error, std::string("client: ") + e.what()}};
    }
  });
  // Lets the held submit go and waits for it, whatever happens below.
  struct Release {
    const fs::path& go;
    std::thread& thread;
    ~Release() {
      std::ofstream(go).put('\n');
      if (thread.joinable()) thread.join();
    }
  } release{go, held_submit};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(held)) << "the submit of q/q.txt was not held at its marker";

  const size_t sent_before = client.contents_sent();
  auto msgs = rec.submit("submit of nine contents while the other is held", pa, nine);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  ASSERT_EQ(client.contents_sent(), sent_before + nine.size());

  std::ofstream(go).put('\n');
  held_submit.join();
  rec.replied("submit of q/q.txt, let go after the other", {{"//proj/q/q.txt", "add", shared}}, held_msgs);
  ASSERT_FALSE(held_msgs.empty());
  ASSERT_EQ(held_msgs.back().mf, MsgFlags::Recv) << held_msgs.back().detail;
  // The checkpoint makes the end of the held submit's writing durable.
  rec.quiet("the held submit");

  const int64_t ps = rec.open("edit of s.txt", CmdFlags::Edit, {"//proj/s.txt"});
  msgs = rec.submit("submit of s.txt", ps, {{"//proj/s.txt", "edit", "s two\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  rec.quiet("s.txt");
  stop_recorded();

  check_recorded(model, log, rec.run, kScenarioStates);
}

}  // namespace
