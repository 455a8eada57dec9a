// The erase command against a real server: files, versions, opened files,
// locks, have-lists and arc-tree entries are written straight into a server
// directory before it starts; the test erases over TCP as a client and reads
// the tables and the arc tree afterwards.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/header/erase.hpp"
#include "joxlib/workspace.hpp"

namespace fs = std::filesystem;
using e2e::Caller;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::EraseHeader;
using joxlib::EraseInfo;
using joxlib::MsgFlags;

namespace {

joxlib::db::RepoDB open_tables(const fs::path& dir) {
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// Runs statements with integer or text values on one table file.
void run_sql(const fs::path& db, const std::string& text, const std::vector<std::string>& texts,
             const std::vector<int64_t>& ints = {}) {
  joxlib::db::Connection conn = joxlib::db::open_connection(db.string());
  joxlib::db::Statement st(conn, text);
  int i = 1;
  for (const auto& t : texts) st.bind(i++, t);
  for (const auto v : ints) st.bind(i++, v);
  st.exec();
}

int64_t count(const fs::path& db, const std::string& text, int64_t key) {
  joxlib::db::Connection conn = joxlib::db::open_connection(db.string());
  joxlib::db::Statement st(conn, text);
  st.bind(1, key);
  joxlib::db::first_row(st);
  return joxlib::db::col_i64(st, 0);
}

// The rows that name one file id, table by table.
struct PerFile {
  const char* db;
  const char* sql;
};
const PerFile kFileRows[] = {
    {"file.db", "select count(*) from file where id=?1"},
    {"file_change.db", "select count(*) from change where f_id=?1"},
    {"file_op.db", "select count(*) from file_op where f_id=?1"},
    {"file_size.db", "select count(*) from size where f_id=?1"},
    {"local.db", "select count(*) from local where f_id=?1"},
    {"edit.db", "select count(*) from edit where f_id=?1"},
    {"lock.db", "select count(*) from lock where f_id=?1"},
};

// A server directory with an administrator "boss" and arc files written
// straight into its tables.
class EraseServer {
 public:
  EraseServer() { server.create_admin("boss", "secret1"); }

  fs::path root() const { return server.dir() / "root"; }
  fs::path db(const char* name) const { return server.dir() / name; }

  // A stored file with one submitted version in change 5, a have-list row of
  // host 1, a hash row and, when `marker`, its arc-tree entry. Gives its id.
  int64_t add_file(const std::string& path, bool marker = true) {
    int64_t id = 0;
    {
      joxlib::db::RepoDB repo = open_tables(server.dir());
      id = repo.file->lock()->add_if_not_exist({path})[0];
    }
    run_sql(db("file_change.db"), "insert into change values (?1, 1, 5)", {}, {id});
    run_sql(db("file_op.db"), "insert into file_op values (?1, 1, 'add')", {}, {id});
    run_sql(db("file_size.db"), "insert into size values (?1, 1, 10)", {}, {id});
    run_sql(db("hash.db"), "insert into hash values (?1, 1, 'h')", {}, {id});
    run_sql(db("local.db"), "insert into local values (?1, 1, 1, 0)", {}, {id});
    run_sql(db("change_status.db"), "insert or ignore into cs values (5, 1)", {});
    if (marker) make_marker(root() / path.substr(2));
    return id;
  }

  // Opens file `id` in pending change `pending` and, when `locked`, locks it.
  void open_file(int64_t id, int64_t pending, bool locked) {
    run_sql(db("change_status.db"), "insert or ignore into cs values (?1, 0)", {}, {pending});
    joxlib::db::Connection conn = joxlib::db::open_connection(db("edit.db").string());
    joxlib::db::Statement st(conn, "insert into edit values (NULL, ?1, ?2)");
    st.bind(1, id);
    st.bind(2, pending);
    const int64_t edit_id = joxlib::db::insert_one(conn, st);
    run_sql(db("edit_op.db"), "insert into edit_op values (?1, 'edit')", {}, {edit_id});
    if (locked) run_sql(db("lock.db"), "insert into lock values (?1, ?2)", {}, {edit_id, id});
  }

  // A path left in the erasing queue by an earlier erase.
  void queue(const std::string& path) {
    joxlib::db::ErasingDB erasing(db("erasing.db").string());  // creates the table
    run_sql(db("erasing.db"), "insert into erasing_file values (?1)", {path});
  }

  std::vector<std::string> queued() {
    joxlib::db::ErasingDB erasing(db("erasing.db").string());
    return erasing.get_path_list();
  }

  static void make_marker(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "v").flush();
  }

  int64_t rows_of(int64_t id) {
    int64_t total = 0;
    for (const PerFile& t : kFileRows) total += count(db(t.db), t.sql, id);
    return total;
  }

  Caller log_in() { return e2e::log_in(server, "boss", "secret1"); }

  std::vector<joxlib::JoxMsg> erase(const Caller& caller, std::vector<std::string> paths, std::string rgx = "") {
    auto h = e2e::head<EraseHeader>(caller);
    h.arc_path_list = std::move(paths);
    h.rgx = std::move(rgx);
    return server.request(CmdFlags::Erase, joxlib::to_json(h));
  }

  // The EraseInfo of a successful erase (one Recv message).
  EraseInfo erased(const Caller& caller, std::vector<std::string> paths, std::string rgx = "") {
    const auto msgs = erase(caller, std::move(paths), std::move(rgx));
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.size() != 1 || msgs[0].mf != MsgFlags::Recv) {
      ADD_FAILURE() << (msgs.empty() ? std::string("no reply") : msgs.back().detail);
      return {};
    }
    return joxlib::from_str<EraseInfo>(msgs[0].detail);
  }

