// The group commands over TCP: add, delete, edit, query and list, their
// refusals, the loop checks of edit, what a delete does to the groups' and the
// accounts' lists, and a reply that a client does not read.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/header/group.hpp"
#include "joxlib/header/privilege.hpp"

using e2e::Client;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::GroupHeader;
using joxlib::GroupQueryItem;
using joxlib::JoxMsg;
using joxlib::MsgFlags;

namespace {

GroupHeader group(const std::string& name, std::optional<std::string> parents = std::nullopt,
                  std::optional<std::string> email = std::nullopt, std::optional<std::string> desc = std::nullopt) {
  GroupHeader h;
  h.grp_name = name;
  h.groups = std::move(parents);
  h.email = std::move(email);
  h.desc = std::move(desc);
  return h;
}

void expect_reply(const JoxMsg& msg, MsgFlags mf, const std::string& text) {
  EXPECT_EQ(joxlib::msg_flags_name(msg.mf), joxlib::msg_flags_name(mf)) << msg.detail;
  EXPECT_EQ(msg.detail, text);
}

class GroupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");  // group "admin" is id 1
    server.start();
    boss.uid = server.login("boss", "secret1");
  }

  JoxMsg add(const std::string& name, std::optional<std::string> parents = std::nullopt) {
    return boss.one(CmdFlags::GroupAdd, group(name, std::move(parents)));
  }
  // Adds the groups in order; each must succeed.
  void add_all(const std::vector<std::pair<std::string, std::optional<std::string>>>& groups) {
    for (const auto& [name, parents] : groups) {
      expect_reply(add(name, parents), MsgFlags::Ok, "add group " + name + " success.");
    }
  }
  GroupQueryItem query(const std::string& name) {
    const JoxMsg msg = boss.one(CmdFlags::GroupQuery, group(name));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<GroupQueryItem>(msg.detail) : GroupQueryItem{};
  }
  std::vector<GroupQueryItem> list() {
    const JoxMsg msg = boss.one(CmdFlags::GroupList, group(""));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<std::vector<GroupQueryItem>>(msg.detail)
                                  : std::vector<GroupQueryItem>{};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& item : list()) out.push_back(item.name);
    return out;
  }

  ServerDir server;
  Client boss{server, "boss", ""};
};

TEST_F(GroupCommands, AddThenQueryAndListShowTheGroup) {
  const int64_t before = joxlib::get_utc_time();
  GroupHeader h = group("dev", std::nullopt, " dev@example.com ", "C:\\team\\dev");
  expect_reply(boss.one(CmdFlags::GroupAdd, h), MsgFlags::Ok, "add group dev success.");
  const int64_t after = joxlib::get_utc_time();

  const GroupQueryItem dev = query("dev");
  EXPECT_EQ(dev.name, "dev");
  EXPECT_EQ(dev.email, "dev@example.com");  // trimmed
  EXPECT_EQ(dev.desc, "C:/team/dev");       // backslashes made slashes
  EXPECT_EQ(dev.group, "");
  EXPECT_EQ(dev.user, "boss");
  EXPECT_EQ(dev.host, e2e::kTestHost);
  EXPECT_GE(dev.time, before);
  EXPECT_LE(dev.time, after);

  // Absent e-mail and description are stored as empty texts.
  add_all({{"ops", std::nullopt}});
  const GroupQueryItem ops = query("ops");
  EXPECT_EQ(ops.email, "");
  EXPECT_EQ(ops.desc, "");

  EXPECT_EQ(names(), (std::vector<std::string>{"admin", "dev", "ops"}));
  const std::string log = server.log_text();
  EXPECT_NE(log.find("127.0.0.1 -- group add -- user:boss, host:testhost, group_name:dev, "
                     "email:Some(\" dev@example.com \"), description:Some(\"C:\\\\team\\\\dev\"), parent_groups:None"),
            std::string::npos);
  EXPECT_NE(log.find("127.0.0.1 -- group query -- user:boss, host:testhost, group_name:dev"), std::string::npos);
  EXPECT_NE(log.find("127.0.0.1 -- group list -- user:boss, host:testhost"), std::string::npos);
}

TEST_F(GroupCommands, ParentsAreResolvedSortedAndShownByName) {
  add_all({{"a", std::nullopt}, {"b", std::nullopt}});  // ids 2 and 3
  // Blanks and empty pieces are dropped, repeats kept once, ids sorted.
  add_all({{"c", "b, ,a,b,"}, {"d", " , "}});
  EXPECT_EQ(e2e::group_row(server.dir(), "c").parent_id_list, "2,3");
  EXPECT_EQ(query("c").group, "a,b");
  EXPECT_EQ(e2e::group_row(server.dir(), "d").parent_id_list, "");
  EXPECT_EQ(query("d").group, "");
  const auto all = list();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].name, "c");
  EXPECT_EQ(all[3].group, "a,b");
}

