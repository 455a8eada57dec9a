// The privilege commands over TCP: add, delete, edit, query and list, their
// refusals, and grants that the permission test of other commands honours as
// soon as they are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/header/group.hpp"
#include "joxlib/header/privilege.hpp"

using e2e::Client;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::GroupHeader;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::PrivilegeHeader;
using joxlib::PrivilegeQueryItem;

namespace {

// Builds a request header from its parts; only PrivilegeEdit, PrivilegeDelete and PrivilegeQuery
// read the id, and edit keeps any field left empty, so `grant("", "Read", "", "", 2)` changes only
// the level of grant 2.
PrivilegeHeader grant(const std::string& group, const std::string& level, const std::string& path,
                      const std::string& comment = "", int64_t id = 0) {
  PrivilegeHeader h;
  h.id = id;
  h.group_name = group;
  h.permission = level;
  h.path = path;
  h.comment = comment;
  return h;
}

// A header carrying just an id, for delete and query; list ignores the id and is sent 0.
PrivilegeHeader by_id(int64_t id) { return grant("", "", "", "", id); }

GroupHeader group(const std::string& name) {
  GroupHeader h;
  h.grp_name = name;
  return h;
}

// Compares flag names rather than enum values so a mismatch prints readable names, with the reply
// text as context.
void expect_reply(const JoxMsg& msg, MsgFlags mf, const std::string& text) {
  EXPECT_EQ(joxlib::msg_flags_name(msg.mf), joxlib::msg_flags_name(mf)) << msg.detail;
  EXPECT_EQ(msg.detail, text);
}

// Admin's grant is id 1 (Admin on "//" to "admin"); the groups "dev" (id 2,
// without grants) and "qa" (id 3) exist, and carol belongs to dev.
class PrivilegeCommands : public ::testing::Test {
 protected:
  // Order matters: the admin account exists before the server starts, and dev must be added
  // (taking group id 2) before carol's account names group "2".
  void SetUp() override {
    server.create_admin("boss", "secret1");
    server.start();
    boss.uid = server.login("boss", "secret1");
    for (const char* name : {"dev", "qa"}) {
      ASSERT_EQ(boss.one(CmdFlags::GroupAdd, group(name)).mf, MsgFlags::Ok);
    }
    e2e::add_account(server.dir(), "carol", "2");
    carol.uid = e2e::open_session(server.dir(), "carol");
  }

  // On a non-Ok reply this returns an empty item instead of parsing the error text as JSON, so the
  // test records the failure and carries on.
  PrivilegeQueryItem query(int64_t id) {
    const JoxMsg msg = boss.one(CmdFlags::PrivilegeQuery, by_id(id));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<PrivilegeQueryItem>(msg.detail) : PrivilegeQueryItem{};
  }
  std::vector<PrivilegeQueryItem> list() {
    const JoxMsg msg = boss.one(CmdFlags::PrivilegeList, by_id(0));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<std::vector<PrivilegeQueryItem>>(msg.detail)
                                  : std::vector<PrivilegeQueryItem>{};
  }
  void add(const PrivilegeHeader& h) {
    expect_reply(boss.one(CmdFlags::PrivilegeAdd, h), MsgFlags::Ok, "add privilege success.");
  }

  ServerDir server;
  // Both uids are empty until SetUp; boss gets his from a real login, carol's session is written
  // straight into the server directory.
  Client boss{server, "boss", ""};
  Client carol{server, "carol", ""};
};

TEST_F(PrivilegeCommands, AddThenQueryAndList) {
  // The stored time is taken on the server, so it must fall between these two readings, whatever
  // the clock's unit.
  const int64_t before = joxlib::get_utc_time();
  // The request's id is ignored; the path is stored trimmed with "/" for "\".
  add(grant("dev", "Write", " //proj\\src/ ", "writers", 77));
  const int64_t after = joxlib::get_utc_time();

  // Id 2 because the admin grant holds 1 and the requested 77 was dropped.
  const PrivilegeQueryItem item = query(2);
  EXPECT_EQ(item.id, 2);
  EXPECT_EQ(item.group_name, "dev");
  EXPECT_EQ(item.permission, "Write");
  EXPECT_EQ(item.path, "//proj/src/");
  EXPECT_EQ(item.comment, "writers");
  EXPECT_EQ(item.user, "boss");
  EXPECT_EQ(item.host, e2e::kTestHost);
  EXPECT_GE(item.time, before);
  EXPECT_LE(item.time, after);

  // List is ordered admin grant first; the new entry must equal the queried one field for field,
  // compared through its JSON.
  const auto all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group_name, "admin");
  EXPECT_EQ(all[0].permission, "Admin");
  EXPECT_EQ(all[0].path, "//");
  EXPECT_EQ(joxlib::to_json(all[1]), joxlib::to_json(item));