  ServerDir server;
};

// Sets or clears the immutable flag, which keeps even root from removing a
// file. False when the file system does not support it.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

using Paths = std::vector<std::string>;

}  // namespace

TEST(Erase, DirectoryErasesEveryRowOfItsFiles) {
  EraseServer s;
  const int64_t a = s.add_file("//proj/a.txt");
  const int64_t b = s.add_file("//proj/sub/b.tmp");
  const int64_t other = s.add_file("//other/d.txt");
  // //proj/a.txt is opened in two pending changes of different hosts and
  // locked in the first; //other/d.txt is opened too and must keep its rows.
  s.open_file(a, 10, true);
  s.open_file(a, 11, false);
  s.open_file(other, 11, true);
  s.server.start();
  const Caller boss = s.log_in();

  const EraseInfo info = s.erased(boss, {"//proj/", "//nothing/", "//other/none.txt"});
  EXPECT_EQ(info.process_erasing_path_list, Paths{"//proj/"});
  EXPECT_TRUE(info.unable_to_deleted_file_list.empty());

  EXPECT_EQ(s.rows_of(a), 0);
  EXPECT_EQ(s.rows_of(b), 0);
  EXPECT_EQ(s.rows_of(other), 7);
  EXPECT_EQ(count(s.db("edit_op.db"), "select count(*) from edit_op where e_id>=?1", 0), 1);
  // Hash rows, change rows and the pending changes stay.
  EXPECT_EQ(count(s.db("hash.db"), "select count(*) from hash where f_id=?1", a), 1);
  EXPECT_EQ(count(s.db("change_status.db"), "select count(*) from cs where change>=?1", 5), 3);

  // The entries go, the directories above them stay, the queue is empty.
  EXPECT_FALSE(fs::exists(s.root() / "proj" / "a.txt"));
  EXPECT_FALSE(fs::exists(s.root() / "proj" / "sub" / "b.tmp"));
  EXPECT_TRUE(fs::is_directory(s.root() / "proj" / "sub"));
  EXPECT_TRUE(fs::exists(s.root() / "other" / "d.txt" / "v"));
  EXPECT_TRUE(s.queued().empty());

  // A file added again at an erased path gets a new id.
  joxlib::db::FileDB files(s.db("file.db").string());
  EXPECT_GT(files.add_if_not_exist({"//proj/a.txt"})[0], other);
}

// Groups with one grant each, for callers with less than the administrator.
void seed_grant(const fs::path& dir, const std::string& group, joxlib::PrivilegeLevel level, const std::string& path) {
  joxlib::db::GroupDB groups((dir / "group.db").string());
  joxlib::db::GroupItem g;
  g.name = group;
  g.user = "admin";
  g.host = "test";
  g.time = joxlib::get_utc_time();
  groups.add_item(g);
  joxlib::db::PrivilegeDB grants((dir / "privilege.db").string());
  joxlib::PrivilegeItem grant;
  grant.group_name = group;
  grant.permission = level;
  grant.path = path;
  grant.user = "admin";
  grant.host = "test";
  grant.time = g.time;
  grants.add_item(grant);
  e2e::add_account(dir, group + "_user", std::to_string(groups.get_id_by_name(group)));
}

