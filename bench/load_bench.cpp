// The load driver: drives real joxs binaries over loopback TCP and prints one
// table of what a client waits for and what the server spends.
//
//   load_bench [flags] JOXS [JOXS]
//
// With two binaries the first is the baseline ("old") and the second the one
// measured against it ("new"); their runs alternate rep by rep, so a slow
// moment of the machine falls on both alike. Every row of every rep starts a
// fresh server directory (the end-to-end fixture: a copy of the binary, a
// joxs.cfg with a free loopback port, the first account written into the
// tables), so neither its tables nor its peak memory carry over.
//
// Rows (sizes are flags, see usage()):
//   f1     one client, one-file changes in a row: Edit, then Submit with the
//          upload of the new content, of files seeded by a first submit
//   f      many clients at once, each its own account, workspace and files
//   d      one change of many files: one Edit of all of them, one Submit
//   info   Info requests one after another, and from several clients at once
//   first  a first submit of many small files, and their sync to a fresh
//          workspace
//   big    one large file submitted, and its sync to a fresh workspace
//   add    one Add of many new paths, at two sizes, and the longest wait of
//          another user's ChangeListQuery sent again and again meanwhile
//   start  the start of a server, from the exec of its binary to the reply of
//          a first login: with only the first account, with a content store
//          of many contents, with a repository of many versions; each case
//          also against the empty one
//
// Per row: the median over the reps and their spread (min..max), the server's
// CPU time (utime + stime of /proc/<pid>/stat, in clock ticks) per operation,
// its peak resident memory (VmHWM, reset through clear_refs before the timed
// part) and, for f1, the fsync-like calls per change, counted on a separate
// short run with strace attached to the server.
//
// Contents are made once per driver run, on a memory file system when there
// is one, with their file hashes computed before any timing starts: what is
// timed is the dialogue with the server.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "e2e/fixture.hpp"
#include "e2e/invariants.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/header/info.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/header/sync.hpp"
#include "joxlib/header/sync_plan.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/header/workspace.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace fs = std::filesystem;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::JoxStreamExt;
using joxlib::MsgFlags;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAdmin = "bench";
constexpr const char* kPassword = "bench-secret1";
// A server that stops answering fails the run instead of hanging it.
constexpr int kReplyTimeoutS = 300;