  const std::string log = server.log_text();
  // The log keeps the path as sent, blanks and backslash included, while the stored path is
  // normalised.
  EXPECT_NE(log.find("127.0.0.1 -- privilege add -- user:boss, host:testhost, group_name:dev, permission:Write, "
                     "path: //proj\\src/ , comment:writers"),
            std::string::npos);
  EXPECT_NE(log.find("127.0.0.1 -- privilege query -- user:boss, host:testhost, id:2"), std::string::npos);
  EXPECT_NE(log.find("127.0.0.1 -- privilege list -- user:boss, host:testhost"), std::string::npos);
}

TEST_F(PrivilegeCommands, AddRefusalsWriteNothing) {
  struct Case {
    const Client& caller;
    PrivilegeHeader request;
    std::string error;
  };
  const Case cases[] = {
      {boss, grant("nope", "Read", "//"), "group nope doesn't exist"},
      {boss, grant("dev", "write", "//"), "write -- unknown permission level"},
      {boss, grant("dev", " Read", "//"), " Read -- unknown permission level"},
      {boss, grant("dev", "", "//"), " -- unknown permission level"},
      // The group is tested before the caller's permission.
      {carol, grant("nope", "Read", "//"), "group nope doesn't exist"},
      {carol, grant("dev", "Admin", "//"), "user carol doesn't have permission to add privilege"},
  };
  // Every refusal is an Error, and the later list size of 1 shows none of them wrote a row.
  for (const Case& c : cases) {
    expect_reply(c.caller.one(CmdFlags::PrivilegeAdd, c.request), MsgFlags::Error, c.error);
  }
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(PrivilegeCommands, DeleteOnceThenItIsGone) {
  add(grant("dev", "Read", "//"));
  expect_reply(boss.one(CmdFlags::PrivilegeDelete, by_id(2)), MsgFlags::Ok, "delete privilege id 2 success.");
  // A second delete of the same id gets the same text as a query for an id never used, such as -5.
  expect_reply(boss.one(CmdFlags::PrivilegeDelete, by_id(2)), MsgFlags::Error, "privilege id 2 doesn't exist");
  expect_reply(boss.one(CmdFlags::PrivilegeQuery, by_id(2)), MsgFlags::Error, "privilege id 2 doesn't exist");
  expect_reply(boss.one(CmdFlags::PrivilegeQuery, by_id(-5)), MsgFlags::Error, "privilege id -5 doesn't exist");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_NE(server.log_text().find("127.0.0.1 -- privilege delete -- user:boss, host:testhost, id:2"),
            std::string::npos);
}

TEST_F(PrivilegeCommands, EditKeepsWhatIsEmptyAndWritesWhatDiffers) {
  add(grant("dev", "Read", "//proj/", "readers"));
  const PrivilegeQueryItem first = query(2);

  // Nothing that differs: a warning, and the writer and time stay.
  const PrivilegeHeader unchanged[] = {
      grant("", "", "", "", 2),
      grant("   ", "Read", "//proj/", "readers", 2),
      grant("dev", "", "", "", 2),
  };
  // All three are no-ops: empty fields mean "keep", and a group of blanks counts as empty while
  // the other fields repeat stored values.
  for (const PrivilegeHeader& h : unchanged) {
    expect_reply(boss.one(CmdFlags::PrivilegeEdit, h), MsgFlags::Warning, "no change to privilege id 2.");
  }
  // The whole item, user and time included, must be unchanged, so a no-op edit does not rewrite
  // the writer or timestamp.
  EXPECT_EQ(joxlib::to_json(query(2)), joxlib::to_json(first));

  // Refusals change nothing either.
  struct Refusal {
    PrivilegeHeader request;
    std::string error;
  };
  // The order of checks shows in these texts: the id is tested before the group (99 with the valid
  // qa) and the group before the level.
  const Refusal refusals[] = {
      {grant("qa", "", "", "", 99), "privilege id 99 doesn't exist"},
      {grant("nope", "Write", "", "", 2), "group nope doesn't exist"},
      {grant("qa", "write", "", "", 2), "write -- unknown permission level"},
  };
  for (const Refusal& r : refusals) {
    expect_reply(boss.one(CmdFlags::PrivilegeEdit, r.request), MsgFlags::Error, r.error);
  }
  EXPECT_EQ(joxlib::to_json(query(2)), joxlib::to_json(first));

  // A new group (the group table is held with the grant), level and comment.
  expect_reply(boss.one(CmdFlags::PrivilegeEdit, grant("qa", "Edit", "", "editors", 2)), MsgFlags::Ok,
               "update privilege id 2 success.");
  PrivilegeQueryItem item = query(2);
  EXPECT_EQ(item.group_name, "qa");
  EXPECT_EQ(item.permission, "Edit");
  EXPECT_EQ(item.path, "//proj/");
  EXPECT_EQ(item.comment, "editors");
  // Greater-or-equal, since the edit may land within the same clock tick as the add.
  EXPECT_GE(item.time, first.time);

  // A path that differs only by blanks is a change; it is stored normalised.
  const int64_t before = joxlib::get_utc_time();
  expect_reply(boss.one(CmdFlags::PrivilegeEdit, grant("", "", " //proj/ ", "", 2)), MsgFlags::Ok,
               "update privilege id 2 success.");
  item = query(2);
  EXPECT_EQ(item.path, "//proj/");
  EXPECT_GE(item.time, before);
  // The edit log line prints every request field, empty ones as nothing after the colon and the
  // path unnormalised.
  EXPECT_NE(server.log_text().find("127.0.0.1 -- privilege edit -- user:boss, host:testhost, id:2, group_name:, "
                                   "permission:, path: //proj/ , comment:"),
            std::string::npos);
}

TEST_F(PrivilegeCommands, OnlyAdministratorsAdministerGrants) {
  struct Case {
    CmdFlags cmd;
    PrivilegeHeader request;
    std::string action;
  };
  // Every grant command, query and list included, needs Admin; each refusal names its own action.
  const Case cases[] = {
      {CmdFlags::PrivilegeAdd, grant("dev", "Admin", "//"), "add privilege"},
      {CmdFlags::PrivilegeDelete, by_id(1), "delete privilege"},
      {CmdFlags::PrivilegeEdit, grant("dev", "", "", "", 1), "edit privilege"},
      {CmdFlags::PrivilegeQuery, by_id(1), "query privilege"},
      {CmdFlags::PrivilegeList, by_id(0), "list privileges"},
  };
  for (const Case& c : cases) {
    expect_reply(carol.one(c.cmd, c.request), MsgFlags::Error, "user carol doesn't have permission to " + c.action);
  }
  // Writing (Write on every path) is not administering.
  add(grant("dev", "Write", "//"));
  expect_reply(carol.one(CmdFlags::PrivilegeList, by_id(0)), MsgFlags::Error,
               "user carol doesn't have permission to list privileges");
  // The rejected calls left only the admin grant and the new Write grant.
  const auto all = list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group_name, "admin");
}

