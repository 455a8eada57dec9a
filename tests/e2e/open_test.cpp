// Opening files in pending changes over TCP: add, edit and delete against a
// workspace and a history written straight into the server's tables before it
// starts, with every message each request sends, in order, and the opened
// files they leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/delete.hpp"
#include "joxlib/header/edit.hpp"

namespace fs = std::filesystem;
using e2e::Client;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::db::RepoDB;

namespace {

// The workspace mapping of every caller: the directory //p/ without //p/tmp/,
// and one file of //q/ under another name.
constexpr const char* kMapping = "//p/... --> p/...\n-//p/tmp/...\n//q/one.txt --> q1.txt\n";

// The submitted change that made every seeded version.
constexpr int64_t kSubmitted = 1;

RepoDB open_tables(const fs::path& dir) {
  return RepoDB::open([&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// A message as "<code> <text>", so that a mismatch shows both.
std::vector<std::string> shown(const std::vector<JoxMsg>& msgs) {
  std::vector<std::string> out;
  for (const JoxMsg& m : msgs) out.push_back(std::string(joxlib::msg_flags_name(m.mf)) + " " + m.detail);
  return out;
}

using Opened = std::tuple<std::string, int64_t, std::string>;  // arc path, pending, op

// The state a test server starts from (see SetUp for what each file is).
class OpenCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    seed_limited_account();
    RepoDB repo = open_tables(server.dir());
    add_workspace(repo, "ws", "boss");
    add_workspace(repo, "cws", "carol");
    add_workspace(repo, "bws", "bob");

    ids = repo.file->lock()->add_if_not_exist(
        {"//p/live.txt", "//p/gone.txt", "//p/regone.txt", "//p/added.txt", "//p/tmp/t.txt", "//p/shared.txt",
         "//p/locked.txt", "//p/mine.txt", "//p/selflock.txt", "//q/one.txt", "//p/sub/deep.txt"});
    {
      joxlib::db::MultiFileRead tx(repo.tx_main_path);
      repo.change_status->lock()->attach(tx.conn());
      repo.file_change->lock()->attach(tx.conn());
      repo.file_size->lock()->attach(tx.conn());
      tx.begin();
      joxlib::db::Statement cs(tx.conn(), "insert into change_status.cs values (?1, 1)");
      cs.bind(1, kSubmitted);
      cs.exec();
      joxlib::db::Statement change(tx.conn(), "insert into file_change.change values (?1, ?2, ?3)");
      joxlib::db::Statement size(tx.conn(), "insert into file_size.size values (?1, ?2, ?3)");
      auto version = [&](const std::string& path, int64_t v, std::optional<int64_t> bytes) {
        change.bind(1, id(path));
        change.bind(2, v);
        change.bind(3, kSubmitted);
        change.exec();
        size.bind(1, id(path));
        size.bind(2, v);
        size.bind(3, bytes);
        size.exec();
      };
      for (const char* live : {"//p/live.txt", "//p/tmp/t.txt", "//p/shared.txt", "//p/locked.txt", "//p/mine.txt",
                               "//p/selflock.txt", "//q/one.txt", "//p/sub/deep.txt"}) {
        version(live, 1, 10);
      }
      // Two files whose last version is a delete.
      for (const char* gone : {"//p/gone.txt", "//p/regone.txt"}) {
        version(gone, 1, 3);
        version(gone, 2, std::nullopt);
      }
      tx.commit();
    }
    joxlib::db::seed_counter(repo);

    boss_host = repo.host->lock()->add_if_not_exist("boss", e2e::kTestHost, "ws");
    const int64_t bob_host = repo.host->lock()->add_if_not_exist("bob", "box", "bws");
    bob_pending = joxlib::func::change::create_pending("", bob_host, repo);
    boss_pending = joxlib::func::change::create_pending("mine", boss_host, repo);
    // bob has //p/shared.txt and //p/locked.txt opened, and holds the lock of
    // //p/locked.txt; boss has //p/mine.txt and //p/selflock.txt opened and
    // holds the lock of //p/selflock.txt.
    open_row(repo, "//p/shared.txt", bob_pending, "edit");
    const int64_t bob_lock = open_row(repo, "//p/locked.txt", bob_pending, "edit");
    open_row(repo, "//p/mine.txt", boss_pending, "edit");
    const int64_t boss_lock = open_row(repo, "//p/selflock.txt", boss_pending, "edit");
    repo.lock->lock()->add({bob_lock, boss_lock}, {id("//p/locked.txt"), id("//p/selflock.txt")});
    // boss's workspace holds //p/live.txt and still the first version of
    // //p/gone.txt; it has synced the delete of //p/regone.txt.
    repo.local->lock()->add({{id("//p/live.txt"), 1, boss_host, 1111}, {id("//p/gone.txt"), 1, boss_host, 2222}});
    before = opened_files(repo);
  }

  // carol belongs to "dev", whose one grant is Edit on //p/ (enough to open
  // files there, not elsewhere).
  void seed_limited_account() {
    joxlib::db::GroupDB groups((server.dir() / "group.db").string());
    joxlib::db::GroupItem group;
    group.name = "dev";
    group.user = "admin";
    group.host = "test";
    group.time = joxlib::get_utc_time();
    groups.add_item(group);
    joxlib::db::PrivilegeDB grants((server.dir() / "privilege.db").string());
    joxlib::PrivilegeItem grant;
    grant.group_name = "dev";
    grant.permission = joxlib::PrivilegeLevel::Edit;
    grant.path = "//p/";
    grant.user = "admin";
    grant.host = "test";
    grant.time = group.time;
    grants.add_item(grant);
    e2e::add_account(server.dir(), "carol", std::to_string(groups.get_id_by_name("dev")));
  }

  static void add_workspace(RepoDB& repo, const std::string& name, const std::string& user) {
    joxlib::WorkspaceItem ws;
    ws.name = name;
    ws.root = "/w/";
    ws.mapping = kMapping;
    ws.user = user;
    ws.host = e2e::kTestHost;
    ws.time = joxlib::get_utc_time();
    repo.workspace->lock()->add_item(ws);
  }

  int64_t id(const std::string& path) const {
    static const std::vector<std::string> order{
        "//p/live.txt",   "//p/gone.txt",   "//p/regone.txt",   "//p/added.txt", "//p/tmp/t.txt",   "//p/shared.txt",
        "//p/locked.txt", "//p/mine.txt",   "//p/selflock.txt", "//q/one.txt",   "//p/sub/deep.txt"};
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == path) return ids.at(i);
    }
    throw std::out_of_range(path);
  }