TEST(Erase, RefusalsEraseNothing) {
  EraseServer s;
  const int64_t a = s.add_file("//a.txt");
  s.add_file("//d/x.txt");
  seed_grant(s.server.dir(), "writers", joxlib::PrivilegeLevel::Write, "//");
  s.server.start();
  const Caller boss = s.log_in();
  const Caller writer{"writers_user", e2e::open_session(s.server.dir(), "writers_user")};

  struct Case {
    const char* name;
    const Caller* caller;
    Paths paths;
    std::string rgx;
    std::string error;  // the whole text; empty: only the start is known
    std::string starts_with;
  };
  const Case cases[] = {
      {"no admin grant", &writer, {"//a.txt"}, "", "user writers_user doesn't have permission to erase path", ""},
      {"nothing stored", &boss, {"//none/", "//none.txt"}, "", "no path to erase", ""},
      {"filter keeps nothing", &boss, {"//a.txt", "//d/"}, "\\.tmp$", "no path to erase", ""},
      // Not canonical and not a stored file's exact text: each path gets the
      // invalid-path warning.
      {"path outside the arc", &boss, {"//d/../a.txt", "/a.txt", "//d/./x.txt", "//a.txt ", "//d\\x.txt"}, "",
       "no path to erase", ""},
      {"pattern does not compile", &boss, {"//a.txt"}, "(", "", "missing )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msgs = s.erase(*c.caller, c.paths, c.rgx);
    ASSERT_FALSE(msgs.empty());
    const joxlib::JoxMsg& last = msgs.back();
    if (std::string(c.name) == "path outside the arc") {
      ASSERT_EQ(msgs.size(), c.paths.size() + 1);
      for (size_t i = 0; i < c.paths.size(); ++i) {
        EXPECT_EQ(msgs[i].mf, MsgFlags::Warning);
        EXPECT_EQ(msgs[i].detail, c.paths[i] + " -- invalid path, ignore");
      }
    } else {
      ASSERT_EQ(msgs.size(), 1u);
    }
    EXPECT_EQ(last.mf, MsgFlags::Error);
    if (!c.error.empty()) {
      EXPECT_EQ(last.detail, c.error);
    }
    if (!c.starts_with.empty()) {
      EXPECT_NE(last.detail.find(c.starts_with), std::string::npos) << last.detail;
    }
    EXPECT_EQ(s.rows_of(a), 5);
    EXPECT_TRUE(fs::exists(s.root() / "a.txt" / "v"));
    EXPECT_TRUE(s.queued().empty());
  }
}

TEST(Erase, FilterAndPerFileGrantChooseTheFiles) {
  EraseServer s;
  const int64_t tmp = s.add_file("//p/y.tmp");
  const int64_t txt = s.add_file("//p/z.txt");
  const int64_t q = s.add_file("//q/x.txt");
  const int64_t deep = s.add_file("//p/deep/w.tmp");
  // An administrator of //p/ only.
  seed_grant(s.server.dir(), "p_admins", joxlib::PrivilegeLevel::Admin, "//p/");
  s.server.start();
  const Caller boss = s.log_in();
  const Caller p_admin{"p_admins_user", e2e::open_session(s.server.dir(), "p_admins_user")};

  // The filter reads base names: only the .tmp files go; a directory whose
  // files all fail it is not listed.
  EraseInfo info = s.erased(boss, {"//q/", "//p/"}, "\\.tmp$");
  EXPECT_EQ(info.process_erasing_path_list, Paths{"//p/"});
  EXPECT_EQ(s.rows_of(tmp), 0);
  EXPECT_EQ(s.rows_of(deep), 0);
  EXPECT_EQ(s.rows_of(txt), 5);

  // A path refused by the "erase" grant is dropped silently, yet listed
  // (once) when another path selects an erasable file.
  info = s.erased(p_admin, {"//q/x.txt", "//p/z.txt", "//q/x.txt"});
  EXPECT_EQ(info.process_erasing_path_list, (Paths{"//q/x.txt", "//p/z.txt"}));
  EXPECT_EQ(s.rows_of(txt), 0);
  EXPECT_EQ(s.rows_of(q), 5);
  EXPECT_TRUE(fs::exists(s.root() / "q" / "x.txt" / "v"));

  // Only refused files left: nothing to erase.
  const auto msgs = s.erase(p_admin, {"//q/"});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].detail, "no path to erase");
}

