// The change commands over TCP: change new, delete and edit on the caller's
// pending changes, the change list and list status, the changelist and
// pendinglist queries, and the pending command that moves opened files
// between pending changes. Workspaces, host records, changes, opened files,
// locks and shelves are written straight into the server directory before
// the server starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/change.hpp"

namespace fs = std::filesystem;
using e2e::Client;
using e2e::ServerDir;
using joxlib::ChangeFileInfo;
using joxlib::ChangeHeader;
using joxlib::ChangeInfo;
using joxlib::ChangelistHeader;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::PendingFileInfo;
using joxlib::PendingHeader;
using joxlib::PendingInfo;
using joxlib::PendinglistHeader;
using joxlib::PrivilegeLevel;

namespace {

// Changes seeded with this owner id come back with null user, host and workspace from list status,
// and with empty texts from the changelist and pendinglist queries.
constexpr int64_t kNoHost = 999;  // a host id without a host record

// Each table key becomes a file in `dir` named after the key without its first two characters,
// plus ".db". Tests use this to write tables before start() and to read them after server.stop().
joxlib::db::RepoDB open_tables(const fs::path& dir) {
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// A group with one grant of `level` on `path`, and an account in it.
void seed_account(const fs::path& dir, const std::string& name, PrivilegeLevel level, const std::string& path) {
  // The group is named after the account with "_group" appended, so every seeded account gets a
  // group of its own.
  joxlib::db::GroupDB groups((dir / "group.db").string());
  joxlib::db::GroupItem group;
  group.name = name + "_group";
  group.user = "admin";
  group.host = "test";
  group.time = joxlib::get_utc_time();
  groups.add_item(group);
  // The grant refers to the group by name; `level` and `path` decide which commands and paths the
  // account may use.
  joxlib::db::PrivilegeDB grants((dir / "privilege.db").string());
  joxlib::PrivilegeItem grant;
  grant.group_name = group.name;
  grant.permission = level;
  grant.path = path;
  grant.user = "admin";
  grant.host = "test";
  grant.time = group.time;
  grants.add_item(grant);
  // The account is linked by the group's numeric id, passed as text. It is looked up after
  // add_item, so this call must follow the insert.
  e2e::add_account(dir, name, std::to_string(groups.get_id_by_name(group.name)));
}

// Every workspace is owned by "boss" on the test host with root "/w/". A local path such as
// "/w/p/sub/c.h" then resolves through `mapping` to "//p/sub/c.h" in the pending tests.
void seed_workspace(const fs::path& dir, const std::string& name, const std::string& mapping) {
  joxlib::db::WorkspaceDB workspaces((dir / "workspace.db").string());
  joxlib::WorkspaceItem item;
  item.name = name;
  item.root = "/w/";
  item.mapping = mapping;
  item.user = "boss";
  item.host = e2e::kTestHost;
  item.time = joxlib::get_utc_time();
  workspaces.add_item(item);
}

// Writes rows straight into the tables of a server that has not started.
struct Seed {
  // Tests keep each Seed in a block that ends before start(). PendingCommand's Seed ends with
  // SetUp, also before start().
  explicit Seed(const fs::path& dir) : repo(open_tables(dir)) {}

  // Gives the id of the host record for this user, client host and workspace. Note that the call
  // takes them in the order user, client, workspace. Every change seeded from that id is owned by
  // the triple; the owner checks of the commands compare against it.
  int64_t host(const std::string& user, const std::string& workspace, const std::string& client = e2e::kTestHost) {
    return repo.host->lock()->add_if_not_exist(user, client, workspace);
  }
  // The library's own creation path. It gives the new change number, and the default text "seeded"
  // lets tests see that an untouched change kept it.
  int64_t pending(int64_t host_id, const std::string& desc = "seeded") {
    return joxlib::func::change::create_pending(desc, host_id, repo);
  }
  // A change created pending and then marked submitted.
  int64_t submitted(int64_t host_id, const std::string& desc = "seeded") {
    // Status 1 is what the listings report as submitted, and 0 as pending.
    const int64_t change = pending(host_id, desc);
    // The number is updated in place, so a submitted change keeps the number it was given while
    // pending.
    run(repo.change_status->lock()->conn(), "update cs set status=1 where change=(?1)", {change});
    return change;
  }
  // The file id is the first element of what add_if_not_exist returns for the single path.
  int64_t file(const std::string& path) { return repo.file->lock()->add_if_not_exist({path})[0]; }
  // A file version made by a submitted change.
  void version(int64_t change, int64_t file_id, int64_t v, const std::string& op) {
    // The version row holds (file, version, change). The operation goes into file_op under the
    // same file and version, bound separately because run() binds only integers.
    run(repo.file_change->lock()->conn(), "insert into change values (?1, ?2, ?3)", {file_id, v, change});
    joxlib::db::Statement st(repo.file_op->lock()->conn(), "insert into file_op values (?1, ?2, ?3)");
    st.bind(1, file_id);
    st.bind(2, v);
    st.bind(3, op);
    st.exec();
  }
  // A file opened in a pending change; gives its edit id.
  int64_t open(int64_t pending, const std::string& path, const std::string& op = "edit") {
    // Opening a path that has no file row creates it, so the same path opened in two changes
    // shares one file id.
    const int64_t file_id = file(path);
    int64_t edit_id = 0;
    {
      // The edit id is read from the connection while the lock on the edit table is still held.
      // The inner block then releases that lock before the edit_op table is locked.
      auto edit = repo.edit->lock();
      // NULL lets the table assign the edit id; the row ties the file to the pending change.
      run(edit->conn(), "insert into edit values (NULL, ?1, ?2)", {file_id, pending});
      edit_id = edit->conn().getLastInsertRowid();
    }
    // The operation ("edit", "add", "delete") is keyed by edit id. It therefore stays with the row
    // when the pending command later moves that row to another change.
    joxlib::db::Statement st(repo.edit_op->lock()->conn(), "insert into edit_op values (?1, ?2)");
    st.bind(1, edit_id);
    st.bind(2, op);
    st.exec();
    return edit_id;
  }
  void lock(int64_t edit_id, int64_t file_id) {
    // The lock row points at an edit id and a file id. Later checks show it still names the same
    // edit id after the file has moved.
    run(repo.lock->lock()->conn(), "insert into lock values (?1, ?2)", {edit_id, file_id});
  }
  void shelve(int64_t pending, const std::string& path) {
    const int64_t file_id = file(path);
    // The stored text is a fixed 129 characters (128 'a' then '3'). Only the presence of a shelf
    // row matters to these tests.
    repo.shelve->lock()->add_or_update_items({{0, pending, file_id, std::string(128, 'a') + "3"}});
  }

  // Binds each value to placeholder 1, 2, 3 … in list order, so the list must match the
  // placeholders of `sql` one for one.
  static void run(joxlib::db::Connection& conn, const char* sql, std::initializer_list<int64_t> values) {
    joxlib::db::Statement st(conn, sql);
    int i = 1;
    for (const int64_t v : values) st.bind(i++, v);
    st.exec();
  }

  joxlib::db::RepoDB repo;
};

// Comparing flag names rather than raw values makes a failure print readable names. The reply text
// is streamed with it to show why.
void expect_reply(const JoxMsg& msg, MsgFlags mf, const std::string& text) {
  EXPECT_EQ(joxlib::msg_flags_name(msg.mf), joxlib::msg_flags_name(mf)) << msg.detail;
  EXPECT_EQ(msg.detail, text);
}

// Used for new, delete, edit and list status. `max_number` of -1 matches the "no limit" default
// that listing() uses.
ChangeHeader change(const std::string& workspace, std::vector<int64_t> list = {}, const std::string& desc = "") {
  ChangeHeader h;
  h.workspace = workspace;
  h.change_list = std::move(list);
  h.desc = desc;
  h.max_number = -1;
  return h;
}

// With the defaults only `status` filters. For example, listing(0) lists every pending change in
// ascending order, and max_number 0 lists none.
ChangeHeader listing(int64_t status, const std::string& user = "", const std::string& workspace = "",
                     const std::string& host = "", int64_t max_number = -1, int64_t offset = 0,
                     bool descending = false) {
  ChangeHeader h;
  h.status = status;
  h.query_user = user;
  h.query_workspace = workspace;
  h.query_host = host;
  h.max_number = max_number;
  h.offset = offset;
  h.descending = descending;
  return h;
}

// The server for every test: the administrator "boss", the workspaces "ws1"
// and "ws2", a reader (Read on //), an account whose grants reach only //p/
// (Access), and one whose only grant is NoAccess.
class ChangeCommands : public ::testing::Test {
 protected:
  // Everything is written into the server directory before any test calls start(). Sessions are
  // opened in the same order as the names in as(), which depends on that order.
  void SetUp() override {
    server.create_admin("boss", "secret1");
    seed_account(server.dir(), "reader", PrivilegeLevel::Read, "//");
    seed_account(server.dir(), "narrow", PrivilegeLevel::Access, "//p/");
    seed_account(server.dir(), "nobody", PrivilegeLevel::NoAccess, "//");
    // ws1 maps //p/..., excludes //p/tmp/..., and maps the single file //q/one.txt. Paths such as
    // //r/... are therefore unmapped there, while ws2 maps everything.
    seed_workspace(server.dir(), "ws1", "//p/... --> p/...\n-//p/tmp/...\n//q/one.txt --> q1.txt\n");
    seed_workspace(server.dir(), "ws2", "//... --> ...\n");
    // The session index must line up with the name list in as(). Adding an account here means
    // adding it there in the same place.
    for (const char* name : {"boss", "reader", "narrow", "nobody"}) {
      sessions.push_back(e2e::open_session(server.dir(), name));
    }
  }

  void start() { server.start(); }

  // A name without a session, such as "ghost", gets an empty session. That is how tests reach the
  // "user … doesn't exist" reply.
  Client as(const std::string& name) {
    const std::vector<std::string> names = {"boss", "reader", "narrow", "nobody"};
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return Client{server, name, sessions[i]};
    }
    return Client{server, name, ""};
  }

  // On any reply other than Ok it returns an empty vector. Callers' size assertions then fail
  // instead of the reply text being parsed as JSON.
  std::vector<ChangeInfo> status_of(std::vector<int64_t> changes) {
    const JoxMsg msg = as("boss").one(CmdFlags::ChangeListStatus, change("", std::move(changes)));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<std::vector<ChangeInfo>>(msg.detail) : std::vector<ChangeInfo>{};
  }

  ServerDir server;
  std::vector<std::string> sessions;
};

// ---- change new ---------------------------------------------------------------

TEST_F(ChangeCommands, NewCreatesAPendingChangeOfTheCallersHostRecord) {
  // Each case checks the stored description. An empty text is replaced by "Default description.",
  // while a single blank is kept as given.
  start();
  struct Case {
    std::string desc;
    std::string stored;
  } cases[] = {{"", "Default description."}, {" ", " "}, {"fix the build", "fix the build"}};
  for (const Case& c : cases) {
    const JoxMsg msg = as("boss").one(CmdFlags::ChangeNew, change("ws1", {}, c.desc));
    ASSERT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    // The Ok reply of change new carries only the new change number as text.
    const int64_t number = std::stoll(msg.detail);
    const auto info = status_of({number});
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].status, 0);
    EXPECT_EQ(info[0].desc, c.stored);
    EXPECT_EQ(info[0].user, "boss");
    EXPECT_EQ(info[0].host, e2e::kTestHost);
    EXPECT_EQ(info[0].workspace, "ws1");
    EXPECT_TRUE(info[0].time.has_value());
  }
  // Numbers are handed out in turn.
  const JoxMsg a = as("boss").one(CmdFlags::ChangeNew, change("ws2"));
  const JoxMsg b = as("boss").one(CmdFlags::ChangeNew, change("ws2"));
  // Two calls in a row give consecutive numbers: if a is 5, b is 6.
  EXPECT_EQ(std::stoll(b.detail), std::stoll(a.detail) + 1);
}