  int64_t open_row(RepoDB& repo, const std::string& path, int64_t pending, const std::string& op) {
    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    repo.edit->lock()->attach(tx.conn());
    repo.edit_op->lock()->attach(tx.conn());
    tx.begin();
    joxlib::db::Statement edit(tx.conn(), "insert into edit.edit values (NULL, ?1, ?2)");
    edit.bind(1, id(path));
    edit.bind(2, pending);
    const int64_t edit_id = joxlib::db::insert_one(tx.conn(), edit);
    joxlib::db::Statement edit_op(tx.conn(), "insert into edit_op.edit_op values (?1, ?2)");
    edit_op.bind(1, edit_id);
    edit_op.bind(2, op);
    edit_op.exec();
    tx.commit();
    return edit_id;
  }

  // Every opened file as (arc path, pending, op), in edit id order.
  static std::vector<Opened> opened_files(RepoDB& repo) {
    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    repo.edit->lock()->attach(tx.conn());
    repo.edit_op->lock()->attach(tx.conn());
    repo.file->lock()->attach(tx.conn());
    joxlib::db::Statement st(tx.conn(),
                             "select f.path, e.pending, o.op from edit.edit e join edit_op.edit_op o on o.e_id = e.id "
                             "join file.file f on f.id = e.f_id order by e.id");
    std::vector<Opened> out;
    while (st.executeStep()) {
      out.emplace_back(joxlib::db::col_text(st, 0), joxlib::db::col_i64(st, 1), joxlib::db::col_text(st, 2));
    }
    return out;
  }

  // The opened files written since SetUp.
  std::vector<Opened> new_openings() {
    RepoDB repo = open_tables(server.dir());
    std::vector<Opened> all = opened_files(repo);
    return std::vector<Opened>(all.begin() + static_cast<std::ptrdiff_t>(before.size()), all.end());
  }