// A grant takes effect for the next request's permission test, and so do its
// change and its removal; a grant on a parent group reaches its children.
TEST_F(PrivilegeCommands, GrantsAreHonouredByTheNextRequest) {
  // GroupList needs Admin, so it serves as a probe of carol's current rights.
  const auto carol_lists_groups = [&] { return carol.one(CmdFlags::GroupList, group("")); };
  expect_reply(carol_lists_groups(), MsgFlags::Error, "user carol doesn't have permission to list group");

  // Id 2: only the admin grant precedes it in this test.
  add(grant("dev", "Admin", "//", "carol's team"));  // id 2
  EXPECT_EQ(carol_lists_groups().mf, MsgFlags::Ok);

  // Lowering the level to Read through edit keeps group and path, and carol loses Admin at once.
  expect_reply(boss.one(CmdFlags::PrivilegeEdit, grant("", "Read", "", "", 2)), MsgFlags::Ok,
               "update privilege id 2 success.");
  expect_reply(carol_lists_groups(), MsgFlags::Error, "user carol doesn't have permission to list group");

  // Admin for qa, made a parent of dev: carol inherits it.
  add(grant("qa", "Admin", "//"));
  GroupHeader dev = group("dev");
  // Makes qa a parent of dev, so qa's grants reach dev's member carol.
  dev.groups = "qa";
  expect_reply(boss.one(CmdFlags::GroupEdit, dev), MsgFlags::Ok, "update group dev success.");
  EXPECT_EQ(carol_lists_groups().mf, MsgFlags::Ok);

  // With dev's own grant at Read, removing qa's Admin leaves carol without Admin again.
  expect_reply(boss.one(CmdFlags::PrivilegeDelete, by_id(3)), MsgFlags::Ok, "delete privilege id 3 success.");
  expect_reply(carol_lists_groups(), MsgFlags::Error, "user carol doesn't have permission to list group");
}

}  // namespace