TEST_F(ChangeCommands, OpeningRefusalsOfNewDeleteAndEdit) {
  start();
  struct Case {
    CmdFlags cmd;
    std::string user;
    std::string workspace;
    std::string error;
  } cases[] = {
      {CmdFlags::ChangeNew, "boss", "nows", "workspace nows doesn't exist"},
      {CmdFlags::ChangeNew, "boss", "", "workspace  doesn't exist"},
      {CmdFlags::ChangeDelete, "boss", "", "workspace  doesn't exist"},
      {CmdFlags::ChangeEdit, "boss", "ws9", "workspace ws9 doesn't exist"},
      {CmdFlags::ChangeNew, "reader", "ws1", "user reader doesn't have permission to create pending"},
      {CmdFlags::ChangeDelete, "reader", "ws1", "user reader doesn't have permission to delete pending"},
      {CmdFlags::ChangeEdit, "reader", "ws1", "user reader doesn't have permission to edit pending"},
      {CmdFlags::ChangeNew, "ghost", "ws1", "user ghost doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    expect_reply(as(c.user).one(c.cmd, change(c.workspace)), MsgFlags::Error, c.error);
  }
  // A wrong session is refused before the workspace is looked at.
  Client stale{server, "boss", "not-a-session"};
  // The workspace "nows" does not exist, yet the reply is the login error. This shows the session
  // check runs first.
  expect_reply(stale.one(CmdFlags::ChangeNew, change("nows")), MsgFlags::Error, "user boss needs to log in");

  // The refused reader's host record was created all the same, and nothing else.
  server.stop();
  joxlib::db::RepoDB repo = open_tables(server.dir());
  // Exactly one host record for reader, ws1 and the test host exists even though every command
  // reader sent was refused.
  const auto hosts = repo.host->lock()->get_list("reader", "ws1", e2e::kTestHost);
  EXPECT_EQ(hosts.size(), 1u);
  // No change was seeded in this test, so an empty pending list shows that none of the refused
  // commands created one.
  EXPECT_TRUE(repo.change_status->lock()->get_pendinglist().empty());
}

// ---- change delete ------------------------------------------------------------

TEST_F(ChangeCommands, DeleteRemovesEmptyPendingChangesOnly) {
  // One change per refusal reason: open files, a shelf, a shelf in the other workspace, and a
  // submitted change. There are also two empty pending changes of boss in ws1 that may be deleted.
  int64_t empty1 = 0, empty2 = 0, with_files = 0, shelved = 0, foreign_shelved = 0, submitted = 0;
  {
    Seed seed(server.dir());
    const int64_t mine = seed.host("boss", "ws1");
    const int64_t other_ws = seed.host("boss", "ws2");
    empty1 = seed.pending(mine);
    empty2 = seed.pending(mine);
    with_files = seed.pending(mine);
    seed.open(with_files, "//p/a.c");
    shelved = seed.pending(mine);
    seed.shelve(shelved, "//p/b.c");
    foreign_shelved = seed.pending(other_ws);
    seed.shelve(foreign_shelved, "//p/c.c");
    submitted = seed.submitted(mine);
  }
  start();
  const auto n = [](int64_t v) { return std::to_string(v); };
  struct Case {
    std::vector<int64_t> list;
    MsgFlags mf;
    std::string text;
  } refusals[] = {
      {{empty1, with_files}, MsgFlags::Error, "pending [" + n(with_files) + "] contain files, can not be deleted"},
      {{empty1, shelved}, MsgFlags::Error,
       "[" + n(shelved) + "] contains shelved files, you should delete shelved files first"},
      // Ownership is tested before the shelves.
      {{shelved, foreign_shelved}, MsgFlags::Error, "pending " + n(foreign_shelved) + " not in workspace ws1"},
      {{submitted}, MsgFlags::Error, "pending " + n(submitted) + " doesn't exist"},
      {{12345}, MsgFlags::Error, "pending 12345 doesn't exist"},
      {{}, MsgFlags::Ok, "[]"},
  };
  // Each refused list also names an empty change (empty1) first. The check after this loop shows
  // that a refused list deletes nothing, not even its valid entries.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.text);
    expect_reply(as("boss").one(CmdFlags::ChangeDelete, change("ws1", c.list)), c.mf, c.text);
  }
  // Nothing was deleted by the refusals.
  for (const auto& info : status_of({empty1, empty2, with_files, shelved, foreign_shelved, submitted})) {
    EXPECT_TRUE(info.status.has_value()) << info.change;
  }

  // Duplicates are accepted, and the reply echoes the list as sent, e.g. [e2,e1,e2] for empty2,
  // empty1, empty2.
  expect_reply(as("boss").one(CmdFlags::ChangeDelete, change("ws1", {empty2, empty1, empty2})), MsgFlags::Ok,
               "[" + n(empty2) + "," + n(empty1) + "," + n(empty2) + "]");
  const auto after = status_of({empty1, empty2, with_files});
  ASSERT_EQ(after.size(), 3u);
  // The two deleted changes read back as only their number with every other field null. with_files
  // stays pending with status 0.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(after[i].status || after[i].desc || after[i].time || after[i].user) << after[i].change;
  }
  EXPECT_EQ(after[2].status, 0);
}

