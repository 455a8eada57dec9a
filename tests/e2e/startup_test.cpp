// The set-up dialogue of "joxs init" on a real terminal, and the repair of a
// submit that was interrupted after its commit.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/user.hpp"

namespace fs = std::filesystem;
using e2e::ServerDir;

namespace {

// "joxs init" on a pseudo-terminal: the test reads what it prints and types
// the answers, the way an operator would.
class Terminal {
 public:
  // `fault` names a fault point the run triggers (test builds only).
  explicit Terminal(const fs::path& dir, const std::string& fault = "") {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      if (!fault.empty()) ::setenv("JOXS_FAULT", (fault + ":1:fail").c_str(), 1);
      const std::string exe = (dir / "joxs").string();
      ::execl(exe.c_str(), exe.c_str(), "init", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `text` has appeared in the output (carriage returns of the
  // terminal removed); throws after a few seconds.
  void expect(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen_.find(text, consumed_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("never printed: " + text);
      if (!read_some()) throw std::runtime_error("output ended before: " + text + "\n" + seen_);
    }
    consumed_ = seen_.find(text, consumed_) + text.size();
  }

  void type(const std::string& line) { (void)!::write(master_, line.data(), line.size()); }

  // Waits for the process to end and gives its exit code.
  int wait() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return seen_; }

 private:
  bool read_some() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 200) == 0) return true;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') seen_.push_back(buf[i]);
    }
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
  size_t consumed_ = 0;
};

// The table handle on a server directory's files.
joxlib::db::RepoDB open_tables(const fs::path& dir) {
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// The rows of one table file.
int64_t count_rows(const fs::path& file, const std::string& table) {
  joxlib::db::Connection conn(file.string());
  joxlib::db::Statement st(conn, "select count(*) from " + table);
  joxlib::db::first_row(st);
  return joxlib::db::col_i64(st, 0);
}

// Answers the dialogue's questions with the name boss and the password
// "pass word".
void answer_init(Terminal& tty) {
  tty.expect("Please input new name for admin:\n");
  tty.type("boss\n");
  tty.expect("\nPassword: ");
  tty.type("pass word\n");
  tty.expect("\nType Password Again: ");
  tty.type("pass word\n");
}

}  // namespace

TEST(ServerInit, FreshServerTranscript) {
  ServerDir server;
  Terminal tty(server.dir());
  tty.expect("Please input new name for admin:\n");
  tty.type("  boss  \n");
  tty.expect("\nPassword: ");
  tty.type(" pass word \n");
  tty.expect("\nType Password Again: ");
  tty.type(" pass word \n");
  tty.expect("Initialize admin group: Ok(1)\n");
  tty.expect("Initialize privilege: Ok(1)\n");
  tty.expect("Initialize admin user: Ok(1)\n");
  tty.expect("Initialize admin success, now you can run joxs to start server\n");
  tty.expect("press Enter to close...\n");
  tty.type("\n");
  EXPECT_EQ(tty.wait(), 0);
  // Passwords are read with echo off.
  EXPECT_EQ(tty.output().find("pass word"), std::string::npos) << tty.output();

  // The name is stored trimmed; the password exactly as typed.
  joxlib::db::UserDB users((server.dir() / "user.db").string());
  EXPECT_TRUE(users.validate_passwd("boss", " pass word "));
  EXPECT_FALSE(users.validate_passwd("boss", "pass word"));
  joxlib::db::GroupDB groups((server.dir() / "group.db").string());
  EXPECT_EQ(users.query("boss").parent_id_list, std::to_string(groups.get_id_by_name("admin")));

  // A second run finds the account and asks nothing.
  const e2e::Exit again = server.run({"init"});
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.out.find("ERROR user has been initialized, ignore"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("Please input"), std::string::npos);
}

// The group, its grant and the account are written together: a set-up that
// fails half-way leaves none of them, and the next run completes it.
TEST(ServerInit, FailureHalfWayLeavesNothingAndARerunCompletes) {
#ifndef JOXS_FAULT_POINTS
  GTEST_SKIP() << "fault points are not compiled into this build";
#endif
  ServerDir server;
  for (const char* fault : {"init_after_group", "init_after_grant"}) {
    SCOPED_TRACE(fault);
    Terminal tty(server.dir(), fault);
    answer_init(tty);
    EXPECT_EQ(tty.wait(), 1);
    // The fault fired, and the write stopped there.
    EXPECT_NE(tty.output().find(std::string("fault point ") + fault), std::string::npos) << tty.output();
    EXPECT_EQ(count_rows(server.dir() / "group.db", "user_group"), 0);
    EXPECT_EQ(count_rows(server.dir() / "privilege.db", "privilege"), 0);
    EXPECT_EQ(count_rows(server.dir() / "user.db", "user"), 0);
  }

  Terminal tty(server.dir());
  answer_init(tty);
  tty.expect("Initialize admin group: Ok(1)\n");
  tty.expect("Initialize privilege: Ok(1)\n");
  tty.expect("Initialize admin user: Ok(1)\n");
  tty.expect("press Enter to close...\n");
  tty.type("\n");
  EXPECT_EQ(tty.wait(), 0);
  EXPECT_EQ(count_rows(server.dir() / "group.db", "user_group"), 1);
  EXPECT_EQ(count_rows(server.dir() / "privilege.db", "privilege"), 1);
  EXPECT_EQ(count_rows(server.dir() / "user.db", "user"), 1);
}