// A request that names a path twice, or a directory and a file below it,
// erases each file once and lists each request path once.
TEST(Erase, RepeatedPathsAreErasedAndReportedOnce) {
  EraseServer s;
  const int64_t a = s.add_file("//p/a.txt");
  const int64_t b = s.add_file("//p/b.txt");
  const int64_t c = s.add_file("//p/c.txt");
  s.server.start();
  const Caller boss = s.log_in();

  EraseInfo info = s.erased(boss, {"//p/a.txt", "//p/a.txt"});
  EXPECT_EQ(info.process_erasing_path_list, Paths{"//p/a.txt"});
  EXPECT_EQ(info.unable_to_deleted_file_list, Paths{});
  EXPECT_EQ(s.rows_of(a), 0);
  EXPECT_EQ(s.rows_of(b), 5);

  info = s.erased(boss, {"//p/", "//p/b.txt", "//p/", "//p/b.txt"});
  EXPECT_EQ(info.process_erasing_path_list, (Paths{"//p/", "//p/b.txt"}));
  EXPECT_EQ(s.rows_of(b), 0);
  EXPECT_EQ(s.rows_of(c), 0);
  EXPECT_EQ(s.queued(), Paths{});
}

TEST(Erase, CleanUpOfTheArcTree) {
  EraseServer s;
  s.add_file("//gone.txt", false);       // its entry is already missing
  s.add_file("//a/b");                   // its directory also holds //a/b/c
  s.add_file("//a/b/c");
  s.add_file("//stuck.txt");
  s.add_file("//x1.txt");
  s.add_file("//x2.txt");
  s.add_file("//again.txt");             // erased before, stored again since
  s.queue("//again.txt");
  s.queue("//../outside.txt");           // would lead out of the arc root
  EraseServer::make_marker(s.server.dir() / "outside.txt");
  s.queue("//link/evil.txt");            // through a symbolic link that leaves the root
  fs::create_directories(s.root());
  fs::create_directory_symlink(s.server.dir(), s.root() / "link");
  EraseServer::make_marker(s.server.dir() / "evil.txt");
  const bool immutable = set_immutable(s.root() / "stuck.txt" / "v", true);
  s.server.start();
  const Caller boss = s.log_in();

  EraseInfo info = s.erased(boss, {"//gone.txt", "//a/b", "//stuck.txt"});
  EXPECT_EQ(info.process_erasing_path_list, (Paths{"//gone.txt", "//a/b", "//stuck.txt"}));
  // //a/b: its "v" goes, its directory stays for //a/b/c and the failure is logged.
  EXPECT_FALSE(fs::exists(s.root() / "a" / "b" / "v"));
  EXPECT_TRUE(fs::exists(s.root() / "a" / "b" / "c" / "v"));
  EXPECT_NE(s.server.log_text().find("failed to remove dir " + (s.root() / "a" / "b").string() + ", err:"),
            std::string::npos);
  // The entry of the file stored again is kept and its path leaves the queue;
  // a path with no place in the arc tree is left alone, logged and dropped
  // from the queue; one whose entry leads out of the root through a link is
  // refused and stays queued.
  EXPECT_TRUE(fs::exists(s.root() / "again.txt" / "v"));
  EXPECT_TRUE(fs::exists(s.server.dir() / "outside.txt" / "v"));
  EXPECT_TRUE(s.server.log_has("erasing queue path //../outside.txt has no arc-tree entry, dropped"));
  EXPECT_TRUE(fs::exists(s.server.dir() / "evil.txt" / "v"));
  EXPECT_NE(s.server.log_text().find("refuse to clean up //link/evil.txt"), std::string::npos);

  if (!immutable) {
    EXPECT_EQ(s.queued(), Paths{"//link/evil.txt"});
    GTEST_SKIP() << "no immutable flag on this file system";
  }
  // A "v" that cannot be removed is reported by this erase and every later
  // one until it can be removed.
  EXPECT_EQ(info.unable_to_deleted_file_list, Paths{"//stuck.txt"});
  EXPECT_NE(s.server.log_text().find("WARN need to delete it manually -- //stuck.txt"), std::string::npos);
  info = s.erased(boss, {"//x1.txt"});
  EXPECT_EQ(info.unable_to_deleted_file_list, Paths{"//stuck.txt"});
  set_immutable(s.root() / "stuck.txt" / "v", false);
  info = s.erased(boss, {"//x2.txt"});
  EXPECT_TRUE(info.unable_to_deleted_file_list.empty());
  EXPECT_FALSE(fs::exists(s.root() / "stuck.txt"));
  EXPECT_EQ(s.queued(), Paths{"//link/evil.txt"});
}