// ---- change edit --------------------------------------------------------------

TEST_F(ChangeCommands, EditReplacesTheDescriptionOfOwnChanges) {
  // pending and submitted belong to boss in ws1, and foreign belongs to boss in ws2. The owner
  // differs only by workspace.
  int64_t pending = 0, submitted = 0, foreign = 0;
  {
    Seed seed(server.dir());
    const int64_t mine = seed.host("boss", "ws1");
    pending = seed.pending(mine);
    submitted = seed.submitted(mine);
    foreign = seed.pending(seed.host("boss", "ws2"));
  }
  start();
  const auto n = [](int64_t v) { return std::to_string(v); };
  struct Case {
    std::vector<int64_t> list;
    std::string error;
  } refusals[] = {
      {{40, foreign}, "[40] -- not exist"},
      {{pending, foreign}, "[" + n(foreign) + "] -- changelist hosted by others"},
      {{foreign, 41, 42}, "[41, 42] -- not exist"},
  };
  // The expected texts show that unknown numbers are reported before foreign ones. With any
  // unknown number present, all of them are listed joined by ", " and the foreign one is not
  // mentioned.
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    expect_reply(as("boss").one(CmdFlags::ChangeEdit, change("ws1", c.list, "nope")), MsgFlags::Error, c.error);
  }
  // The change itself is refused to the same user from another workspace.
  expect_reply(as("boss").one(CmdFlags::ChangeEdit, change("ws2", {submitted}, "nope")), MsgFlags::Error,
               "[" + n(submitted) + "] -- changelist hosted by others");

  // Pending and submitted alike; the answer echoes the list and the text.
  expect_reply(as("boss").one(CmdFlags::ChangeEdit, change("ws1", {submitted, pending}, "say \"why\"")),
               MsgFlags::Ok, "[[" + n(submitted) + "," + n(pending) + "],\"say \\\"why\\\"\"]");
  expect_reply(as("boss").one(CmdFlags::ChangeEdit, change("ws1", {}, "x")), MsgFlags::Ok, "[[],\"x\"]");
  // The foreign change keeps "seeded", and the edited submitted change keeps status 1.
  auto info = status_of({submitted, pending, foreign});
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].desc, "say \"why\"");
  EXPECT_EQ(info[0].status, 1);
  EXPECT_EQ(info[1].desc, "say \"why\"");
  EXPECT_EQ(info[2].desc, "seeded");
  // An empty text is stored empty: no default here.
  expect_reply(as("boss").one(CmdFlags::ChangeEdit, change("ws1", {pending}, "")), MsgFlags::Ok,
               "[[" + n(pending) + "],\"\"]");
  EXPECT_EQ(status_of({pending})[0].desc, "");
}