  std::vector<int64_t> pending_changes() {
    RepoDB repo = open_tables(server.dir());
    return repo.change_status->lock()->get_pendinglist();
  }

  void start() {
    server.start();
    boss.uid = server.login("boss", "secret1");
    carol.uid = e2e::open_session(server.dir(), "carol");
  }

  static joxlib::AddHeader add(std::vector<std::string> paths, int64_t pending = -1, std::string rgx = "",
                               std::string workspace = "ws") {
    joxlib::AddHeader h;
    h.workspace = std::move(workspace);
    h.pending = pending;
    h.arc_file_list = std::move(paths);
    h.rgx = std::move(rgx);
    return h;
  }
  template <class Header>
  static Header paths(std::vector<std::string> list, int64_t pending = -1, std::string rgx = "",
                      std::string workspace = "ws") {
    Header h;
    h.workspace = std::move(workspace);
    h.pending = pending;
    h.path_list = std::move(list);
    h.rgx = std::move(rgx);
    return h;
  }

  ServerDir server;
  Client boss{server, "boss", ""};
  Client carol{server, "carol", ""};
  std::vector<int64_t> ids;
  int64_t boss_host = 0;
  int64_t bob_pending = 0;
  int64_t boss_pending = 0;
  std::vector<Opened> before;
};

TEST_F(OpenCommands, AddOpensNewPathsInANewPendingChange) {
  start();
  const auto msgs =
      boss.send(CmdFlags::Add, add({"//p/new.txt", "//r/x.txt", "//p/tmp/new.txt", "//p/live.txt", "//p/a/../b.txt",
                                    "//p\\c\\..\\d.txt", "//p/added.txt", "//p/dir/", "//p\\bs.txt", "//p/new.txt",
                                    "//p/new.txt ", "//p/new.txt\xC2\xA0", " //p/new.txt"}));
  // Paths the workspace does not map or excludes are dropped silently; a
  // path in any but its canonical file spelling (a ".." component, a "\", a
  // trailing "/", a blank around it) is refused, so no second file can share
  // an arc-tree entry and client path; a path named twice is opened once.
  const int64_t created = boss_pending + 1;
  EXPECT_EQ(shown(msgs), (std::vector<std::string>{
                             "Warning //p/a/../b.txt -- invalid path, ignore",
                             "Warning //p\\c\\..\\d.txt -- invalid path, ignore",
                             "Warning //p/dir/ -- invalid path, ignore",
                             "Warning //p\\bs.txt -- invalid path, ignore",
                             "Warning //p/new.txt  -- invalid path, ignore",
                             "Warning //p/new.txt\xC2\xA0 -- invalid path, ignore",
                             "Warning  //p/new.txt -- invalid path, ignore",
                             "Warning //p/live.txt -- exists, ignore.",
                             "Ok {\"pending\":" + std::to_string(created) +
                                 ",\"arc_file_list\":[\"//p/new.txt\",\"//p/added.txt\"]}",
                         }));
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//p/new.txt", created, "add"},
                                                 {"//p/added.txt", created, "add"}}));
  RepoDB repo = open_tables(server.dir());
  EXPECT_EQ(repo.change_desc->lock()->query_desc(created), "Default description.");
  EXPECT_EQ(repo.change_host->lock()->query_by_change(created), boss_host);
  // Refused and unmapped paths got no file row; the new one did.
  const auto stored =
      repo.file->lock()->query({"//p/a/../b.txt", "//r/x.txt", "//p/new.txt", "//p/new.txt ", "//p\\bs.txt"});
  EXPECT_FALSE(stored.at(0));
  EXPECT_FALSE(stored.at(1));
  EXPECT_TRUE(stored.at(2));
  EXPECT_FALSE(stored.at(3));
  EXPECT_FALSE(stored.at(4));
}