TEST_F(GroupCommands, AddRefusalsWriteNothing) {
  add_all({{"dev", std::nullopt}});
  struct Case {
    GroupHeader request;
    std::string error;
  };
  const Case cases[] = {
      {group("dev", "admin", "x@y", "other"), "group dev already exists."},
      {group("qa", "admin, nope"), "group nope doesn't exists."},
      {group("qa", "qa"), "group qa doesn't exists."},  // not there yet
      {group(""), "invalid group name \"\": a group name must not be empty or contain \",\""},
      {group("a,b"), "invalid group name \"a,b\": a group name must not be empty or contain \",\""},
  };
  for (const Case& c : cases) {
    expect_reply(boss.one(CmdFlags::GroupAdd, c.request), MsgFlags::Error, c.error);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"admin", "dev"}));
  EXPECT_EQ(query("dev").desc, "");
  EXPECT_NE(server.log_text().find("ERROR group dev already exists."), std::string::npos);
}

TEST_F(GroupCommands, EditChangesOnlyWhatDiffers) {
  add_all({{"a", std::nullopt}, {"b", std::nullopt}, {"c", "a"}});
  const GroupQueryItem first = query("c");

  // Same parents in another order, with repeats: nothing to change.
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c", "a,a")), MsgFlags::Warning, "no change to group c.");
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c")), MsgFlags::Warning, "no change to group c.");
  const GroupQueryItem same = query("c");
  EXPECT_EQ(same.time, first.time);
  EXPECT_EQ(same.user, first.user);

  add_all({{"d", "b,a"}});
  expect_reply(boss.one(CmdFlags::GroupEdit, group("d", "a ,b")), MsgFlags::Warning, "no change to group d.");

  // E-mail and description, normalised; absent parents stay.
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c", std::nullopt, " c@x ", "x\\y")), MsgFlags::Ok,
               "update group c success.");
  GroupQueryItem c = query("c");
  EXPECT_EQ(c.email, "c@x");
  EXPECT_EQ(c.desc, "x/y");
  EXPECT_EQ(c.group, "a");
  EXPECT_GE(c.time, first.time);

  // New parents; then an empty parents text clears them.
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c", "b,a")), MsgFlags::Ok, "update group c success.");
  EXPECT_EQ(query("c").group, "a,b");
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c", " , ")), MsgFlags::Ok, "update group c success.");
  c = query("c");
  EXPECT_EQ(c.group, "");
  EXPECT_EQ(c.email, "c@x");
}

TEST_F(GroupCommands, EditRefusesUnknownGroupsAndLoops) {
  // a <- b <- c: a is an ancestor of b and of c.
  add_all({{"a", std::nullopt}, {"b", "a"}, {"c", "b"}, {"z", std::nullopt}});
  struct Case {
    GroupHeader request;
    std::string error;
  };
  const Case cases[] = {
      {group("nope", "a"), "group nope doesn't exists."},
      {group("a", "z,nope"), "group nope doesn't exists."},
      {group("a", "z,a"), "group level self loop error, a should not be parent of self"},
      {group("a", "z,c"), "group level loop error, a is already parent of c"},
      {group("a", "b"), "group level loop error, a is already parent of b"},
      {group("b", "c", "changed@x"), "group level loop error, b is already parent of c"},
  };
  for (const Case& c : cases) {
    expect_reply(boss.one(CmdFlags::GroupEdit, c.request), MsgFlags::Error, c.error);
  }
  // Nothing was written.
  EXPECT_EQ(query("a").group, "");
  EXPECT_EQ(query("b").group, "a");
  EXPECT_EQ(query("b").email, "");
  // A parent that does not descend from the group is fine.
  expect_reply(boss.one(CmdFlags::GroupEdit, group("c", "b,z")), MsgFlags::Ok, "update group c success.");
  EXPECT_EQ(query("c").group, "b,z");
}

TEST_F(GroupCommands, QueryAndDeleteOfAMissingGroup) {
  expect_reply(boss.one(CmdFlags::GroupQuery, group("ghost")), MsgFlags::Error, "group ghost doesn't exist.");
  expect_reply(boss.one(CmdFlags::GroupDelete, group("ghost")), MsgFlags::Error, "group ghost doesn't exist.");
}