// ---- change list and list status ---------------------------------------------

TEST_F(ChangeCommands, ListFiltersOrdersAndPages) {
  // Creation order gives rising numbers: p0, s1, p1, p2, s2, p3, p4. p3 is boss in ws2 but on
  // "otherhost", so it matches the user filter and not the host filter.
  std::vector<int64_t> p;  // pending: boss/ws1 x3, reader/ws2, boss/ws2 from "otherhost"
  int64_t s1 = 0, s2 = 0;
  {
    Seed seed(server.dir());
    const int64_t boss1 = seed.host("boss", "ws1");
    const int64_t reader2 = seed.host("reader", "ws2");
    const int64_t boss_other = seed.host("boss", "ws2", "otherhost");
    p.push_back(seed.pending(boss1));
    s1 = seed.submitted(boss1);
    p.push_back(seed.pending(boss1));
    p.push_back(seed.pending(reader2));
    s2 = seed.submitted(reader2);
    p.push_back(seed.pending(boss_other));
    p.push_back(seed.pending(boss1));
  }
  start();
  const auto json = [](std::vector<int64_t> v) { return joxlib::to_json(v); };
  // Paging runs after ordering. Descending gives p4 p3 p2 p1 p0; offset 1 with max 2 skips p4 and
  // yields p3, p2. Ascending with offset 3 yields p3, p4.
  struct Case {
    const char* what;
    ChangeHeader request;
    std::string reply;
  } cases[] = {
      {"every pending change", listing(0), json(p)},
      {"every submitted change", listing(1), json({s1, s2})},
      {"status 2 lists nothing", listing(2), "[]"},
      {"a blank client host is tested too", listing(0, "", "", " "), "[]"},
      {"by user", listing(0, "boss"), json({p[0], p[1], p[3], p[4]})},
      {"by workspace", listing(0, "", "ws2"), json({p[2], p[3]})},
      {"by client host", listing(0, "", "", "otherhost"), json({p[3]})},
      {"all three", listing(0, "boss", "ws1", e2e::kTestHost), json({p[0], p[1], p[4]})},
      {"descending", listing(0, "", "", "", -1, 0, true), json({p[4], p[3], p[2], p[1], p[0]})},
      {"descending page", listing(0, "", "", "", 2, 1, true), json({p[3], p[2]})},
      {"ascending page", listing(0, "", "", "", 2, 3), json({p[3], p[4]})},
      {"no rows", listing(0, "", "", "", 0), "[]"},
      {"unknown client host", listing(0, "", "", "nohost"), "[]"},
  };
  // Every case is sent by boss, so only the filters change the result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_reply(as("boss").one(CmdFlags::ChangeList, c.request), MsgFlags::Ok, c.reply);
  }

  // A user filter must name an account exactly, so " boss" with a leading blank is unknown.
  struct Refusal {
    std::string user;
    ChangeHeader request;
    std::string error;
  } refusals[] = {
      {"boss", listing(0, "ghost"), "ghost -- user doesn't exist"},
      {"boss", listing(0, " boss"), " boss -- user doesn't exist"},
      {"boss", listing(0, "", "nows"), "nows -- workspace doesn't exist"},
      {"nobody", listing(0), "user nobody doesn't have permission to list changes"},
      // The filters come before the permission test.
      {"nobody", listing(0, "ghost"), "ghost -- user doesn't exist"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    expect_reply(as(r.user).one(CmdFlags::ChangeList, r.request), MsgFlags::Error, r.error);
  }
  // An unknown client host is answered with an empty list even without the grant.
  expect_reply(as("nobody").one(CmdFlags::ChangeList, listing(0, "", "", "nohost")), MsgFlags::Ok, "[]");
  EXPECT_NE(server.log_text().find("WARN nohost -- host doesn't exist"), std::string::npos);
}