namespace {

TEST(Erase, ShelvedFilesRepeatsAndQueuedPaths) {
  EraseServer s;
  const int64_t shelved = s.add_file("//s/a.txt");
  const int64_t dir_file = s.add_file("//d/x.txt");
  const int64_t queued = s.add_file("//q.txt");
  s.queue("//q.txt");  // left by an earlier erase; the file was stored again since
  const int64_t alias = s.add_file("//old.txt ", false);  // an older build stored this spelling
  int64_t pending = 0;
  {
    joxlib::db::RepoDB repo = open_tables(s.server.dir());
    joxlib::WorkspaceItem ws;
    ws.name = "ws";
    ws.root = "/w/";
    ws.mapping = "//s/ --> s/";
    ws.user = "boss";
    ws.host = e2e::kTestHost;
    repo.workspace->lock()->add_item(ws);
    joxlib::db::seed_counter(repo);
    const int64_t host = repo.host->lock()->add_if_not_exist("boss", e2e::kTestHost, "ws");
    pending = joxlib::func::change::create_pending("", host, repo);
    repo.shelve->lock()->add_or_update_items({{0, pending, shelved, "h"}});
  }
  s.server.start();
  const Caller boss = s.log_in();

  // A directory and a file in it, a queued path stored again, and a stored
  // file's exact (non-canonical) text: each file is erased once.
  EraseInfo info = s.erased(boss, {"//d/", "//d/x.txt", "//q.txt", "//old.txt ", "//s/a.txt"});
  EXPECT_EQ(info.process_erasing_path_list, (Paths{"//d/", "//d/x.txt", "//q.txt", "//old.txt ", "//s/a.txt"}));
  for (const int64_t id : {shelved, dir_file, queued, alias}) EXPECT_EQ(s.rows_of(id), 0) << id;
  EXPECT_FALSE(fs::exists(s.root() / "d" / "x.txt"));
  EXPECT_FALSE(fs::exists(s.root() / "q.txt"));
  EXPECT_TRUE(s.queued().empty());

  // The shelf row went with its file, so its pending change can be deleted.
  EXPECT_EQ(count(s.db("shelve.db"), "select count(*) from shelve where file_id=?1", shelved), 0);
  auto h = e2e::head<joxlib::ChangeHeader>(boss);
  h.workspace = "ws";
  h.change_list = {pending};
  const auto msgs = s.server.request(CmdFlags::ChangeDelete, joxlib::to_json(h));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mf, MsgFlags::Ok) << msgs[0].detail;
  EXPECT_EQ(count(s.db("change_status.db"), "select count(*) from cs where change=?1", pending), 0);
}

}  // namespace

// An erase keeps the change rows of the files it erases, so a change whose
// every file was erased looks like a change submitted without versions. A
// server folder is checked for the damage of older builds once, after its
// first start listens: a restart after an erase reports nothing. The same
// background clean-up then removes what interrupted uploads left.
TEST(Erase, ARestartAfterAnEraseReportsNoDamage) {
  EraseServer s;
  s.add_file("//proj/a.txt");
  const auto within_10s = [](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) ::usleep(50 * 1000);
    return done();
  };
  s.server.start();
  const fs::path checked = s.server.dir() / "old_damage_checked";
  ASSERT_TRUE(within_10s([&] { return fs::exists(checked); }));
  EXPECT_EQ(s.erased(s.log_in(), {"//proj/a.txt"}).process_erasing_path_list, Paths{"//proj/a.txt"});
  s.server.stop();

  const fs::path leftover = s.server.dir() / "data" / "ab" / "cd" / (std::string(130, 'e') + ".saving");
  fs::create_directories(leftover.parent_path());
  std::ofstream(leftover) << "partial";
  s.server.start();
  EXPECT_TRUE(within_10s([&] { return !fs::exists(leftover); }));
  EXPECT_EQ(s.server.log_text().find("older damage"), std::string::npos) << s.server.log_text();
}