TEST_F(GroupCommands, DeleteStripsTheIdFromGroupsAndAccounts) {
  add_all({{"g2", std::nullopt}, {"g3", std::nullopt}, {"g4", std::nullopt}, {"g5", std::nullopt}});
  add_all({{"g6", "g2,g5"}, {"g7", "g3"}});
  e2e::add_account(server.dir(), "only5", "5");
  e2e::add_account(server.dir(), "mixed", "2,5,10");
  e2e::add_account(server.dir(), "other", "3");
  const GroupQueryItem g6 = query("g6");
  const GroupQueryItem g7 = query("g7");
  const std::string only5 = e2e::open_session(server.dir(), "only5");

  expect_reply(boss.one(CmdFlags::GroupDelete, group("g5")), MsgFlags::Ok, "delete group g5 success");

  EXPECT_EQ(names(), (std::vector<std::string>{"admin", "g2", "g3", "g4", "g6", "g7"}));
  // Only the list changed in the affected row; other rows were not written.
  const auto g6_row = e2e::group_row(server.dir(), "g6");
  EXPECT_EQ(g6_row.parent_id_list, "2");
  EXPECT_EQ(g6_row.time, g6.time);
  EXPECT_EQ(g6_row.user, "boss");
  EXPECT_EQ(e2e::group_row(server.dir(), "g7").time, g7.time);
  // Account lists: pieces sorted as text, so 10 comes before 2.
  EXPECT_EQ(e2e::account_groups(server.dir(), "only5"), "");
  EXPECT_EQ(e2e::account_groups(server.dir(), "mixed"), "10,2");
  EXPECT_EQ(e2e::account_groups(server.dir(), "other"), "3");

  // An account left without groups is refused everything.
  const Client orphan{server, "only5", only5};
  expect_reply(orphan.one(CmdFlags::GroupList, group("")), MsgFlags::Error, "user only5 doesn't have any permission");

  // Deleting again: the group is gone.
  expect_reply(boss.one(CmdFlags::GroupDelete, group("g5")), MsgFlags::Error, "group g5 doesn't exist.");
  EXPECT_NE(server.log_text().find("127.0.0.1 -- group delete -- user:boss, host:testhost, group_name:g5"),
            std::string::npos);
}

TEST_F(GroupCommands, DeletedGroupsGrantsStayWithItsName) {
  add_all({{"ops", std::nullopt}});  // id 2
  joxlib::PrivilegeHeader grant;
  grant.group_name = "ops";
  grant.permission = "Admin";
  grant.path = "//";
  expect_reply(boss.one(CmdFlags::PrivilegeAdd, grant), MsgFlags::Ok, "add privilege success.");
  expect_reply(boss.one(CmdFlags::GroupDelete, group("ops")), MsgFlags::Ok, "delete group ops success");

  // A new group of the same name (id 3) holds the old grant again.
  add_all({{"ops", std::nullopt}});
  e2e::add_account(server.dir(), "olga", "3");
  const Client olga{server, "olga", e2e::open_session(server.dir(), "olga")};
  EXPECT_EQ(olga.one(CmdFlags::GroupQuery, group("ops")).mf, MsgFlags::Ok);
}

TEST_F(GroupCommands, QueryShowsTheParentsItCanName) {
  add_all({{"a", std::nullopt}, {"b", "a"}});
  // A list naming a group that no longer exists (and a piece that is no id).
  {
    joxlib::db::GroupDB groups((server.dir() / "group.db").string());
    groups.update_groups({{"b", "2,99,x"}});
  }
  EXPECT_EQ(query("b").group, "a");
  EXPECT_NE(server.log_text().find("ERROR db accord error -- no name for id=99, err:Query returned no rows"),
            std::string::npos);
}