TEST_F(ChangeCommands, ListStatusDescribesEveryNumber) {
  int64_t pending = 0, submitted = 0, orphan = 0;
  {
    Seed seed(server.dir());
    // An empty description given to create_pending is stored as "Default description.", as info[2]
    // shows below.
    pending = seed.pending(seed.host("reader", "ws2"), "");
    submitted = seed.submitted(seed.host("boss", "ws1"), "done");
    orphan = seed.pending(kNoHost, "lost");
  }
  start();
  // reader, with Read on //, may list status. The reply keeps the request's order and repeats 777
  // for each time it was asked.
  const JoxMsg msg = as("reader").one(CmdFlags::ChangeListStatus, change("", {submitted, 777, pending, orphan, 777}));
  ASSERT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
  const auto info = joxlib::from_json<std::vector<ChangeInfo>>(msg.detail);
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0].change, submitted);
  EXPECT_EQ(info[0].status, 1);
  EXPECT_EQ(info[0].user, "boss");
  EXPECT_EQ(info[0].workspace, "ws1");
  EXPECT_EQ(info[0].desc, "done");
  // A number never handed out: only the number.
  EXPECT_EQ(joxlib::to_json(info[1]),
            "{\"change\":777,\"status\":null,\"user\":null,\"host\":null,\"workspace\":null,\"desc\":null,"
            "\"time\":null}");
  EXPECT_EQ(info[2].user, "reader");
  EXPECT_EQ(info[2].desc, "Default description.");
  // An owner whose host record is gone is null.
  EXPECT_EQ(info[3].status, 0);
  // The orphan's status and description come from the change itself; only the owner fields are
  // null.
  EXPECT_FALSE(info[3].user || info[3].host || info[3].workspace);
  EXPECT_EQ(info[3].desc, "lost");
  EXPECT_EQ(info[4].change, 777);

  // nobody holds only a NoAccess grant, which is refused here.
  expect_reply(as("nobody").one(CmdFlags::ChangeListStatus, change("", {pending})), MsgFlags::Error,
               "user nobody doesn't have permission to list changes");
}

// ---- changelist and pendinglist queries ---------------------------------------