TEST_F(OpenCommands, AddRefusesPathsWhoseMarkerCollides) {
  start();
  // A stored file's entry is the directory at its path holding "v": a new
  // path may not continue it with the component "v".
  auto msgs = boss.send(CmdFlags::Add, add({"//p/live.txt/v", "//p/live.txt/v/x.c", "//p/live.txt/vx",
                                            "//p/live.txt/w/v"}));
  EXPECT_EQ(shown(msgs), (std::vector<std::string>{
                             "Warning //p/live.txt/v -- collides with the arc-tree entry of //p/live.txt, ignore",
                             "Warning //p/live.txt/v/x.c -- collides with the arc-tree entry of //p/live.txt, ignore",
                             "Ok {\"pending\":" + std::to_string(boss_pending + 1) +
                                 ",\"arc_file_list\":[\"//p/live.txt/vx\",\"//p/live.txt/w/v\"]}",
                         }));

  // The other order: a stored path below P + "/v/" takes P's "v" place.
  msgs = boss.send(CmdFlags::Add, add({"//p/fresh/v/x.c"}));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mf, MsgFlags::Ok) << msgs[0].detail;
  msgs = boss.send(CmdFlags::Add, add({"//p/fresh"}));
  EXPECT_EQ(shown(msgs), (std::vector<std::string>{
                             "Warning //p/fresh -- collides with the arc-tree entry of //p/fresh/v/x.c, ignore",
                             "Error no path to add",
                         }));

  // Two new paths of one request that collide: the later one is refused.
  msgs = boss.send(CmdFlags::Add, add({"//p/n1", "//p/n1/v"}));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(shown({msgs[0]}),
            std::vector<std::string>{"Warning //p/n1/v -- collides with the arc-tree entry of //p/n1, ignore"});
  EXPECT_EQ(msgs[1].mf, MsgFlags::Ok) << msgs[1].detail;

  RepoDB repo = open_tables(server.dir());
  const auto stored = repo.file->lock()->query({"//p/live.txt/v", "//p/fresh", "//p/n1/v", "//p/n1"});
  // (//p/fresh/v itself would not collide: its entry only shares the
  // directory //p/fresh/v/ with that of //p/fresh/v/x.c.)
  EXPECT_FALSE(stored.at(0));
  EXPECT_FALSE(stored.at(1));
  EXPECT_FALSE(stored.at(2));
  EXPECT_TRUE(stored.at(3));
}

// An Add of an imported tree's size is answered whole: every new path opened
// in one new pending change, in request order.
TEST_F(OpenCommands, ALargeAddIsAnsweredWhole) {
  start();
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) paths.push_back("//p/import/d" + std::to_string(i % 200) + "/f" + std::to_string(i));
  const auto msgs = boss.send(CmdFlags::Add, add(paths));
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].mf, MsgFlags::Ok) << msgs[0].detail;
  const auto info = joxlib::from_json<joxlib::AddInfo>(msgs[0].detail);
  EXPECT_EQ(info.pending, boss_pending + 1);
  EXPECT_EQ(info.arc_file_list, paths);
  const std::vector<Opened> opened = new_openings();
  ASSERT_EQ(opened.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(opened[i], (Opened{paths[i], info.pending, "add"})) << i;
  }
}

TEST_F(OpenCommands, AddReAddsDeletedFilesTheWorkspaceNoLongerHolds) {
  start();
  const auto msgs = boss.send(CmdFlags::Add, add({"//p/gone.txt", "//p/regone.txt"}, boss_pending));
  EXPECT_EQ(shown(msgs), (std::vector<std::string>{
                             "Warning //p/gone.txt -- not latest version in ws testhost, ignore",
                             "Ok {\"pending\":" + std::to_string(boss_pending) +
                                 ",\"arc_file_list\":[\"//p/regone.txt\"]}",
                         }));
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//p/regone.txt", boss_pending, "add"}}));
}