TEST_F(GroupCommands, RefusalsOfTheOpening) {
  add_all({{"dev", std::nullopt}});  // id 2, without grants
  e2e::add_account(server.dir(), "carol", "2");
  e2e::add_account(server.dir(), "dan", "");
  e2e::add_account(server.dir(), "eve", "2");
  const Client carol{server, "carol", e2e::open_session(server.dir(), "carol")};
  const Client dan{server, "dan", e2e::open_session(server.dir(), "dan")};
  const Client eve{server, "eve", "not-a-session"};
  const Client ghost{server, "ghost", "x"};

  const std::pair<CmdFlags, std::string> commands[] = {
      {CmdFlags::GroupAdd, "add group"},     {CmdFlags::GroupDelete, "delete group"},
      {CmdFlags::GroupEdit, "edit group"},   {CmdFlags::GroupQuery, "query group"},
      {CmdFlags::GroupList, "list group"},
  };
  for (const auto& [cmd, action] : commands) {
    SCOPED_TRACE(action);
    expect_reply(carol.one(cmd, group("dev", "admin")), MsgFlags::Error,
                 "user carol doesn't have permission to " + action);
    expect_reply(dan.one(cmd, group("dev")), MsgFlags::Error, "user dan doesn't have any permission");
    expect_reply(eve.one(cmd, group("dev")), MsgFlags::Error, "user eve needs to log in");
    expect_reply(ghost.one(cmd, group("dev")), MsgFlags::Error, "user ghost doesn't exist");
  }
  // A request that does not decode is answered with the reader's text.
  const auto msgs = server.request(CmdFlags::GroupAdd, "{\"user\":\"boss\"}");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].mf, MsgFlags::Error);
  EXPECT_EQ(msgs[0].detail.rfind("missing field `host`", 0), 0u) << msgs[0].detail;
  // None of the refused requests changed anything.
  EXPECT_EQ(names(), (std::vector<std::string>{"admin", "dev"}));
  EXPECT_EQ(query("dev").group, "");
}

// The list is sent after the group mutex is released: a client that does not
// read a large reply leaves the other connections' group commands free.
TEST_F(GroupCommands, AnUnreadReplyBlocksNoOtherRequest) {
  constexpr int kGroups = 8000;
  const std::string desc(4000, 'd');  // about 32 MB of reply, more than the socket buffers hold
  {
    joxlib::db::GroupDB groups((server.dir() / "group.db").string());
    joxlib::db::Tx tx(groups.conn());
    for (int i = 0; i < kGroups; ++i) {
      joxlib::db::GroupItem item;
      item.name = "bulk" + std::to_string(i);
      item.description = desc;
      item.user = "test";
      item.host = "test";
      groups.add_item(item);
    }
    tx.commit();
  }
  GroupHeader h = group("");
  h.user = "boss";
  h.host = e2e::kTestHost;
  h.uid = boss.uid;
  joxlib::JoxStreamExt slow = server.send_request(CmdFlags::GroupList, joxlib::to_json(h));
  // The reply has begun to arrive: the list is built and its sender waits for us.
  pollfd ready{slow.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1);

  auto other = std::async(std::launch::async, [&] { return boss.one(CmdFlags::GroupQuery, group("admin")); });
  const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto msgs = e2e::read_all(slow);  // lets the server go on in any case
  EXPECT_TRUE(answered);
  EXPECT_EQ(other.get().mf, MsgFlags::Ok);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(joxlib::from_json<std::vector<GroupQueryItem>>(msgs[0].detail).size(), static_cast<size_t>(kGroups + 1));
}

// The test that guards the insert of add reports a failed read instead of
// taking it for "no such group": a table whose row for "dup" cannot be read
// must not get a second "dup".
TEST(GroupAddGuard, AFailedExistenceTestAddsNothing) {
  ServerDir server;
  {
    joxlib::db::Connection conn = joxlib::db::open_connection((server.dir() / "group.db").string());
    joxlib::db::run_script(
        conn, {"create table user_group (id integer, name text, email text, description text, "
               "parent_id_list text, user text, host text, time integer)",
               "insert into user_group values (1, 'admin', '', '', '', 't', 't', 0)",
               "insert into user_group values ('x', 'dup', '', '', '', 't', 't', 0)"});
    joxlib::db::PrivilegeDB grants((server.dir() / "privilege.db").string());
    joxlib::PrivilegeItem grant;
    grant.group_name = "admin";
    grant.permission = joxlib::PrivilegeLevel::Admin;
    grant.path = "//";
    grants.add_item(grant);
  }
  e2e::add_account(server.dir(), "boss", "1");
  server.start();
  const Client boss{server, "boss", e2e::open_session(server.dir(), "boss")};

  const JoxMsg refused = boss.one(CmdFlags::GroupAdd, group("dup"));
  EXPECT_EQ(refused.mf, MsgFlags::Error);
  EXPECT_EQ(refused.detail.rfind("Invalid column type Text at index: 0", 0), 0u) << refused.detail;
  expect_reply(boss.one(CmdFlags::GroupAdd, group("fresh")), MsgFlags::Ok, "add group fresh success.");

  joxlib::db::Connection conn = joxlib::db::open_connection((server.dir() / "group.db").string());
  joxlib::db::Statement count(conn, "select count(*) from user_group where name=(?1)");
  count.bind(1, "dup");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(joxlib::db::col_i64(count, 0), 1);
}

}  // namespace