TEST_F(ChangeCommands, ChangelistQueryListsVersionsTheCallerMaySee) {
  int64_t submitted = 0, orphan = 0, pending = 0, gone_file = 0;
  {
    Seed seed(server.dir());
    const int64_t boss1 = seed.host("boss", "ws1");
    submitted = seed.submitted(boss1, "two files");
    seed.version(submitted, seed.file("//p/a.c"), 3, "edit");
    seed.version(submitted, seed.file("//r/b.c"), 1, "add");
    // No file row is created for this id, so the version has no path.
    gone_file = 4242;  // a version whose file row is gone
    seed.version(submitted, gone_file, 2, "delete");
    orphan = seed.submitted(kNoHost, "orphan");
    pending = seed.pending(boss1);
  }
  start();
  {
    // A header with no change numbers gives an empty list rather than an error.
    expect_reply(as("boss").one(CmdFlags::ChangeListQuery, ChangelistHeader{}), MsgFlags::Ok, "[]");
  }
  ChangelistHeader h;
  h.change_list = {submitted, orphan};
  const JoxMsg all = as("boss").one(CmdFlags::ChangeListQuery, h);
  ASSERT_EQ(all.mf, MsgFlags::Ok) << all.detail;
  const auto infos = joxlib::from_json<std::vector<ChangeFileInfo>>(all.detail);
  ASSERT_EQ(infos.size(), 2u);
  // The versions come back in the order they were seeded, and the one without a file row has a
  // null path.
  EXPECT_EQ(joxlib::to_json(infos[0].change_file_list),
            "[{\"arc_file\":\"//p/a.c\",\"version\":3,\"op\":\"edit\"},"
            "{\"arc_file\":\"//r/b.c\",\"version\":1,\"op\":\"add\"},"
            "{\"arc_file\":null,\"version\":2,\"op\":\"delete\"}]");
  EXPECT_EQ(infos[0].user, "boss");
  EXPECT_EQ(infos[0].host, e2e::kTestHost);
  EXPECT_EQ(infos[0].workspace, "ws1");
  EXPECT_EQ(infos[0].desc, "two files");
  // An owner that is gone reads as empty texts, not null.
  EXPECT_EQ(infos[1].user, "");
  EXPECT_EQ(infos[1].workspace, "");
  EXPECT_TRUE(infos[1].change_file_list.empty());

  // Grants on //p/ only: //r/b.c is left out, the pathless version stays.
  const JoxMsg some = as("narrow").one(CmdFlags::ChangeListQuery, h);
  ASSERT_EQ(some.mf, MsgFlags::Ok) << some.detail;
  EXPECT_EQ(joxlib::to_json(joxlib::from_json<std::vector<ChangeFileInfo>>(some.detail)[0].change_file_list),
            "[{\"arc_file\":\"//p/a.c\",\"version\":3,\"op\":\"edit\"},"
            "{\"arc_file\":null,\"version\":2,\"op\":\"delete\"}]");

  // A pending change counts as missing for this query, as does a number never handed out. Both are
  // named in the error and the valid change is not answered.
  h.change_list = {submitted, pending, 555};
  expect_reply(as("boss").one(CmdFlags::ChangeListQuery, h), MsgFlags::Error,
               "changelist [" + std::to_string(pending) + ", 555] -- not exist");
  // nobody gets the permission error even though the list has missing numbers, so this command
  // checks the grant before the numbers.
  expect_reply(as("nobody").one(CmdFlags::ChangeListQuery, h), MsgFlags::Error,
               "user nobody doesn't have permission to query change");
}

TEST_F(ChangeCommands, PendinglistQueryListsOpenedPathsTheCallerMaySee) {
  int64_t pending = 0, orphan = 0, submitted = 0, empty = 0;
  {
    Seed seed(server.dir());
    const int64_t reader2 = seed.host("reader", "ws2");
    pending = seed.pending(reader2, "work");
    seed.open(pending, "//p/a.c");
    seed.open(pending, "//r/b.c", "add");
    seed.open(pending, "//p/c.c", "delete");
    orphan = seed.pending(kNoHost);
    seed.open(orphan, "//p/d.c");
    empty = seed.pending(reader2);
    submitted = seed.submitted(reader2);
  }
  start();
  PendinglistHeader h;
  h.pending_list = {pending, orphan, empty};
  const JoxMsg all = as("boss").one(CmdFlags::PendingListQuery, h);
  ASSERT_EQ(all.mf, MsgFlags::Ok) << all.detail;
  const auto infos = joxlib::from_json<std::vector<PendingFileInfo>>(all.detail);
  ASSERT_EQ(infos.size(), 3u);
  // Paths come back in the order the files were opened, whatever their operation.
  EXPECT_EQ(infos[0].file_list, (std::vector<std::string>{"//p/a.c", "//r/b.c", "//p/c.c"}));
  EXPECT_EQ(infos[0].user, "reader");
  EXPECT_EQ(infos[0].workspace, "ws2");
  EXPECT_EQ(infos[0].desc, "work");
  EXPECT_EQ(infos[1].file_list, (std::vector<std::string>{"//p/d.c"}));
  // The orphan's owner fields are empty strings, as in the changelist query.
  EXPECT_EQ(infos[1].user, "");
  EXPECT_EQ(infos[1].host, "");
  EXPECT_EQ(infos[1].workspace, "");
  EXPECT_TRUE(infos[2].file_list.empty());

  // narrow's grant covers //p/ only, so //r/b.c is dropped from the same answer.
  const JoxMsg some = as("narrow").one(CmdFlags::PendingListQuery, h);
  ASSERT_EQ(some.mf, MsgFlags::Ok) << some.detail;
  EXPECT_EQ(joxlib::from_json<std::vector<PendingFileInfo>>(some.detail)[0].file_list,
            (std::vector<std::string>{"//p/a.c", "//p/c.c"}));

  // For this query a submitted change is missing, like an unknown number.
  h.pending_list = {submitted, pending, 888};
  expect_reply(as("boss").one(CmdFlags::PendingListQuery, h), MsgFlags::Error,
               "[" + std::to_string(submitted) + ", 888] -- not exist");
  // As with the changelist query, the grant is checked before the numbers.
  expect_reply(as("nobody").one(CmdFlags::PendingListQuery, h), MsgFlags::Error,
               "user nobody doesn't have permission to query pending");
}

// ---- pending ------------------------------------------------------------------