struct Options {
  int reps = 3;
  std::vector<std::string> rows = {"f1", "f", "d", "info", "first", "big", "add", "start"};
  int files = 10;               // files seeded per client of f1 and f
  int change_bytes = 4096;      // content of one edited file
  int f1_changes = 200;
  int clients = 16;
  int client_changes = 50;
  int d_files = 100;
  int d_changes = 3;            // changes of the d row per rep
  int info_requests = 1000;     // per rep, sequential and spread over the clients
  int info_clients = 8;
  int first_files = 1000;
  int first_kib = 10;
  int big_mib = 100;
  int add_small = 5000;         // new paths of the smaller Add
  int add_large = 20000;        // new paths of the larger Add
  int strace_changes = 20;
  int start_contents = 200000;  // contents in the store of the start row's second case
  int start_versions = 1000000; // versions of the start row's repository
  int start_runs = 5;           // starts of each case per rep, of which the rep takes the median
  std::vector<fs::path> binaries;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- the server process, seen from /proc -----------------------------------------

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of every thread the process has had, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The fields after the command name, which may hold blanks: state is the
  // third field, utime the 14th, stime the 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) throw std::runtime_error("unreadable /proc stat of the server");
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:  value kB" line of /proc/<pid>/status, in KiB; -1 when absent.
int64_t status_kib(pid_t pid, const std::string& name) {
  std::istringstream in(read_text(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// Starts the peak resident memory anew from the current one, so a phase's
// peak is its own. Needs a kernel that knows "5" (Linux 4.0 and later).
void reset_peak(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
}

// --- contents ---------------------------------------------------------------------

// A content on the client's disk, ready to send, with its file hash.
struct Content {
  std::string arc;
  fs::path source;
  std::string hash;
};

// Deterministic bytes that differ for every (seed, index): no two contents of
// a run share a file hash, so every one of them travels.
std::string make_bytes(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

std::string file_hash(std::string_view bytes) {
  return joxlib::digest_text(bytes) + fmt::format("{:x}", bytes.size());
}

// The contents of every row, written once under one directory.
class Corpus {
 public:
  explicit Corpus(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_); }

  // The content of `arc` made from `seed`, `size` bytes.
  Content make(const std::string& arc, size_t size, uint64_t seed) {
    const fs::path source = dir_ / fmt::format("{}.bin", count_++);
    const std::string bytes = make_bytes(size, seed);
    std::ofstream(source, std::ios::binary) << bytes;
    return Content{arc, source, file_hash(bytes)};
  }

 private:
  fs::path dir_;
  uint64_t count_ = 0;
};

// --- the client side of the protocol ----------------------------------------------

// The server's skip flags: the compact JSON array of booleans it encodes
// ("[true,false]").
std::vector<bool> parse_flags(const std::string& text) {
  std::vector<bool> out;
  std::istringstream items(text.size() >= 2 ? text.substr(1, text.size() - 2) : "");
  for (std::string item; std::getline(items, item, ',');) out.push_back(item == "true");
  return out;
}

std::string describe(const std::vector<JoxMsg>& msgs) {
  std::string out;
  for (const JoxMsg& m : msgs) out += fmt::format(" [{} {}]", joxlib::msg_flags_name(m.mf), m.detail);
  return out.empty() ? " no reply" : out;
}

// One client: an account's session, working in one workspace. Every request
// opens its own connection, as the protocol has it.
class Client {
 public:
  Client(e2e::ServerDir& server, std::string user, std::string uid, std::string workspace)
      : server_(server), user_(std::move(user)), uid_(std::move(uid)), workspace_(std::move(workspace)) {}

  template <class Header>
  Header head() const {
    Header h{};
    h.user = user_;
    h.host = "testhost";  // the client host the fixture logs in from
    h.uid = uid_;
    return h;
  }

  // Makes the client's workspace: its files under //bench/<name>/, its root
  // the local directory `root`.
  void make_workspace(const std::string& arc_dir, const fs::path& root) {
    auto h = head<joxlib::WorkspaceHeader>();
    h.name = workspace_;
    h.root = root.string() + "/";
    h.mapping = arc_dir + " --> " + workspace_ + "/\n";
    h.desc = "load";
    expect_one(CmdFlags::WorkspaceAdd, joxlib::to_json(h), MsgFlags::Ok);
  }

  // Adds an account in the group "admin" (the caller must be an administrator).
  void add_account(const std::string& name) {
    auto h = head<joxlib::UserHeader>();
    h.username = name;
    h.fullname = name;
    h.passwd = kPassword;
    h.groups = "admin";
    expect_one(CmdFlags::UserAdd, joxlib::to_json(h), MsgFlags::Ok);
  }

  // Opens the files for add in a new pending change; gives the change.
  int64_t add(const std::vector<std::string>& arcs) {
    auto h = head<joxlib::AddHeader>();
    h.workspace = workspace_;
    h.pending = -1;
    h.arc_file_list = arcs;
    return joxlib::from_json<joxlib::AddInfo>(expect_one(CmdFlags::Add, joxlib::to_json(h), MsgFlags::Ok)).pending;
  }

  // Opens the files for edit in a new pending change; gives the change.
  int64_t edit(const std::vector<std::string>& arcs) {
    auto h = head<joxlib::EditHeader>();
    h.workspace = workspace_;
    h.pending = -1;
    h.path_list = arcs;
    return joxlib::from_json<joxlib::EditInfo>(expect_one(CmdFlags::Edit, joxlib::to_json(h), MsgFlags::Recv))
        .pending;
  }

  // Submits the pending change, uploading each offered file's content from
  // `contents` (keyed by arc path); gives the submitted change.
  int64_t submit(int64_t pending, const std::map<std::string, const Content*>& contents) {
    auto h = head<joxlib::SubmitHeader>();
    h.workspace = workspace_;
    h.pending = pending;
    h.desc = "load";
    JoxStreamExt conn = connect(CmdFlags::Submit, joxlib::to_json(h));
    std::vector<JoxMsg> seen;
    bool offered = false;
    for (const JoxMsg& msg : Reader(conn, seen)) {
      if (msg.mf != MsgFlags::Recv) continue;
      if (offered) return joxlib::from_json<joxlib::submit::InfoHeader>(msg.detail).change;
      offered = true;
      upload(conn, joxlib::from_json<std::vector<joxlib::IdPath>>(msg.detail), contents, seen);
    }
    throw std::runtime_error("submit failed:" + describe(seen));
  }

  // Syncs the files below `arc_dir` into the workspace's root `root`;
  // gives the number of files written.
  size_t sync(const std::string& arc_dir, const fs::path& root) {
    auto h = head<joxlib::SyncHeader>();
    h.workspace = workspace_;
    h.path_list = {arc_dir};
    JoxStreamExt conn = connect(CmdFlags::Sync, joxlib::to_json(h));
    std::vector<JoxMsg> seen;
    std::optional<std::vector<joxlib::SyncFile>> plan;
    for (const JoxMsg& msg : Reader(conn, seen)) {
      if (msg.mf == MsgFlags::Recv) {
        plan = joxlib::sync_plan_from_text(msg.detail);
        break;
      }
    }
    if (!plan) throw std::runtime_error("sync sent no plan:" + describe(seen));
    // Nothing on the client changed: every file of the plan is taken.
    std::string answer = "[";
    for (size_t i = 0; i < plan->size(); ++i) answer += i ? ",false" : "false";
    conn.send_mf(MsgFlags::Send, answer + "]");
    size_t written = 0;
    for (const joxlib::SyncFile& file : *plan) {
      const JoxMsg announced = conn.recv_mf();
      if (announced.mf != MsgFlags::Recv) throw std::runtime_error("sync broke off:" + describe({announced}));
      if (!file.has_content()) continue;
      const fs::path target = root / file.arc_file.substr(2);
      fs::create_directories(target.parent_path());
      conn.recv_file(target);
      conn.send_mf(MsgFlags::Info, "1700000000000");  // the written file's modification time
      ++written;
    }
    const JoxMsg done = conn.recv_mf();
    if (done.mf != MsgFlags::Ok) throw std::runtime_error("sync did not end well:" + describe({done}));
    return written;
  }

  void info() { expect_one(CmdFlags::Info, joxlib::to_json(head<joxlib::info::InfoHeader>()), MsgFlags::Ok); }

  // The files and operations of the listed changes.
  void changelist_query(const std::vector<int64_t>& changes) {
    auto h = head<joxlib::ChangelistHeader>();
    h.change_list = changes;
    expect_one(CmdFlags::ChangeListQuery, joxlib::to_json(h), MsgFlags::Ok);
  }

 private:
  // The messages of one connection until the server closes it.
  class Reader {
   public:
    Reader(JoxStreamExt& conn, std::vector<JoxMsg>& seen) : conn_(conn), seen_(seen) {}
    struct End {};
    class Iterator {
     public:
      explicit Iterator(Reader& r) : r_(r) { advance(); }
      const JoxMsg& operator*() const { return r_.seen_.back(); }
      Iterator& operator++() {
        advance();
        return *this;
      }
      bool operator!=(End) const { return !done_; }

     private:
      void advance() {
        try {
          r_.seen_.push_back(r_.conn_.recv_mf());
        } catch (const joxlib::JoxError& e) {
          if (e.detail != "failed to fill whole buffer") throw;
          done_ = true;
        }
      }
      Reader& r_;
      bool done_ = false;
    };
    Iterator begin() { return Iterator(*this); }
    End end() { return {}; }

   private:
    JoxStreamExt& conn_;
    std::vector<JoxMsg>& seen_;
  };

  JoxStreamExt connect(CmdFlags cmd, const std::string& json) {
    JoxStreamExt conn = server_.send_request(cmd, json);
    timeval limit{kReplyTimeoutS, 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return conn;
  }

  // Sends the request and reads to the end; gives the detail of the one
  // message with code `wanted`, and throws when there is none.
  std::string expect_one(CmdFlags cmd, const std::string& json, MsgFlags wanted) {
    JoxStreamExt conn = connect(cmd, json);
    std::vector<JoxMsg> seen;
    for (const JoxMsg& msg : Reader(conn, seen)) {
      if (msg.mf == wanted) return msg.detail;
    }
    throw std::runtime_error(fmt::format("{} failed:{}", joxlib::cmd_name(cmd), describe(seen)));
  }

  // The upload inside a submit: the hashes, the server's skip flags, then a
  // HashMod and the content (with its closing byte) per offered file.
  void upload(JoxStreamExt& conn, const std::vector<joxlib::IdPath>& offer,
              const std::map<std::string, const Content*>& contents, std::vector<JoxMsg>& seen) {
    std::vector<const Content*> files;
    std::vector<std::string> hashes;
    for (const joxlib::IdPath& f : offer) {
      const auto found = contents.find(f.file);
      if (found == contents.end()) throw std::runtime_error("submit offered an unknown file " + f.file);
      files.push_back(found->second);
      hashes.push_back(found->second->hash);
    }
    conn.send_mf(MsgFlags::Send, joxlib::to_json(hashes));
    seen.push_back(conn.recv_mf());
    if (seen.back().mf != MsgFlags::Ok) return;
    seen.push_back(conn.recv_mf());
    const std::vector<bool> skip = parse_flags(seen.back().detail);
    for (size_t i = 0; i < offer.size(); ++i) {
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{offer[i].id, hashes[i], 1700000000000}));
      if (i < skip.size() && skip[i]) continue;
      conn.send_file(files[i]->source);
      conn.send_bytes(std::string(1, '\0'));
    }
  }

  e2e::ServerDir& server_;
  std::string user_;
  std::string uid_;
  std::string workspace_;
};

// --- one server run ---------------------------------------------------------------

// What one row measured in one run of one binary.
struct Sample {
  double value = 0;       // the row's figure (see Row::unit)
  double cpu_ms = 0;      // server CPU per operation
  double peak_mib = 0;    // server peak resident memory in the timed part
};

// A fresh server of the binary with the first account, logged in.
class Run {
 public:
  Run(const fs::path& binary, const fs::path& scratch) : server_(make_server(binary)), scratch_(scratch) {
    server_.create_admin(kAdmin, kPassword);
    server_.start();
    admin_uid_ = server_.login(kAdmin, kPassword);
  }

  pid_t pid() const { return server_.pid(); }

  // A client of the account `user` (the administrator by default) in its own
  // new workspace mapping `arc_dir` (by default //bench/<workspace>/).
  Client client(const std::string& workspace, const std::string& user = kAdmin, std::string arc_dir = "") {
    std::string uid = admin_uid_;
    if (user != kAdmin) {
      Client(server_, kAdmin, admin_uid_, "").add_account(user);
      uid = server_.login(user, kPassword);
    }
    Client c(server_, user, uid, workspace);
    const fs::path root = scratch_ / workspace;
    fs::create_directories(root);
    c.make_workspace(arc_dir.empty() ? "//bench/" + workspace + "/" : arc_dir, root);
    return c;
  }

  // Measures `work` (which performs `ops` operations): wall time, server CPU
  // per operation and the peak memory of this part alone.
  Sample measure(int ops, const std::function<void()>& work) {
    reset_peak(pid());
    const double cpu = cpu_seconds(pid());
    const auto start = Clock::now();
    work();
    Sample s;
    s.value = seconds_since(start);
    s.cpu_ms = (cpu_seconds(pid()) - cpu) * 1000.0 / ops;
    s.peak_mib = static_cast<double>(status_kib(pid(), "VmHWM")) / 1024.0;
    return s;
  }

 private:
  static e2e::ServerDir make_server(const fs::path& binary) {
    bench::server_binary() = binary;
    return e2e::ServerDir();
  }

  e2e::ServerDir server_;
  fs::path scratch_;
  std::string admin_uid_;
};

// The contents every run of a row uses (each run is a fresh server, so the
// same contents are new to each of them).
struct ClientFiles {
  std::vector<Content> seed;                  // the first version of each file
  std::vector<std::vector<Content>> changes;  // per change, the files it edits

  std::vector<std::string> seed_arcs() const {
    std::vector<std::string> out;
    for (const Content& c : seed) out.push_back(c.arc);
    return out;
  }
};

std::map<std::string, const Content*> by_arc(const std::vector<Content>& contents) {
  std::map<std::string, const Content*> out;
  for (const Content& c : contents) out[c.arc] = &c;
  return out;
}

// `changes` changes of `per_change` files each over `files` files of the
// workspace, taken in turn.
ClientFiles make_client_files(Corpus& corpus, const std::string& workspace, int files, int changes, int per_change,
                              size_t bytes, uint64_t seed) {
  ClientFiles out;
  for (int i = 0; i < files; ++i) {
    out.seed.push_back(corpus.make(fmt::format("//bench/{}/f{:04}.txt", workspace, i), bytes, seed++));
  }
  for (int k = 0; k < changes; ++k) {
    std::vector<Content> change;
    for (int j = 0; j < per_change; ++j) {
      const int file = (k * per_change + j) % files;
      change.push_back(corpus.make(out.seed[file].arc, bytes, seed++));
    }
    out.changes.push_back(std::move(change));
  }
  return out;
}

// Seeds the client's files with one first submit (not timed).
void seed(Client& client, const ClientFiles& files) {
  client.submit(client.add(files.seed_arcs()), by_arc(files.seed));
}

// One change: Edit of its files, then Submit with their new contents.
void change(Client& client, const std::vector<Content>& files) {
  std::vector<std::string> arcs;
  for (const Content& c : files) arcs.push_back(c.arc);
  client.submit(client.edit(arcs), by_arc(files));
}

// Runs `body(i)` on `n` threads started together; rethrows the first failure.
void in_parallel(int n, const std::function<void(int)>& body) {
  std::latch start(n);
  std::vector<std::exception_ptr> failures(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        body(i);
      } catch (...) {
        failures[static_cast<size_t>(i)] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& f : failures) {
    if (f) std::rethrow_exception(f);
  }
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- counting the server's fsync-like calls ---------------------------------------

// The calls that force data to the disk.
const std::vector<std::string> kSyncCalls = {"fsync", "fdatasync", "syncfs", "sync_file_range", "msync"};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Whether every thread of the process is traced.
bool all_traced(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(read_text(task.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("TracerPid:", 0) == 0 && std::stoll(line.substr(10)) == 0) return false;
    }
  }
  return !ec;
}

// Attaches strace to every thread of the server (and the threads it starts
// later), counting the sync calls into `out`; gives the tracer's process id,
// or -1 when strace is missing or does not attach within a few seconds.
pid_t start_strace(pid_t server, const fs::path& out) {
  if (!on_path("strace")) return -1;
  std::string calls = "trace=";
  for (const auto& c : kSyncCalls) calls += (calls.size() > 6 ? "," : "") + c;
  std::vector<std::string> args = {"strace", "-f", "-c", "-o", out.string(), "-e", calls, "-p",
                                   std::to_string(server)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    if (all_traced(server)) return pid;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The sync calls in a strace -c summary: the "calls" column of their lines.
int64_t count_sync_calls(const fs::path& summary) {
  std::istringstream in(read_text(summary));
  int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::vector<std::string> words;
    for (std::string w; cols >> w;) words.push_back(w);
    if (words.size() < 5) continue;
    if (std::find(kSyncCalls.begin(), kSyncCalls.end(), words.back()) == kSyncCalls.end()) continue;
    total += std::stoll(words[3]);
  }
  return total;
}

// --- start-up: fixtures and timed starts -----------------------------------------

// The shape of the start row's repository: every file gets its versions in
// rounds (round r gives each file its version r + 1), and the versions are
// submitted in changes of a fixed count.
constexpr int64_t kVersionsPerFile = 10;
constexpr int64_t kVersionsPerChange = 100;
constexpr int64_t kFilesPerDir = 100;
// The distinct contents the repository's versions name, in turn: its store
// stays small, so the version tables alone make the difference to the empty
// case.
constexpr int64_t kRepoContents = 1000;
// A start that has not answered by then fails the run.
constexpr int kStartTimeoutS = 600;

// The repository of `versions` versions (the last round may be partial).
struct RepoShape {
  explicit RepoShape(int64_t count)
      : versions(count),
        files((count + kVersionsPerFile - 1) / kVersionsPerFile),
        per_change(std::min(kVersionsPerChange, files)),
        changes((count + per_change - 1) / per_change) {}

  // Version k in submit order (0-based) is version v of file f (ids from 1) in change c.
  int64_t file_of(int64_t k) const { return k % files + 1; }
  int64_t v_of(int64_t k) const { return k / files + 1; }
  int64_t change_of(int64_t k) const { return k / per_change + 1; }
  // No change holds two versions of one file: per_change <= files.
  static std::string path(int64_t f_id) {
    return fmt::format("//bench/start/d{:04}/f{:06}.txt", (f_id - 1) / kFilesPerDir, f_id - 1);
  }

  int64_t versions;
  int64_t files;
  int64_t per_change;
  int64_t changes;
};

// One case of the start row: the table files copied into each fresh server
// directory, and the content store and arc tree lent to it (renamed in as its
// "data" and "root" for one start and back afterwards: start-up only reads
// them, and a rename costs nothing however many files they hold).
struct StartCase {
  std::string label;
  fs::path tables;
  std::optional<fs::path> store;
  std::optional<fs::path> arc;
};

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Puts the content into the store at its place (data/<h[0..2]>/<h[2..4]>/<h[4..]>);
// gives its file hash.
std::string store_content(const fs::path& store, std::string_view bytes) {
  const std::string hash = file_hash(bytes);
  const fs::path place = joxlib::get_hash_path(hash, store);
  fs::create_directories(place.parent_path());
  write_file(place, bytes);
  return hash;
}

// The bytes of the repository's content number `i`: 16 to 79 bytes.
std::string repo_bytes(int64_t i) { return make_bytes(16 + static_cast<size_t>(i % 64), 30000000ull + i); }

// Every table file of the server in `dir`, opened (and made, with its
// tables, when missing) as the server opens them: a directory after `init`
// holds them all.
joxlib::db::RepoDB open_tables(const fs::path& dir) {
  // The server names its table files by their keys: "s_file" is file.db.
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// Copies the table files (*.db) of a server directory into `to`. Their
// connections are closed by then, and a WAL that still holds frames would
// hold rows the copy lacks.
void save_tables(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") && entry.file_size() > 0) throw std::runtime_error("a WAL left with frames: " + name);
    if (entry.path().extension() == ".db") fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

// Inserts rows into one table file in one unsynced transaction: `rows` binds
// and runs the insert statement once per row. The WAL is then copied home and
// emptied, so that the file alone holds them.
template <class T>
void fill(joxlib::db::Guarded<T>& table, const std::string& insert,
          const std::function<void(joxlib::db::Statement&)>& rows) {
  table.with([&](T& t) {
    joxlib::db::Connection& conn = t.conn();
    joxlib::db::sql([&] {
      conn.exec("pragma synchronous=off");
      {
        joxlib::db::Tx tx(conn);
        joxlib::db::Statement st(conn, insert);
        rows(st);
        tx.commit();
      }
      conn.exec("pragma wal_checkpoint(TRUNCATE)");
    });
  });
}

// Writes the repository straight into the table files of `dir` (a server
// directory that holds the first account), as submits through the protocol
// would have left it: a row per file, every version in the four version
// tables, each change submitted with its description, time and host. The
// contents the versions name go into `store`, and each file's version marker
// into `arc`.
void build_repository(const fs::path& dir, const RepoShape& shape, const fs::path& store, const fs::path& arc) {
  std::vector<std::pair<std::string, int64_t>> contents;  // file hash, byte count
  for (int64_t i = 0; i < kRepoContents; ++i) {
    const std::string bytes = repo_bytes(i);
    contents.emplace_back(store_content(store, bytes), static_cast<int64_t>(bytes.size()));
  }
  for (int64_t f = 1; f <= shape.files; ++f) {
    const auto marker = joxlib::convertor::arcfile_to_version(RepoShape::path(f), arc.string());
    if (!marker) throw std::runtime_error("no marker path for " + RepoShape::path(f));
    fs::create_directories(fs::path(*marker).parent_path());
    write_file(*marker, "");
  }

  joxlib::db::RepoDB repo = open_tables(dir);
  namespace db = joxlib::db;
  fill(*repo.host, "insert into host values (?1, ?2, ?3, ?4)", [](db::Statement& st) {
    st.bind_all(int64_t{1}, kAdmin, "testhost", "start");
    st.exec();
  });
  fill(*repo.file, "insert into file values (?1, ?2)", [&](db::Statement& st) {
    for (int64_t f = 1; f <= shape.files; ++f) {
      st.bind_all(f, RepoShape::path(f));
      st.exec();
    }
  });
  // Each version table, one row per version in submit order.
  const auto versions = [&](const std::function<void(db::Statement&, int64_t k)>& bind) {
    return [&shape, bind](db::Statement& st) {
      for (int64_t k = 0; k < shape.versions; ++k) {
        bind(st, k);
        st.exec();
      }
    };
  };
  fill(*repo.file_change, "insert into change values (?1, ?2, ?3)", versions([&](db::Statement& st, int64_t k) {
         st.bind_all(shape.file_of(k), shape.v_of(k), shape.change_of(k));
       }));
  fill(*repo.file_op, "insert into file_op values (?1, ?2, ?3)", versions([&](db::Statement& st, int64_t k) {
         st.bind_all(shape.file_of(k), shape.v_of(k), shape.v_of(k) == 1 ? "add" : "edit");
       }));
  fill(*repo.file_size, "insert into size values (?1, ?2, ?3)", versions([&](db::Statement& st, int64_t k) {
         st.bind_all(shape.file_of(k), shape.v_of(k), contents[static_cast<size_t>(k % kRepoContents)].second);
       }));
  fill(*repo.hash, "insert into hash values (?1, ?2, ?3)", versions([&](db::Statement& st, int64_t k) {
         st.bind_all(shape.file_of(k), shape.v_of(k), contents[static_cast<size_t>(k % kRepoContents)].first);
       }));
  // Each change, submitted (status 1) from host 1.
  const auto changes = [&](const std::function<void(db::Statement&, int64_t c)>& bind) {
    return [&shape, bind](db::Statement& st) {
      for (int64_t c = 1; c <= shape.changes; ++c) {
        bind(st, c);
        st.exec();
      }
    };
  };
  fill(*repo.change_status, "insert into cs values (?1, ?2)",
       changes([](db::Statement& st, int64_t c) { st.bind_all(c, int64_t{1}); }));
  fill(*repo.change_desc, "insert into cd values (?1, ?2)",
       changes([](db::Statement& st, int64_t c) { st.bind_all(c, "load"); }));
  fill(*repo.change_host, "insert into ch values (?1, ?2)",
       changes([](db::Statement& st, int64_t c) { st.bind_all(c, int64_t{1}); }));
  fill(*repo.change_time, "insert into ct values (?1, ?2)", changes([](db::Statement& st, int64_t c) {
         st.bind_all(c, int64_t{1700000000000} + c * 1000);
       }));
}

// A fresh server directory's start: lends it the case's store and arc tree,
// and on the way out kills the server it started (by its id) before the
// trees go back.
class StartedServer {
 public:
  StartedServer(const fs::path& dir, const StartCase& c) : dir_(dir) {
    if (c.store) lend(*c.store, dir / "data");
    if (c.arc) lend(*c.arc, dir / "root");
  }
  StartedServer(const StartedServer&) = delete;
  StartedServer& operator=(const StartedServer&) = delete;
  ~StartedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const auto& [home, lent] : lent_) {
      std::error_code ec;
      fs::rename(lent, home, ec);
      if (ec) std::cerr << fmt::format("cannot move {} back to {}: {}\n", lent.string(), home.string(), ec.message());
    }
  }

  // Forks and execs the directory's binary, as the end-to-end fixture does:
  // its directory the working directory, no controlling terminal, its output
  // in files there.
  void spawn() {
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir_ / "serve.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open((dir_ / "serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string program = (dir_ / "joxs").string();
    char* argv[] = {program.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setsid();
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }

  pid_t pid() const { return pid_; }

  // Whether the server has ended; its exit is reaped then.
  bool exited() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  void lend(const fs::path& home, const fs::path& place) {
    fs::rename(home, place);
    lent_.emplace_back(home, place);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::vector<std::pair<fs::path, fs::path>> lent_;  // home, place in the server directory
};

// Removes a large tree with several threads. On a file system that discards
// the blocks it frees, each removal waits on the disk: one thread alone takes
// minutes over the start row's fixtures, several wait side by side.
void remove_tree(const fs::path& top) {
  constexpr size_t kThreads = 8;
  constexpr size_t kEnough = 256;
  // Directories give way to their entries, breadth first, until there are
  // enough parts to share out.
  std::vector<fs::path> parts = {top};
  std::error_code ec;
  for (bool more = true; more && parts.size() < kEnough;) {
    more = false;
    std::vector<fs::path> next;
    for (const fs::path& p : parts) {
      if (!fs::is_directory(fs::symlink_status(p, ec))) {
        next.push_back(p);
        continue;
      }
      for (const auto& entry : fs::directory_iterator(p, ec)) {
        next.push_back(entry.path());
        more = true;
      }
    }
    parts = std::move(next);
  }
  std::atomic<size_t> taken = 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t i = taken++; i < parts.size(); i = taken++) {
        std::error_code part_ec;
        fs::remove_all(parts[i], part_ec);
      }
    });
  }
  for (auto& t : threads) t.join();
  fs::remove_all(top, ec);
}

// The per-field medians of several samples.
Sample median_sample(const std::vector<Sample>& samples) {
  Sample out;
  for (double Sample::*field : {&Sample::value, &Sample::cpu_ms, &Sample::peak_mib}) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*field);
    out.*field = median_of(v);
  }
  return out;
}