// An "admin" group left without its grant gets the grant at the next run;
// the group is not written twice.
TEST(ServerInit, ExistingGroupWithoutItsGrantGetsIt) {
  ServerDir server;
  {
    joxlib::db::GroupDB groups((server.dir() / "group.db").string());
    joxlib::db::GroupItem admin;
    admin.name = "admin";
    groups.add_item(admin);
  }
  Terminal tty(server.dir());
  answer_init(tty);
  tty.expect("Initialize privilege: Ok(1)\n");
  tty.expect("Initialize admin user: Ok(1)\n");
  tty.expect("press Enter to close...\n");
  tty.type("\n");
  EXPECT_EQ(tty.wait(), 0);
  EXPECT_EQ(tty.output().find("Initialize admin group"), std::string::npos) << tty.output();
  EXPECT_EQ(count_rows(server.dir() / "group.db", "user_group"), 1);
  joxlib::db::PrivilegeDB grants((server.dir() / "privilege.db").string());
  const auto rows = grants.query_by_group_list({"admin"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].permission, joxlib::PrivilegeLevel::Admin);
  EXPECT_EQ(rows[0].path, "//");

  // With everything in place, the server starts and the account logs in.
  server.start();
  EXPECT_FALSE(server.login("boss", "pass word").empty());
}

TEST(ServerInit, Refusals) {
  {
    // Standard input closed at the name prompt: an empty name.
    ServerDir server;
    const e2e::Exit exit = server.run({"init", "extra", "arguments"}, "");
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.out.find("Please input new name for admin:\nadmin name should not be empty\n"), std::string::npos)
        << exit.out;
  }
  {
    // A second password that differs is a mismatch; nothing is created.
    ServerDir server;
    Terminal tty(server.dir());
    tty.expect("Please input new name for admin:\n");
    tty.type("boss\n");
    tty.expect("\nPassword: ");
    tty.type("secret1\n");
    tty.expect("\nType Password Again: ");
    tty.type("\n");
    tty.expect("password mismatch.\n");
    EXPECT_EQ(tty.wait(), 0);
    EXPECT_NE(tty.output().find("WARN Initialize admin failed."), std::string::npos);
    joxlib::db::UserDB users((server.dir() / "user.db").string());
    EXPECT_EQ(users.count(), 0);
  }
  {
    // No terminal for the password prompt: the read fails and the process
    // ends with the error line.
    ServerDir server;
    const e2e::Exit exit = server.run({"init"}, "boss\n");
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.err.rfind("Error: JoxError { detail: ", 0), 0u) << exit.err;
  }
  {
    // A failed insert ends the dialogue with its error: no success line, and
    // nothing of the set-up written. (A group table of another shape makes
    // the insert fail.)
    ServerDir server;
    {
      joxlib::db::Connection conn = joxlib::db::open_connection((server.dir() / "group.db").string());
      conn.exec("create table user_group (id integer primary key, name text)");
    }
    Terminal tty(server.dir());
    tty.expect("Please input new name for admin:\n");
    tty.type("boss\n");
    tty.expect("\nPassword: ");
    tty.type("secret1\n");
    tty.expect("\nType Password Again: ");
    tty.type("secret1\n");
    tty.expect("Initialize admin: Err(JoxError { detail: ");
    EXPECT_EQ(tty.wait(), 1);
    EXPECT_EQ(tty.output().find("Initialize admin success"), std::string::npos) << tty.output();
    EXPECT_EQ(tty.output().find("Initialize privilege"), std::string::npos) << tty.output();
    EXPECT_EQ(count_rows(server.dir() / "privilege.db", "privilege"), 0);
    EXPECT_EQ(count_rows(server.dir() / "user.db", "user"), 0);
  }
  {
    // "INIT" is not "init": the server starts serving (and, with no account,
    // refuses with the reminder).
    ServerDir server;
    const e2e::Exit exit = server.run({"INIT"});
    EXPECT_EQ(exit.code, 0);
    EXPECT_NE(exit.out.find("Please run \"joxs init\""), std::string::npos);
  }
}