PendingHeader moving(std::vector<int64_t> pendings, std::vector<std::string> paths, int64_t target,
                     const std::string& rgx = "", const std::string& workspace = "ws1") {
  // A target of -1 asks for a new pending change, as the first move in MovesTheCallersOpenedFiles
  // shows. `rgx` filters candidates by base name, and the workspace defaults to ws1.
  PendingHeader h;
  h.workspace = workspace;
  h.pendinglist = std::move(pendings);
  h.path_list = std::move(paths);
  h.new_pending = target;
  h.rgx = rgx;
  return h;
}

// Layout: a (ws1) holds a locked //p/a.c, an added //p/b.h, the excluded //p/tmp/x.c and the
// unmapped //r/z.c. b (ws1) holds //p/sub/c.h and //p/sub/f.c, and c (ws2) holds //p/d.c and
// //p/sub/e.h. target (ws1) and foreign (ws2) are empty.
class PendingCommand : public ChangeCommands {
 protected:
  void SetUp() override {
    ChangeCommands::SetUp();
    seed_account(server.dir(), "editor", PrivilegeLevel::Edit, "//q/");
    // editor's session is appended last, which is why as() below takes sessions.back() for it.
    sessions.push_back(e2e::open_session(server.dir(), "editor"));
    Seed seed(server.dir());
    const int64_t mine = seed.host("boss", "ws1");
    const int64_t other = seed.host("boss", "ws2");
    a = seed.pending(mine);
    a_c = seed.open(a, "//p/a.c");
    seed.lock(a_c, seed.file("//p/a.c"));
    a_h = seed.open(a, "//p/b.h", "add");
    a_tmp = seed.open(a, "//p/tmp/x.c");
    a_out = seed.open(a, "//r/z.c");
    b = seed.pending(mine);
    b_h = seed.open(b, "//p/sub/c.h");
    b_c = seed.open(b, "//p/sub/f.c");
    c = seed.pending(other);
    c_d = seed.open(c, "//p/d.c");
    c_e = seed.open(c, "//p/sub/e.h");
    target = seed.pending(mine, "target");
    foreign = seed.pending(other);
  }

  // Hides the base as() only for "editor"; status_of still goes through the base, and so only
  // works for boss.
  Client as(const std::string& name) {
    if (name == "editor") return Client{server, name, sessions.back()};
    return ChangeCommands::as(name);
  }

  // Reads the edit table directly, so it may only run after server.stop(). It gives -100 when the
  // edit row is missing.
  int64_t pending_of(int64_t edit_id) {
    joxlib::db::RepoDB repo = open_tables(server.dir());
    const auto item = repo.edit->lock()->query_item_by_edit_id_list({edit_id});
    return item[0] ? item[0]->pending : -100;
  }
  // Counts every pending change through the server, so it needs the server running.
  size_t pending_count() {
    const JoxMsg msg = as("boss").one(CmdFlags::ChangeList, listing(0));
    return joxlib::from_json<std::vector<int64_t>>(msg.detail).size();
  }

  int64_t a = 0, b = 0, c = 0, target = 0, foreign = 0;
  int64_t a_c = 0, a_h = 0, a_tmp = 0, a_out = 0, b_h = 0, b_c = 0, c_d = 0, c_e = 0;
};

TEST_F(PendingCommand, RefusalsAndNothingToMove) {
  start();
  const auto n = [](int64_t v) { return std::to_string(v); };
  const size_t before = pending_count();
  struct Case {
    const char* what;
    std::string user;
    PendingHeader request;
    std::vector<JoxMsg> replies;
  } cases[] = {
      {"nothing named", "boss", moving({}, {}, -1), {{MsgFlags::Error, "no path to change"}}},
      {"a foreign target", "boss", moving({a}, {}, foreign),
       {{MsgFlags::Error, "pending " + n(foreign) + " not in workspace ws1"}}},
      {"a foreign source", "boss", moving({a, foreign}, {"//x/y"}, -1),
       {{MsgFlags::Error, "pending " + n(foreign) + " not in workspace ws1"}}},
      {"a submitted target", "boss", moving({a}, {}, 4711), {{MsgFlags::Error, "pending 4711 doesn't exist"}}},
      {"no grant to edit files", "reader", moving({}, {"//p/a.c"}, -1),
       {{MsgFlags::Error, "user reader doesn't have permission to edit files"}}},
      {"a bad filter", "boss", moving({}, {"//p/a.c"}, -1, "("), {}},
      {"an unknown workspace", "boss", moving({}, {"//p/a.c"}, -1, "", "nows"),
       {{MsgFlags::Error, "workspace nows doesn't exist"}}},
      {"an unmapped path", "boss", moving({}, {"//x/y", "/elsewhere/f"}, -1),
       {{MsgFlags::Error, "//x/y -- not mapped in current workspace"},
        {MsgFlags::Error, "/elsewhere/f -- not mapped in current workspace"},
        {MsgFlags::Warning, "no path to change"}}},
      {"an unsafe path", "boss", moving({}, {"//p/../r/z.c"}, -1), {}},
      {"opened by others only", "boss", moving({}, {"//p/d.c", "//p/nofile.c"}, -1),
       {{MsgFlags::Warning, "no path to change"}}},
      {"excluded or unmapped opened files", "boss", moving({}, {"//p/tmp/x.c", "//p/tmp/"}, -1),
       {{MsgFlags::Warning, "no path to change"}}},
      {"filtered out", "boss", moving({b}, {}, -1, "\\.txt$"), {{MsgFlags::Warning, "no path to change"}}},
      {"no edit grant on the path", "editor", moving({}, {"//p/a.c", "//q/one.txt"}, -1),
       {{MsgFlags::Error, "//p/a.c -- no edit permission"}, {MsgFlags::Warning, "no path to change"}}},
  };
  // Each case lists every reply the server sends, in order: an unmapped path gives one Error per
  // path and then the Warning that nothing is left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto msgs = as(c.user).send(CmdFlags::Pending, c.request);
    // These two cases are checked by kind and count rather than exact text, since their first
    // reply is not a fixed string.
    if (std::string(c.what) == "a bad filter" || std::string(c.what) == "an unsafe path") {
      // The engine's text (an Error) or the path refusal (a Warning), then
      // (for the path) nothing left to move.
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs[0].mf, std::string(c.what) == "an unsafe path" ? MsgFlags::Warning : MsgFlags::Error)
          << msgs[0].detail;
      if (std::string(c.what) == "an unsafe path") {
        ASSERT_EQ(msgs.size(), 2u);
        expect_reply(msgs[1], MsgFlags::Warning, "no path to change");
      } else {
        EXPECT_EQ(msgs.size(), 1u);
      }
      continue;
    }
    // A count mismatch stops the case before replies are compared one by one.
    ASSERT_EQ(msgs.size(), c.replies.size());
    for (size_t i = 0; i < msgs.size(); ++i) expect_reply(msgs[i], c.replies[i].mf, c.replies[i].detail);
  }
  // No new pending change was created by any of them.
  EXPECT_EQ(pending_count(), before);
  server.stop();
  // a_c still sits in a and c_d in c after every refusal.
  EXPECT_EQ(pending_of(a_c), a);
  EXPECT_EQ(pending_of(c_d), c);
}