using StartCheck = std::function<void(e2e::ServerDir&, const std::string& uid)>;

// One start of `binary` on the case: a fresh server directory (the binary's
// copy and its joxs.cfg, as every row has) with the case's tables copied in
// and its trees lent, written back to the disk before the clock starts. The
// figure is the time from the fork that execs the binary to the reply of the
// first login, which is retried every 250 µs while nothing listens yet; CPU
// and peak memory are the whole process's up to then. `check` runs on the
// started server afterwards, untimed.
Sample time_start(const fs::path& binary, const StartCase& c, const StartCheck& check = {}) {
  bench::server_binary() = binary;
  e2e::ServerDir server;
  for (const auto& entry : fs::directory_iterator(c.tables)) {
    fs::copy_file(entry.path(), server.dir() / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  StartedServer started(server.dir(), c);
  ::sync();
  const auto start = Clock::now();
  started.spawn();
  std::string uid;
  while (true) {
    try {
      uid = server.login(kAdmin, kPassword);
      break;
    } catch (const joxlib::JoxError&) {
      // Nothing listens yet.
    }
    if (started.exited()) {
      throw std::runtime_error(fmt::format("joxs exited at start-up: {}", read_text(server.dir() / "serve.err")));
    }
    if (seconds_since(start) > kStartTimeoutS) throw std::runtime_error("joxs did not answer a login in time");
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  Sample s;
  s.value = seconds_since(start) * 1000.0;
  s.cpu_ms = cpu_seconds(started.pid()) * 1000.0;
  s.peak_mib = static_cast<double>(status_kib(started.pid(), "VmHWM")) / 1024.0;
  if (check) check(server, uid);
  return s;
}

// --- the rows ---------------------------------------------------------------------

// A table row: its key (a --rows name), label, the unit of its figure,
// which way is better and the operation its CPU column counts.
struct Row {
  std::string key;
  std::string label;
  std::string unit;
  bool higher_better;
  std::string op;
};

// One server run that measures one row, or several in turn (a submit and the
// sync of what it submitted): gives a sample per row.
struct Job {
  std::vector<Row> rows;
  std::function<std::vector<Sample>(const fs::path& binary)> run;
};

class Jobs {
 public:
  Jobs(const Options& o, const fs::path& scratch) : o_(o), scratch_(scratch), corpus_(scratch / "corpus") {}

  std::vector<Job> make() {
    std::vector<Job> jobs;
    const auto wanted = [&](const std::string& key) {
      return std::find(o_.rows.begin(), o_.rows.end(), key) != o_.rows.end();
    };
    if (wanted("f1")) jobs.push_back(f1());
    if (wanted("f")) jobs.push_back(f());
    if (wanted("d")) jobs.push_back(d());
    if (wanted("info")) jobs.push_back(info());
    if (wanted("first")) {
      jobs.push_back(submit_and_sync("first", o_.first_files, static_cast<size_t>(o_.first_kib) << 10,
                                     fmt::format("{} x {} KiB", o_.first_files, o_.first_kib)));
    }
    if (wanted("big")) {
      jobs.push_back(
          submit_and_sync("big", 1, static_cast<size_t>(o_.big_mib) << 20, fmt::format("{} MiB", o_.big_mib)));
    }
    if (wanted("add")) jobs.push_back(add());
    if (wanted("start")) jobs.push_back(start());
    return jobs;
  }

  ~Jobs() {
    if (start_dir_) remove_tree(*start_dir_);
  }

  // The fsync-like calls per change of the f1 row, counted with strace
  // attached to the server over a short run; none when strace is missing.
  std::optional<double> syncs_per_change(const fs::path& binary) {
    const ClientFiles& files = f1_files(o_.strace_changes);
    Run run(binary, scratch_ / "run");
    Client c = run.client("c0");
    seed(c, files);
    const fs::path out = scratch_ / "strace.out";
    const pid_t tracer = start_strace(run.pid(), out);
    if (tracer < 0) return std::nullopt;
    for (const auto& ch : files.changes) change(c, ch);
    ::kill(tracer, SIGINT);
    int status = 0;
    ::waitpid(tracer, &status, 0);
    return static_cast<double>(count_sync_calls(out)) / o_.strace_changes;
  }

 private:
  const ClientFiles& f1_files(int changes) {
    auto& slot = f1_files_[changes];
    if (!slot) {
      slot = make_client_files(corpus_, "c0", o_.files, changes, 1, static_cast<size_t>(o_.change_bytes), 1);
    }
    return *slot;
  }

  Job f1() {
    const ClientFiles& files = f1_files(o_.f1_changes);
    Row row{"f1", fmt::format("f1: 1 client x {} changes", o_.f1_changes), "changes/s", true, "change"};
    return {{row}, [this, &files](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              Client c = run.client("c0");
              seed(c, files);
              Sample s = run.measure(o_.f1_changes, [&] {
                for (const auto& ch : files.changes) change(c, ch);
              });
              s.value = o_.f1_changes / s.value;
              return std::vector<Sample>{s};
            }};
  }

  Job f() {
    for (int i = 0; i < o_.clients; ++i) {
      f_files_.push_back(make_client_files(corpus_, fmt::format("c{}", i), o_.files, o_.client_changes, 1,
                                           static_cast<size_t>(o_.change_bytes), 1000000ull * (i + 1)));
    }
    const int total = o_.clients * o_.client_changes;
    Row row{"f", fmt::format("f: {} clients x {} changes", o_.clients, o_.client_changes), "changes/s", true,
            "change"};
    return {{row}, [this, total](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              std::vector<Client> clients;
              for (int i = 0; i < o_.clients; ++i) {
                clients.push_back(run.client(fmt::format("c{}", i), fmt::format("u{}", i)));
                seed(clients.back(), f_files_[static_cast<size_t>(i)]);
              }
              Sample s = run.measure(total, [&] {
                in_parallel(o_.clients, [&](int i) {
                  for (const auto& ch : f_files_[static_cast<size_t>(i)].changes) change(clients[i], ch);
                });
              });
              s.value = total / s.value;
              return std::vector<Sample>{s};
            }};
  }

  Job d() {
    d_files_ = make_client_files(corpus_, "d", o_.d_files, o_.d_changes, o_.d_files,
                                 static_cast<size_t>(o_.change_bytes), 5000000);
    Row row{"d", fmt::format("d: {} files in one change", o_.d_files), "ms/change", false, "change"};
    return {{row}, [this](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              Client c = run.client("d");
              seed(c, d_files_);
              Sample s = run.measure(o_.d_changes, [&] {
                for (const auto& ch : d_files_.changes) change(c, ch);
              });
              s.value = s.value * 1000.0 / o_.d_changes;
              return std::vector<Sample>{s};
            }};
  }

  // Info requests one after another, then from several clients at once (the
  // requests shared among them); the figure is the median latency of one.
  Job info() {
    Row in_a_row{"info", fmt::format("info: {} in a row", o_.info_requests), "us/request", false, "request"};
    Row at_once{"info", fmt::format("info: {} from {} clients", o_.info_requests, o_.info_clients), "us/request",
                false, "request"};
    return {{in_a_row, at_once}, [this](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              Client c = run.client("i");
              std::vector<Sample> out;
              for (const int clients : {1, o_.info_clients}) {
                const int per_client = std::max(1, o_.info_requests / clients);
                std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
                Sample s = run.measure(per_client * clients, [&] {
                  in_parallel(clients, [&](int i) {
                    Client own = c;
                    auto& mine = latencies[static_cast<size_t>(i)];
                    for (int k = 0; k < per_client; ++k) {
                      const auto start = Clock::now();
                      own.info();
                      mine.push_back(seconds_since(start) * 1e6);
                    }
                  });
                });
                std::vector<double> all;
                for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
                s.value = median_of(all);
                out.push_back(s);
              }
              return out;
            }};
  }

  // A first submit of `count` new files of `bytes` each, then their sync to a
  // fresh workspace (a new host record that holds nothing yet).
  Job submit_and_sync(const std::string& name, int count, size_t bytes, const std::string& size_text) {
    ClientFiles& files = sets_[name];
    files = make_client_files(corpus_, name, count, 0, 0, bytes, 9000000);
    Row submit{name, fmt::format("{}: first submit {}", name, size_text), "ms", false, "submit"};
    Row sync{name, fmt::format("{}: sync {} to a fresh workspace", name, size_text), "ms", false, "sync"};
    return {{submit, sync}, [this, name, count, &files](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              Client c = run.client(name);
              const std::string arc_dir = "//bench/" + name + "/";
              Client fresh = run.client(name + "-fresh", kAdmin, arc_dir);
              const fs::path root = scratch_ / "run" / (name + "-fresh");
              Sample put = run.measure(1, [&] { seed(c, files); });
              Sample get = run.measure(1, [&] {
                const size_t written = fresh.sync(arc_dir, root);
                if (written != static_cast<size_t>(count)) {
                  throw std::runtime_error(fmt::format("sync wrote {} of {} files", written, count));
                }
              });
              put.value *= 1000.0;
              get.value *= 1000.0;
              return std::vector<Sample>{put, get};
            }};
  }

  // The start-up of a server: from the exec of the binary to the reply of a
  // first login, on a server directory that holds only the first account,
  // then one whose content store holds `start_contents` contents, then one
  // with a repository of `start_versions` versions in its tables. The
  // fixtures are built once, in the temporary directory beside the server
  // directories, and each case is started once untimed (which checks that
  // the repository serves) before any timed start.
  Job start() {
    const auto began = Clock::now();
    start_dir_ = fs::temp_directory_path() / fmt::format("joxs-start-{}", ::getpid());
    fs::create_directories(*start_dir_);
    const fs::path& top = *start_dir_;
    std::cerr << fmt::format("start: building the fixtures in {}\n", top.string());
    // The first account and every table file, as `init` leaves a server
    // directory: a start that has to make its table files pays for their
    // synced creation, which no server after its first start does.
    bench::server_binary() = o_.binaries.front();
    {
      e2e::ServerDir empty;
      empty.create_admin(kAdmin, kPassword);
      open_tables(empty.dir());
      save_tables(empty.dir(), top / "empty-tables");
    }
    for (int64_t i = 0; i < o_.start_contents; ++i) {
      store_content(top / "store", make_bytes(16 + static_cast<size_t>(i % 48), 20000000ull + i));
    }
    const RepoShape shape(o_.start_versions);
    {
      e2e::ServerDir repo;
      repo.create_admin(kAdmin, kPassword);
      build_repository(repo.dir(), shape, top / "repo-store", top / "repo-root");
      save_tables(repo.dir(), top / "repo-tables");
    }
    std::cerr << fmt::format("start: fixtures built in {:.1f} s\n", seconds_since(began));

    start_cases_ = {
        {"empty (first account only)", top / "empty-tables", std::nullopt, std::nullopt},
        {fmt::format("{} contents in the store", o_.start_contents), top / "empty-tables", top / "store",
         std::nullopt},
        {fmt::format("{} versions ({} files, {} changes)", shape.versions, shape.files, shape.changes),
         top / "repo-tables", top / "repo-store", top / "repo-root"},
    };
    // The repository serves: a sync of its first directory writes every file
    // of it, and its first and last changes can be listed; and its tables
    // keep every invariant of an idle server's.
    const StartCheck serves = [this, &shape](e2e::ServerDir& server, const std::string& uid) {
      const fs::path root = scratch_ / "start-check";
      const std::string arc_dir = "//bench/start/d0000/";
      Client c(server, kAdmin, uid, "start-check");
      c.make_workspace(arc_dir, root);
      const size_t written = c.sync(arc_dir, root);
      const size_t wanted = static_cast<size_t>(std::min(kFilesPerDir, shape.files));
      if (written != wanted) throw std::runtime_error(fmt::format("start: sync wrote {} of {} files", written, wanted));
      c.changelist_query({1, shape.changes});
      fs::remove_all(root);
      const std::vector<std::string> broken = e2e::broken_invariants(server.dir());
      for (const std::string& b : broken) std::cerr << "start: the repository breaks an invariant: " << b << "\n";
      if (!broken.empty()) throw std::runtime_error("start: the repository's tables break their invariants");
    };
    for (size_t i = 0; i < start_cases_.size(); ++i) {
      const Sample s = time_start(o_.binaries.front(), start_cases_[i], i == 2 ? serves : StartCheck{});
      std::cerr << fmt::format("start: {}: untimed first start {:.1f} ms\n", start_cases_[i].label, s.value);
    }

    std::vector<Row> rows;
    for (const StartCase& c : start_cases_) rows.push_back({"start", "start: " + c.label, "ms", false, "start"});
    // A rep starts every case `start_runs` times, the cases in turn, and
    // gives each case's median.
    return {rows, [this](const fs::path& binary) {
              std::vector<std::vector<Sample>> runs(start_cases_.size());
              for (int r = 0; r < o_.start_runs; ++r) {
                for (size_t i = 0; i < start_cases_.size(); ++i) runs[i].push_back(time_start(binary, start_cases_[i]));
              }
              std::vector<Sample> out;
              for (const auto& samples : runs) out.push_back(median_sample(samples));
              return out;
            }};
  }

  // One Add of `add_small` new paths, then one of `add_large`, each into a
  // new pending change; while the larger one runs, another account sends
  // ChangeListQuery requests one after another, and the longest of their
  // waits is the third figure.
  Job add() {
    Row small{"add", fmt::format("add: {} new paths in one Add", o_.add_small), "ms", false, "add"};
    Row large{"add", fmt::format("add: {} new paths in one Add", o_.add_large), "ms", false, "add"};
    Row query{"add", fmt::format("add: longest ChangeListQuery of another user during the {} Add", o_.add_large),
              "ms", false, "query"};
    ClientFiles& files = sets_["add"];
    files = make_client_files(corpus_, "o", 1, 0, 0, 1024, 13000000);
    return {{small, large, query}, [this, &files](const fs::path& binary) {
              Run run(binary, scratch_ / "run");
              Client c = run.client("a");
              Client other = run.client("o", "other");
              // A submitted change of the other user, for its queries to read.
              const int64_t change = other.submit(other.add(files.seed_arcs()), by_arc(files.seed));
              const auto paths = [](const std::string& dir, int n) {
                std::vector<std::string> out;
                for (int i = 0; i < n; ++i) out.push_back(fmt::format("//bench/a/{}/d{:03}/f{:06}.txt", dir, i % 500, i));
                return out;
              };
              const std::vector<std::string> few = paths("small", o_.add_small);
              const std::vector<std::string> many = paths("large", o_.add_large);
              Sample s_small = run.measure(1, [&] { c.add(few); });
              double longest = 0;
              Sample s_large = run.measure(1, [&] {
                std::atomic<bool> done = false;
                std::thread asker([&] {
                  while (!done) {
                    const auto start = Clock::now();
                    other.changelist_query({change});
                    longest = std::max(longest, seconds_since(start));
                  }
                });
                try {
                  c.add(many);
                } catch (...) {
                  done = true;
                  asker.join();
                  throw;
                }
                done = true;
                asker.join();
              });
              Sample s_query = s_large;
              s_small.value *= 1000.0;
              s_large.value *= 1000.0;
              s_query.value = longest * 1000.0;
              return std::vector<Sample>{s_small, s_large, s_query};
            }};
  }

  const Options& o_;
  fs::path scratch_;
  std::optional<fs::path> start_dir_;  // the start row's fixtures, removed with the driver's other files
  std::vector<StartCase> start_cases_;
  Corpus corpus_;
  std::map<int, std::optional<ClientFiles>> f1_files_;
  std::vector<ClientFiles> f_files_;
  ClientFiles d_files_;
  std::map<std::string, ClientFiles> sets_;
};

// --- the table --------------------------------------------------------------------

std::string num(double x) {
  if (x >= 100) return fmt::format("{:.0f}", x);
  if (x >= 10) return fmt::format("{:.1f}", x);
  if (x >= 1) return fmt::format("{:.2f}", x);
  return fmt::format("{:.3f}", x);
}

// Prints the cells as a table with aligned columns.
void print_table(const std::vector<std::vector<std::string>>& cells) {
  std::vector<size_t> width;
  for (const auto& row : cells) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (size_t r = 0; r < cells.size(); ++r) {
    std::string line;
    for (size_t i = 0; i < cells[r].size(); ++i) {
      line += (i ? " | " : "") + cells[r][i] + std::string(width[i] - cells[r][i].size(), ' ');
    }
    std::cout << line << "\n";
    if (r == 0) {
      std::string rule;
      for (size_t i = 0; i < width.size(); ++i) rule += (i ? "-|-" : "") + std::string(width[i], '-');
      std::cout << rule << "\n";
    }
  }
}

struct Measured {
  Row row;
  std::vector<std::vector<Sample>> per_binary;  // [binary][rep]
};

std::vector<double> pick(const std::vector<Sample>& samples, double Sample::*field) {
  std::vector<double> out;
  for (const Sample& s : samples) out.push_back(s.*field);
  return out;
}

// The start row's cases against its first one, the server that holds only
// the first account: per binary, the median start and its ratio to that
// binary's own empty start.
void print_start_cases(const Options& o, const std::vector<Measured>& results) {
  std::vector<const Measured*> starts;
  for (const Measured& m : results) {
    if (m.row.key == "start") starts.push_back(&m);
  }
  if (starts.empty()) return;
  const std::vector<std::string> who = o.binaries.size() == 2 ? std::vector<std::string>{"old ", "new "}
                                                               : std::vector<std::string>{""};
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"start case"};
  for (const std::string& w : who) head.insert(head.end(), {w + "median ms", w + "x empty"});
  cells.push_back(head);
  std::vector<double> empty;
  for (const auto& samples : starts.front()->per_binary) empty.push_back(median_of(pick(samples, &Sample::value)));
  for (const Measured* m : starts) {
    std::vector<std::string> line = {m->row.label};
    for (size_t b = 0; b < m->per_binary.size(); ++b) {
      const double v = median_of(pick(m->per_binary[b], &Sample::value));
      line.push_back(num(v));
      line.push_back(empty[b] > 0 ? fmt::format("{:.2f}", v / empty[b]) : std::string("-"));
    }
    cells.push_back(line);
  }
  std::cout << "\n";
  print_table(cells);
  std::cout << fmt::format(
      "\nstart: from the fork that execs the binary to the reply of a first login, each rep the median of {} starts "
      "of each case; its CPU and peak RSS are the whole process's up to that reply.\n",
      o.start_runs);
}

void print_results(const Options& o, const std::vector<Measured>& results,
                   const std::vector<std::optional<double>>& syncs) {
  const bool pair = o.binaries.size() == 2;
  const auto ratio = [](double old_v, double new_v) {
    return old_v > 0 ? fmt::format("{:.2f}", new_v / old_v) : std::string("-");
  };
  // The medians of the binaries in one cell: "old / new (new/old)".
  const auto both = [&](const std::vector<double>& v) {
    return pair ? fmt::format("{} / {} ({})", num(v[0]), num(v[1]), ratio(v[0], v[1])) : num(v[0]);
  };
  const std::string pair_note = pair ? " old / new (new/old)" : "";
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head = {"row", "unit", "better"};
  if (pair) {
    head.insert(head.end(), {"old median (min..max)", "new median (min..max)", "new/old"});
  } else {
    head.push_back("median (min..max)");
  }
  head.insert(head.end(), {"op", "server CPU ms/op" + pair_note, "peak RSS MiB" + pair_note, "fsync/change" + pair_note});
  cells.push_back(head);

  for (const Measured& m : results) {
    std::vector<std::string> line = {m.row.label, m.row.unit, m.row.higher_better ? "higher" : "lower"};
    std::vector<double> medians;
    for (const auto& samples : m.per_binary) {
      const auto v = pick(samples, &Sample::value);
      medians.push_back(median_of(v));
      line.push_back(fmt::format("{} ({}..{})", num(medians.back()), num(*std::min_element(v.begin(), v.end())),
                                 num(*std::max_element(v.begin(), v.end()))));
    }
    if (pair) line.push_back(ratio(medians[0], medians[1]));
    line.push_back(m.row.op);
    for (double Sample::*field : {&Sample::cpu_ms, &Sample::peak_mib}) {
      std::vector<double> per;
      for (const auto& samples : m.per_binary) per.push_back(median_of(pick(samples, field)));
      line.push_back(both(per));
    }
    const bool counted = m.row.key == "f1" && std::all_of(syncs.begin(), syncs.end(), [](auto& c) { return c; });
    std::vector<double> counts;
    for (const auto& c : syncs) counts.push_back(c.value_or(0));
    line.push_back(counted ? both(counts) : "-");
    cells.push_back(line);
  }
  print_table(cells);
  std::cout << fmt::format(
      "\n{} reps per row and binary, each on a fresh server. CPU: the server's utime+stime per op, in clock ticks "
      "of {} ms. Peak RSS: the server's VmHWM over the timed part. fsync/change: fsync, fdatasync, syncfs, sync_file_range "
      "and msync calls of the server over {} f1 changes under strace.\n",
      o.reps, 1000 / ::sysconf(_SC_CLK_TCK), o.strace_changes);
  if (pair) std::cout << "new/old: above 1 is better in the rows marked higher, below 1 in those marked lower.\n";
  print_start_cases(o, results);
}

// --- flags ------------------------------------------------------------------------

void usage(std::ostream& out) {
  out << "usage: load_bench [flags] JOXS [JOXS]\n"
         "  Two binaries: the first is the baseline (old), the second is measured against it (new).\n"
         "  --reps N            runs per row and binary (3)\n"
         "  --rows LIST         rows to run, of f1,f,d,info,first,big,add,start (all)\n"
         "  --files N           files seeded per client of f1 and f (10)\n"
         "  --change-bytes N    size of an edited file (4096)\n"
         "  --f1-changes N      changes of the f1 row (200)\n"
         "  --clients N         clients of the f row (16)\n"
         "  --client-changes N  changes per client of the f row (50)\n"
         "  --d-files N         files of the one change of the d row (100)\n"
         "  --d-changes N       such changes per run of the d row (3)\n"
         "  --info-requests N   Info requests per run (1000)\n"
         "  --info-clients N    clients of the parallel Info row (8)\n"
         "  --first-files N     files of the first submit (1000)\n"
         "  --first-kib N       size of each of them in KiB (10)\n"
         "  --big-mib N         size of the large file in MiB (100)\n"
         "  --add-small N       new paths of the smaller Add (5000)\n"
         "  --add-large N       new paths of the larger Add (20000)\n"
         "  --strace-changes N  f1 changes counted under strace (20)\n"
         "  --start-contents N  contents in the store of the start row's second case (200000)\n"
         "  --start-versions N  versions in the tables of the start row's third case (1000000)\n"
         "  --start-runs N      starts of each case per rep, the rep's figure their median (5)\n"
         "  --quick             small sizes for a quick check of the driver\n";
}

Options parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, int Options::*> numbers = {
      {"--reps", &Options::reps},
      {"--files", &Options::files},
      {"--change-bytes", &Options::change_bytes},
      {"--f1-changes", &Options::f1_changes},
      {"--clients", &Options::clients},
      {"--client-changes", &Options::client_changes},
      {"--d-files", &Options::d_files},
      {"--d-changes", &Options::d_changes},
      {"--info-requests", &Options::info_requests},
      {"--info-clients", &Options::info_clients},
      {"--first-files", &Options::first_files},
      {"--first-kib", &Options::first_kib},
      {"--big-mib", &Options::big_mib},
      {"--add-small", &Options::add_small},
      {"--add-large", &Options::add_large},
      {"--strace-changes", &Options::strace_changes},
      {"--start-contents", &Options::start_contents},
      {"--start-versions", &Options::start_versions},
      {"--start-runs", &Options::start_runs},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto take = [&] {
      if (value) return *value;
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      std::exit(0);
    } else if (arg == "--quick") {
      o.f1_changes = 40;
      o.clients = 4;
      o.client_changes = 10;
      o.d_files = 20;
      o.d_changes = 2;
      o.info_requests = 200;
      o.first_files = 100;
      o.big_mib = 10;
      o.add_small = 500;
      o.add_large = 2000;
      o.strace_changes = 10;
      o.start_contents = 2000;
      o.start_versions = 10000;
      o.start_runs = 2;
    } else if (arg == "--rows") {
      o.rows.clear();
      std::istringstream list(take());
      for (std::string key; std::getline(list, key, ',');) o.rows.push_back(key);
    } else if (const auto n = numbers.find(arg); n != numbers.end()) {
      const int v = std::stoi(take());
      if (v < 1) throw std::invalid_argument(arg + " must be at least 1");
      o.*(n->second) = v;
    } else if (arg.rfind("-", 0) == 0) {
      throw std::invalid_argument("unknown flag " + arg);
    } else {
      o.binaries.push_back(fs::absolute(arg));
    }
  }
  if (o.binaries.empty() || o.binaries.size() > 2) throw std::invalid_argument("give one or two joxs binaries");
  for (const auto& b : o.binaries) {
    if (!fs::is_regular_file(b)) throw std::invalid_argument(b.string() + " is not a file");
  }
  for (const auto& key : o.rows) {
    static const std::vector<std::string> known = {"f1", "f", "d", "info", "first", "big", "add", "start"};
    if (std::find(known.begin(), known.end(), key) == known.end()) throw std::invalid_argument("unknown row " + key);
  }
  return o;
}

// The driver's own scratch directory, removed at the end.
struct Scratch {
  Scratch() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / fmt::format("joxs-load-{}", ::getpid());
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "load_bench: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Scratch scratch;
    Jobs maker(o, scratch.path);
    std::vector<Measured> results;
    for (Job& job : maker.make()) {
      const size_t first = results.size();
      for (const Row& row : job.rows) results.push_back({row, std::vector<std::vector<Sample>>(o.binaries.size())});
      for (int rep = 0; rep < o.reps; ++rep) {
        for (size_t b = 0; b < o.binaries.size(); ++b) {
          // What the last run left to write back goes to the disk now, not
          // during the next run's timed part.
          ::sync();
          const auto start = Clock::now();
          const std::vector<Sample> samples = job.run(o.binaries[b]);
          for (size_t r = 0; r < samples.size(); ++r) {
            Measured& m = results[first + r];
            m.per_binary[b].push_back(samples[r]);
            std::cerr << fmt::format("{} rep {} binary {}: {} {}\n", m.row.label, rep + 1, b + 1,
                                     num(samples[r].value), m.row.unit);
          }
          std::cerr << fmt::format("  ({:.1f} s)\n", seconds_since(start));
          std::error_code ec;
          fs::remove_all(scratch.path / "run", ec);
        }
      }
    }
    std::vector<std::optional<double>> syncs(o.binaries.size());
    if (std::find(o.rows.begin(), o.rows.end(), "f1") != o.rows.end()) {
      for (size_t b = 0; b < o.binaries.size(); ++b) {
        syncs[b] = maker.syncs_per_change(o.binaries[b]);
        if (!syncs[b]) std::cerr << "strace is missing or cannot attach: no fsync counts\n";
      }
    }
    print_results(o, results, syncs);
  } catch (const std::exception& e) {
    std::cerr << "load_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