TEST_F(OpenCommands, RefusalsBeforeAnyFileIsOpened) {
  start();
  struct Case {
    const char* name;
    Client* who;
    CmdFlags cmd;
    std::string request;
    std::vector<std::string> messages;
  };
  auto edit = [](auto... a) { return joxlib::to_json(paths<joxlib::EditHeader>(a...)); };
  auto del = [](auto... a) { return joxlib::to_json(paths<joxlib::DeleteHeader>(a...)); };
  const std::string other = std::to_string(bob_pending);
  const std::vector<Case> cases{
      {"empty add", &boss, CmdFlags::Add, joxlib::to_json(add({})), {"Error no path to add"}},
      {"empty edit", &boss, CmdFlags::Edit, edit(std::vector<std::string>{}), {"Error no path to edit"}},
      {"empty delete", &boss, CmdFlags::Delete, del(std::vector<std::string>{}), {"Error no path to delete"}},
      {"another host's pending change", &boss, CmdFlags::Add, joxlib::to_json(add({"//p/new.txt"}, bob_pending)),
       {"Error pending " + other + " not in user boss pending"}},
      {"a submitted change", &boss, CmdFlags::Edit,
       edit(std::vector<std::string>{"//p/live.txt"}, kSubmitted),
       {"Error pending 1 doesn't exist"}},
      {"no workspace", &boss, CmdFlags::Delete, del(std::vector<std::string>{"//p/live.txt"}, -1, "", ""),
       {"Error missing workspace."}},
      {"unknown workspace", &boss, CmdFlags::Add, joxlib::to_json(add({"//p/new.txt"}, -1, "", "nope")),
       {"Error workspace nope doesn't exist"}},
      {"bad filter", &boss, CmdFlags::Add, joxlib::to_json(add({"//p/new.txt"}, -1, "(")),
       {"Error missing ): ("}},
      {"filter on the base name only", &boss, CmdFlags::Add, joxlib::to_json(add({"//p/b/c.txt"}, -1, "b")),
       {"Error no path to add"}},
      {"every candidate refused", &boss, CmdFlags::Edit,
       edit(std::vector<std::string>{"//p/mine.txt", "//p/locked.txt"}),
       {"Warning //p/mine.txt -- currently edited in pending " + std::to_string(boss_pending) + ", ignore.",
        "Warning //p/locked.txt -- locked by bob pending " + other + " in workspace bws host box, ignore.",
        "Error no path to edit"}},
      {"add outside the caller's grants", &carol, CmdFlags::Add,
       joxlib::to_json(add({"//q/one.txt"}, -1, "", "cws")),
       {"Warning //q/one.txt -- no add permission, ignore", "Error no path to add"}},
      {"edit outside the caller's grants", &carol, CmdFlags::Edit,
       edit(std::vector<std::string>{"//q/one.txt"}, -1, "", "cws"),
       {"Error //q/one.txt -- no edit permission", "Error no path to edit"}},
  };
  const auto pendings = pending_changes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    joxlib::CmdFlags cmd = c.cmd;
    std::vector<JoxMsg> msgs;
    if (cmd == CmdFlags::Add) msgs = c.who->send(cmd, joxlib::from_str<joxlib::AddHeader>(c.request));
    if (cmd == CmdFlags::Edit) msgs = c.who->send(cmd, joxlib::from_str<joxlib::EditHeader>(c.request));
    if (cmd == CmdFlags::Delete) msgs = c.who->send(cmd, joxlib::from_str<joxlib::DeleteHeader>(c.request));
    EXPECT_EQ(shown(msgs), c.messages);
  }
  // Nothing was opened and no pending change was made.
  EXPECT_EQ(new_openings(), std::vector<Opened>{});
  EXPECT_EQ(pending_changes(), pendings);
}

