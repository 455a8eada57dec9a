// Power loss: a server runs with the recorder preloaded while a client opens
// and submits files; afterwards the states a power cut would have left at
// points after each reply are rebuilt from a copy taken before and the
// operation log (durable-only, and seeded write-back states), a server is
// started on each, and every change the client was told was submitted must
// be there byte for byte, with the table invariants holding.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

  // Submits the pending change, sending `contents` by arc path, each closed
  // by `closing` (a byte other than 0 says the file changed while read).
  // Gives every message of the server.
  std::vector<JoxMsg> submit(int64_t pending, const std::map<std::string, std::string>& contents, char closing = '\0') {
    joxlib::SubmitHeader h;
    h.user = kUser;
    h.host = kHost;
    h.uid = uid_;
    h.workspace = kWs;
    h.pending = pending;
    joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Submit, joxlib::to_json(h));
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
      }
    }
    return seen;
  }

 private:
  e2e::ServerDir& server_;
  fs::path scratch_;
  std::string uid_;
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
// no prefix is given.
std::string content_named(const std::string& tag, const std::string& prefix, const fs::path& store) {
  for (int i = 0; i < 4'000'000; ++i) {
    const std::string content = tag + " " + std::to_string(i) + "\n";
    const std::string hash = hash_of(content);
    if (prefix.empty() ? !fs::exists(store / hash.substr(0, 2)) : hash.compare(0, 4, prefix) == 0) return content;
  }
  throw std::runtime_error("no content found for prefix " + prefix);
}

class PowerLoss : public ::testing::Test {
 protected:
  PowerLoss() {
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
  }

  // Starts the server with the recorder preloaded.
  void start_recorded(const fs::path& log) {
    const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("LD_PRELOAD", JOXS_POWER_REC, 1);
    ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    ::setenv(powerlog::kLogVar, log.c_str(), 1);
    ::setenv(powerlog::kRootVar, fs::canonical(server_.dir()).c_str(), 1);
    try {
      server_.start();
    } catch (...) {
      ::unsetenv("LD_PRELOAD");
      throw;
    }
    ::unsetenv("LD_PRELOAD");
    ::unsetenv(powerlog::kLogVar);
    ::unsetenv(powerlog::kRootVar);
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }

  e2e::ServerDir server_;
  fs::path scratch_;
};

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
  power::Model model = power::Model::from_directory(server_.dir(), kNotState);

  const fs::path log = scratch_ / "ops.log";
  ASSERT_NO_THROW(start_recorded(log));
  const auto log_size = [&] {
    std::error_code ec;
    const auto n = fs::file_size(log, ec);
    return ec ? uint64_t{0} : static_cast<uint64_t>(n);
  };
  Recorded run;
  const auto cut = [&](const std::string& label) { run.cuts.push_back({label, log_size()}); };
  const auto open = [&](const std::string& label, CmdFlags cmd, const std::vector<std::string>& paths) {
    const int64_t p = client.open(cmd, paths);
    const uint64_t at = log_size();
    run.cuts.push_back({label, at});
    for (const auto& path : paths) run.opened.push_back({at, path, cmd == CmdFlags::Add ? "add" : "edit", std::nullopt});
    return p;
  };
  // A submit of pending change `p`; when `ok`, the client is told it is done.
  const auto submit = [&](const std::string& label, int64_t p, const std::vector<Sent>& files, char closing = '\0') {
    std::map<std::string, std::string> contents;
    for (const Sent& f : files) {
      if (f.content) contents[f.path] = *f.content;
    }
    const auto msgs = client.submit(p, contents, closing);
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
    return msgs;
  };
  const auto quiet = [&](const std::string& label) {
    std::this_thread::sleep_for(kQuiet);
    cut("quiet after " + label);
  };

  client.login();
  cut("login");

  // An Edit and its Submit.
  int64_t p = open("edit of e.txt", CmdFlags::Edit, {"//proj/e.txt"});
  auto msgs = submit("submit of the edit of e.txt", p, {{"//proj/e.txt", "edit", "e two\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  quiet("the edit");

  // An Add into a new folder and its Submit.
  p = open("add of new/n.txt", CmdFlags::Add, {"//proj/new/n.txt"});
  msgs = submit("submit of the add of new/n.txt", p, {{"//proj/new/n.txt", "add", "n one\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  quiet("the add");

  // Three files in one submit.
  p = open("edit of e.txt, f.txt, g.txt", CmdFlags::Edit, {"//proj/e.txt", "//proj/f.txt", "//proj/g.txt"});
  msgs = submit("submit of three files", p,
                {{"//proj/e.txt", "edit", "e three\n"}, {"//proj/f.txt", "edit", "f two\n"}, {"//proj/g.txt", "edit", "g two\n"}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  quiet("three files");

  // A batch large enough to be synced with the whole file system.
  std::vector<std::string> batch_paths;
  std::vector<Sent> batch;
  for (int i = 0; i < 10; ++i) {
    batch_paths.push_back("//proj/batch/b" + std::to_string(i) + ".txt");
    batch.push_back({batch_paths.back(), "add", "batch content " + std::to_string(i) + "\n"});
  }
  p = open("add of ten files", CmdFlags::Add, batch_paths);
  msgs = submit("submit of ten files", p, batch);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  quiet("ten files");

  // An upload refused after it made its content's directories, then a
  // content under the same directories.
  const std::string refused = content_named("refused", "", server_.dir() / "data");
  const std::string kept = content_named("kept", hash_of(refused).substr(0, 4), server_.dir() / "data");
  p = open("add of x.txt", CmdFlags::Add, {"//proj/x.txt"});
  msgs = submit("refused submit of x.txt", p, {{"//proj/x.txt", "add", refused}}, '\1');
  ASSERT_EQ(msgs.back().mf, MsgFlags::Error);
  ASSERT_EQ(msgs.back().detail, "file is changing during submit.");
  ASSERT_TRUE(fs::is_directory(joxlib::get_hash_path(hash_of(refused), server_.dir() / "data").parent_path()));
  run.submits.pop_back();  // refused: nothing to hold the server to
  for (Opened& o : run.opened) {
    if (o.submit == run.submits.size()) o.submit.reset();
  }
  quiet("the refused upload");
  msgs = submit("submit of x.txt", p, {{"//proj/x.txt", "add", kept}});
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  quiet("x.txt");

  // One more write after the quiet, as the next client's would be.
  open("edit of f.txt", CmdFlags::Edit, {"//proj/f.txt"});
  server_.stop();

  const std::string ops = read_file(log);
  ASSERT_FALSE(ops.empty()) << "the recorder wrote nothing: is it preloaded?";
  const auto drop = [](const std::string& name) { return name.ends_with("-shm"); };
  {
    // The log misses nothing: replayed whole, it gives the directory as the
    // server left it.
    power::Model whole = model;
    whole.replay(ops, ops.size());
    const fs::path all = scratch_ / "all";
    fs::create_directories(all);
    whole.materialize_all(all, drop);
    const auto expected = power::read_tree(server_.dir(), kNotState, drop);
    const auto rebuilt = power::read_tree(all);
    std::vector<std::string> differ;
    for (const auto& [path, bytes] : expected) {
      const auto found = rebuilt.find(path);
      if (found == rebuilt.end() || found->second != bytes) differ.push_back(path);
    }
    for (const auto& [path, bytes] : rebuilt) {
      if (!expected.count(path)) differ.push_back(path);
    }
    ASSERT_EQ(differ, std::vector<std::string>{}) << "the operation log does not rebuild these";
    fs::remove_all(all);
  }

  // The states: each cut durable-only, and seeded write-back states.
  std::vector<std::unique_ptr<e2e::ServerDir>> workers;
  for (size_t w = 0; w < kWorkers; ++w) workers.push_back(std::make_unique<e2e::ServerDir>());
  const size_t per_cut = std::max<size_t>(2, kStates / run.cuts.size());
  const auto started = std::chrono::steady_clock::now();
  size_t states = 0, failed = 0;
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
      ++states;
      if (job.problems.empty()) continue;
      ++failed;
      std::string text;
      for (const std::string& p : job.problems) text += "\n  " + p;
      ADD_FAILURE() << "cut " << job.name << ":" << text;
    }
    jobs.clear();
  };
  for (size_t c = 0; c < run.cuts.size(); ++c) {
    ASSERT_NO_THROW(model.replay(ops, run.cuts[c].at)) << run.cuts[c].label;
    for (size_t k = 0; k < per_cut; ++k) {
      const std::optional<uint64_t> seed = k == 0 ? std::nullopt : std::optional<uint64_t>(c * 1000 + k);
      e2e::ServerDir& worker = *workers[jobs.size()];
      for (const auto& entry : fs::directory_iterator(worker.dir())) {
        const std::string name = entry.path().filename().string();
        if (name != "joxs" && name != "joxs.cfg") fs::remove_all(entry.path());
      }
      model.materialize(worker.dir(), seed, drop);
      jobs.push_back({"after " + run.cuts[c].label + " (" +
                          (seed ? "write-back, seed " + std::to_string(*seed) : std::string("durable only")) + ")",
                      run.cuts[c].at, {}});
      if (jobs.size() == workers.size()) run_jobs();
    }
  }
  run_jobs();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "power-loss states: " << states << " from " << run.cuts.size() << " cuts, " << failed << " failing, "
            << seconds << " s\n";
}

}  // namespace