TEST(ServerRepair, InterruptedSubmitIsFinishedAtStart) {
  ServerDir server;
  server.create_admin("boss", "secret1");
  {
    joxlib::db::RepoDB repo = open_tables(server.dir());
    const auto ids = repo.file->lock()->add_if_not_exist({"//a/b.txt", "//c.txt", "//other.txt"});
    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    repo.file_size->lock()->attach(tx.conn());
    repo.file_change->lock()->attach(tx.conn());
    repo.change_time->lock()->attach(tx.conn());
    repo.change_host->lock()->attach(tx.conn());
    repo.pending_writing->lock()->attach(tx.conn());
    tx.begin();
    auto run = [&](const char* sql, std::initializer_list<std::optional<int64_t>> values) {
      joxlib::db::Statement st(tx.conn(), sql);
      int i = 1;
      for (const auto& v : values) st.bind(i++, v);
      st.exec();
    };
    // Change 5: //a/b.txt version 2 (an edit) and //c.txt version 1 (a
    // delete, no size); its time row exists, its host row does not.
    run("insert into file_size.size values (?1, ?2, ?3)", {ids[0], 2, 10});
    run("insert into file_change.change values (?1, ?2, ?3)", {ids[0], 2, 5});
    run("insert into file_size.size values (?1, ?2, ?3)", {ids[1], 1, std::nullopt});
    run("insert into file_change.change values (?1, ?2, ?3)", {ids[1], 1, 5});
    run("insert into change_time.ct values (?1, ?2)", {5, 1700000000000});
    // Change 6 was finished already: no marker is due for its file.
    run("insert into file_size.size values (?1, ?2, ?3)", {ids[2], 1, 3});
    run("insert into file_change.change values (?1, ?2, ?3)", {ids[2], 1, 6});
    run("insert into pending_writing.pending_writing values (?1)", {5});
    tx.commit();
  }
  // A marker that already exists is left as it is.
  fs::create_directories(server.dir() / "root" / "a" / "b.txt");
  std::ofstream(server.dir() / "root" / "a" / "b.txt" / "v") << "keep";

  server.start();
  EXPECT_TRUE(fs::exists(server.dir() / "root" / "c.txt" / "v"));
  EXPECT_EQ(fs::file_size(server.dir() / "root" / "a" / "b.txt" / "v"), 4u);
  EXPECT_FALSE(fs::exists(server.dir() / "root" / "other.txt"));
  const std::string log = server.log_text();
  EXPECT_NE(log.find("INFO recover -- //a/b.txt#2"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO recover -- //c.txt#1"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO recover finish -- 5"), std::string::npos) << log;
  server.stop();
  joxlib::db::RepoDB repo = open_tables(server.dir());
  EXPECT_TRUE(repo.pending_writing->lock()->get_submitlist().empty());
}

namespace {

// What log/ holds: each file's name with its inode and size.
std::map<std::string, std::pair<ino_t, uintmax_t>> log_files(const fs::path& dir) {
  std::map<std::string, std::pair<ino_t, uintmax_t>> out;
  for (const auto& entry : fs::directory_iterator(dir / "log")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      out[entry.path().filename().string()] = {st.st_ino, static_cast<uintmax_t>(st.st_size)};
    }
  }
  return out;
}

}  // namespace

// "init" leaves nothing for the first start to complete, and refuses to run
// beside a server on the same directory (as a second server does). A refused
// process writes nothing into the server's folders: with the live log a few
// hundred bytes short of its segment, a single line of the refused process
// would roll it away from under the running server.
TEST(ServerInit, LeavesAnEmptyLogAndRefusesBesideARunningServer) {
  constexpr uintmax_t kSegment = 1048576;
  ServerDir server("log_segment_size = " + std::to_string(kSegment) + "\n");
  Terminal tty(server.dir());
  answer_init(tty);
  tty.expect("press Enter to close...\n");
  tty.type("\n");
  ASSERT_EQ(tty.wait(), 0);
  EXPECT_EQ(count_rows(server.dir() / "commit_log.db", "commit_record"), 0);
  server.start();
  ASSERT_TRUE(server.log_has("server listening..."));
  EXPECT_EQ(server.log_text().find("recover --"), std::string::npos) << server.log_text();
  // The start's probe connection is the server's last line until a request
  // comes: it ends without a message.
  ASSERT_TRUE(server.log_has("failed to fill whole buffer"));

  const fs::path live = server.dir() / "log" / "joxs.log";
  const uintmax_t padded = kSegment - 300;
  ASSERT_LT(fs::file_size(live), padded);
  {
    // Lines of dots up to the padded size.
    std::string pad(padded - fs::file_size(live), '.');
    for (size_t i = 99; i < pad.size(); i += 100) pad[i] = '\n';
    pad.back() = '\n';
    std::ofstream(live, std::ios::app | std::ios::binary) << pad;
  }
  ASSERT_EQ(fs::file_size(live), padded);
  const auto before = log_files(server.dir());

  const std::string refusal =
      "another joxs process (a server or init) is running on " + server.dir().string() + "; stop it first";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "server" : "init");
    const e2e::Exit refused = server.run(args, "boss\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("Error: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.out << refused.err;
    EXPECT_EQ(log_files(server.dir()), before);
  }
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.login("boss", "pass word").empty());

  // The login's lines went on into the live file, where the padding ends.
  std::string after;
  for (int i = 0; i < 100 && after.find("connected from ip 127.0.0.1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(live, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(padded));
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(after.find("connected from ip 127.0.0.1"), std::string::npos) << after;
  const auto now = log_files(server.dir());
  ASSERT_EQ(now.count("joxs.log"), 1u);
  EXPECT_EQ(now.at("joxs.log").first, before.at("joxs.log").first);
  EXPECT_EQ(now.size(), before.size());
}