TEST_F(OpenCommands, EditThroughDirectoriesAndLocalPaths) {
  start();
  const auto msgs =
      boss.send(CmdFlags::Edit, paths<joxlib::EditHeader>({"//p/missing.txt", "//r/x.txt", "/w/q1.txt", "//p/"}));
  const std::string mine = std::to_string(boss_pending);
  const std::string bobs = std::to_string(bob_pending);
  const int64_t created = boss_pending + 1;
  // //p/ stands for every stored file below it that has a version, in the
  // order of their paths: the excluded //p/tmp/t.txt is dropped silently,
  // //p/added.txt (no version) only logged.
  EXPECT_EQ(shown(msgs),
            (std::vector<std::string>{
                "Error //r/x.txt -- not mapped in current workspace",
                "Error //p/missing.txt -- not exist, ignore",
                "Warning //p/gone.txt -- last version is deleted, ignore.",
                "Warning //p/locked.txt -- locked by bob pending " + bobs + " in workspace bws host box, ignore.",
                "Warning //p/mine.txt -- currently edited in pending " + mine + ", ignore.",
                "Warning //p/regone.txt -- last version is deleted, ignore.",
                "Warning //p/selflock.txt -- locked by self in pending " + mine + ", ignore.",
                "Warning //p/selflock.txt -- currently edited in pending " + mine + ", ignore.",
                "Warning //p/shared.txt -- also edited by bob pending " + bobs + " in workspace bws host box.",
                "Recv {\"pending\":" + std::to_string(created) +
                    ",\"arc_file_list\":[\"//q/one.txt\",\"//p/live.txt\",\"//p/shared.txt\",\"//p/sub/deep.txt\"]}",
            }));
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//q/one.txt", created, "edit"},
                                                 {"//p/live.txt", created, "edit"},
                                                 {"//p/shared.txt", created, "edit"},
                                                 {"//p/sub/deep.txt", created, "edit"}}));
  const std::string log = server.log_text();
  EXPECT_NE(log.find("//p/missing.txt -- no file id"), std::string::npos) << log;
  EXPECT_NE(log.find("//p/added.txt -- not exist, ignore"), std::string::npos) << log;
}

TEST_F(OpenCommands, DeleteRepliesWithLocalPathsAndRecordedTimes) {
  start();
  // //p/sub/deep.txt is named by its local path and found under //p/sub/ too:
  // it is opened once.
  const auto msgs = boss.send(CmdFlags::Delete,
                              paths<joxlib::DeleteHeader>({"//p/live.txt", "//q/one.txt", "/w/p/sub/deep.txt", "//p/sub/"}, boss_pending));
  ASSERT_EQ(msgs.size(), 1u) << shown(msgs).front();
  EXPECT_EQ(msgs[0].mf, MsgFlags::Recv);
  const auto info = joxlib::from_json<joxlib::DeleteInfo>(msgs[0].detail);
  EXPECT_EQ(info.pending, boss_pending);
  ASSERT_EQ(info.delete_item_list.size(), 3u);
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<int64_t>>> expected{
      {"//p/live.txt", "/w/p/live.txt", 1111}, {"//q/one.txt", "/w/q1.txt", std::nullopt},
      {"//p/sub/deep.txt", "/w/p/sub/deep.txt", std::nullopt}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& item = info.delete_item_list[i];
    EXPECT_EQ(std::make_tuple(item.arc_file, item.client_file, item.mod_time), expected[i]);
  }
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//p/live.txt", boss_pending, "delete"},
                                                 {"//q/one.txt", boss_pending, "delete"},
                                                 {"//p/sub/deep.txt", boss_pending, "delete"}}));
}

TEST_F(OpenCommands, FilterAndPermissionOnFilesUnderADirectory) {
  start();
  // carol may open files under //p/ only: the directory // resolves to //p/
  // and //q/one.txt, and the latter is refused by name with a message; the
  // filter keeps base names holding "live".
  const auto msgs = carol.send(CmdFlags::Edit, paths<joxlib::EditHeader>({"//"}, -1, "live", "cws"));
  const int64_t created = boss_pending + 1;
  EXPECT_EQ(shown(msgs), (std::vector<std::string>{
                             "Error //q/one.txt -- no edit permission",
                             "Recv {\"pending\":" + std::to_string(created) + ",\"arc_file_list\":[\"//p/live.txt\"]}",
                         }));
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//p/live.txt", created, "edit"}}));
}

TEST_F(OpenCommands, AFileAlreadyOpenedByTheCallerIsNotOpenedAgain) {
  start();
  const auto first = boss.send(CmdFlags::Add, add({"//p/fresh.txt"}, boss_pending));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mf, MsgFlags::Ok);
  const auto second = boss.send(CmdFlags::Add, add({"//p/fresh.txt"}));
  EXPECT_EQ(shown(second),
            (std::vector<std::string>{
                "Warning //p/fresh.txt -- currently edited in pending " + std::to_string(boss_pending) + ", ignore.",
                "Error no path to add"}));
  EXPECT_EQ(new_openings(), (std::vector<Opened>{{"//p/fresh.txt", boss_pending, "add"}}));
}

}  // namespace