TEST_F(PendingCommand, MovesTheCallersOpenedFiles) {
  start();
  int64_t moved_to_new = 0;
  // By pending change into a new one: the excluded and the unmapped files stay.
  {
    // Of a's four files, //p/tmp/x.c is excluded by ws1's mapping and //r/z.c is not mapped, so
    // only //p/a.c and //p/b.h move.
    const auto msgs = as("boss").send(CmdFlags::Pending, moving({a}, {}, -1));
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].mf, MsgFlags::Ok) << msgs[0].detail;
    const auto info = joxlib::from_json<PendingInfo>(msgs[0].detail);
    EXPECT_EQ(info.arc_file_list, (std::vector<std::string>{"//p/a.c", "//p/b.h"}));
    // foreign was the last change seeded, so the new change's number must be higher.
    EXPECT_GT(info.new_pending, foreign);
    const auto status = status_of({info.new_pending});
    EXPECT_EQ(status[0].desc, "Default description.");
    EXPECT_EQ(status[0].workspace, "ws1");
    moved_to_new = info.new_pending;
  }
  // By directory, file and pending change into an existing one, filtered on
  // base names: each file once, in candidate order; others' files ignored.
  {
    // //p/b.h, now in the new change, is named directly. //p/sub/ names c.h and f.c, the local
    // /w/p/sub/c.h names c.h again, and b adds both. After the .h filter, b.h and c.h each move
    // once; f.c stays in b, and c's //p/sub/e.h, though under //p/sub/, is left alone.
    const auto msgs =
        as("boss").send(CmdFlags::Pending, moving({b}, {"//p/b.h", "//p/sub/", "/w/p/sub/c.h"}, target, "\\.h$"));
    ASSERT_EQ(msgs.size(), 1u);
    expect_reply(msgs[0], MsgFlags::Ok,
                 "{\"new_pending\":" + std::to_string(target) + ",\"arc_file_list\":[\"//p/b.h\",\"//p/sub/c.h\"]}");
  }
  PendinglistHeader h;
  h.pending_list = {a, b, target, c};
  const JoxMsg lists = as("boss").one(CmdFlags::PendingListQuery, h);
  ASSERT_EQ(lists.mf, MsgFlags::Ok) << lists.detail;
  const auto infos = joxlib::from_json<std::vector<PendingFileInfo>>(lists.detail);
  ASSERT_EQ(infos.size(), 4u);
  // a keeps only the excluded and the unmapped file, and c in ws2 is untouched.
  EXPECT_EQ(infos[0].file_list, (std::vector<std::string>{"//p/tmp/x.c", "//r/z.c"}));
  EXPECT_EQ(infos[1].file_list, (std::vector<std::string>{"//p/sub/f.c"}));
  EXPECT_EQ(infos[2].file_list, (std::vector<std::string>{"//p/b.h", "//p/sub/c.h"}));
  EXPECT_EQ(infos[3].file_list, (std::vector<std::string>{"//p/d.c", "//p/sub/e.h"}));
  server.stop();

  // The moved rows keep their edit ids, so their operations and locks follow.
  EXPECT_EQ(pending_of(a_c), moved_to_new);
  EXPECT_EQ(pending_of(a_h), target);
  EXPECT_EQ(pending_of(b_h), target);
  joxlib::db::RepoDB repo = open_tables(server.dir());
  const int64_t file_id = repo.file->lock()->query_file_id("//p/a.c");
  // The lock on //p/a.c still names a_c, and a_h's operation is still "add".
  EXPECT_EQ(repo.lock->lock()->query({file_id})[0], a_c);
  EXPECT_EQ(repo.edit_op->lock()->query_by_id_list({a_h})[0], "add");
}

}  // namespace
