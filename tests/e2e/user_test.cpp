// The user commands over the real binary: add, query, list, delete and edit,
// with the password rules of edit as one table and the refusals for callers
// without the grants.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/header/user.hpp"

using e2e::ask;
using e2e::Caller;
using e2e::ServerDir;
using e2e::user_request;
using joxlib::CmdFlags;
using joxlib::MsgFlags;
using joxlib::UserHeader;
using joxlib::UserQueryItem;

namespace {

// boss: administrator (group admin, id 1); groups dev (id 2, Write) and qa
// (id 3, Read); ann and bob in dev, a second administrator root in admin.
class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    e2e::seed_group(server, "dev", joxlib::PrivilegeLevel::Write);
    e2e::seed_group(server, "qa", joxlib::PrivilegeLevel::Read);
    server.start();
    boss = e2e::log_in(server, "boss", "secret1");
    e2e::add_account(server, boss, "ann", "annpass", "dev");
    e2e::add_account(server, boss, "bob", "bobpass", "dev");
    e2e::add_account(server, boss, "root", "rootpass", "admin");
  }

  UserQueryItem query(const Caller& caller, const std::string& name) {
    const joxlib::JoxMsg reply = ask(server, CmdFlags::UserQuery, user_request(caller, name));
    EXPECT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
    return reply.mf == MsgFlags::Ok ? joxlib::from_json<UserQueryItem>(reply.detail) : UserQueryItem{};
  }

  ServerDir server;
  Caller boss;
};

UserHeader new_account(const Caller& caller, const std::string& name) {
  UserHeader h = user_request(caller, name);
  h.fullname = "Full Name";
  h.passwd = "goodpass";
  return h;
}

}  // namespace

TEST_F(Users, AddQueryListDelete) {
  UserHeader add = user_request(boss, "  carol  ");
  add.fullname = "  Carol\\Smith ";
  add.passwd = "carolpass";
  add.groups = "qa, dev,,qa ,";
  add.email = " carol@example.org ";
  add.desc = "tester";
  const joxlib::JoxMsg added = ask(server, CmdFlags::UserAdd, add);
  EXPECT_EQ(added.mf, MsgFlags::Ok);
  EXPECT_EQ(added.detail, "add user carol success.");

  const UserQueryItem carol = query(boss, "carol");
  EXPECT_EQ(carol.name, "carol");
  EXPECT_EQ(carol.fullname, "Carol/Smith");
  EXPECT_EQ(carol.email, "carol@example.org");
  EXPECT_EQ(carol.desc, "tester");
  EXPECT_EQ(carol.group, "dev,qa");  // ids 2 and 3, each once, ascending
  EXPECT_EQ(carol.user, "boss");
  EXPECT_EQ(carol.host, "testhost");
  EXPECT_GT(carol.time, 0);

  // The new account logs in with its password and reads its own row.
  const Caller as_carol = e2e::log_in(server, "carol", "carolpass");
  EXPECT_EQ(query(as_carol, "").name, "carol");

  const joxlib::JoxMsg listed = ask(server, CmdFlags::UserList, user_request(boss, ""));
  ASSERT_EQ(listed.mf, MsgFlags::Ok) << listed.detail;
  const auto items = joxlib::from_json<std::vector<UserQueryItem>>(listed.detail);
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  EXPECT_EQ(names, (std::vector<std::string>{"boss", "ann", "bob", "root", "carol"}));
  EXPECT_EQ(items[0].group, "admin");
  EXPECT_EQ(joxlib::to_json(items.back()), joxlib::to_json(carol));
  EXPECT_EQ(listed.detail.find("passwd"), std::string::npos);

  const joxlib::JoxMsg deleted = ask(server, CmdFlags::UserDelete, user_request(boss, " carol"));
  EXPECT_EQ(deleted.mf, MsgFlags::Ok);
  EXPECT_EQ(deleted.detail, "delete user carol success.");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(boss, "carol")).detail, "user carol doesn't exist.");
  EXPECT_EQ(ask(server, CmdFlags::UserDelete, user_request(boss, "carol")).detail, "user carol doesn't exist.");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(as_carol, "")).detail, "user carol doesn't exist");

  // A name added again starts without the old account's session.
  ASSERT_EQ(ask(server, CmdFlags::UserAdd, new_account(boss, "carol")).mf, MsgFlags::Ok);
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(as_carol, "")).detail, "user carol needs to log in");
}

TEST_F(Users, AddRefusals) {
  struct Case {
    std::string what;
    UserHeader request;
    std::string error;
  };
  std::vector<Case> cases;
  {
    UserHeader h = new_account(boss, " ann ");
    h.passwd.reset();  // the name is tested before the password
    cases.push_back({"existing name", h, "user ann already exists."});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.passwd.reset();
    cases.push_back({"no password", h, "missing password for new user"});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.passwd = "abc";
    cases.push_back({"short password", h, "password doesn't satisfy min length 5, current length: 3"});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.passwd = "\xC3\xA9\xC3\xA9";  // two characters, four bytes
    cases.push_back({"length in bytes", h, "password doesn't satisfy min length 5, current length: 4"});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.groups = "dev, nope";
    h.fullname.reset();  // a missing group is noticed before the full name
    cases.push_back({"unknown group", h, "group nope doesn't exists."});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.fullname.reset();
    cases.push_back({"no full name", h, "missing fullname"});
  }
  {
    UserHeader h = new_account(boss, "dave");
    h.fullname = " \t ";
    cases.push_back({"blank full name", h, "fullname is empty"});
  }
  cases.push_back({"blank name", new_account(boss, "  "), "username is empty"});
  cases.push_back({"no grant", new_account(Caller{"ann", e2e::log_in(server, "ann", "annpass").uid}, "dave"),
                   "user ann doesn't have permission to add user"});
  for (const Case& c : cases) {
    const joxlib::JoxMsg reply = ask(server, CmdFlags::UserAdd, c.request);
    EXPECT_EQ(reply.mf, MsgFlags::Error) << c.what;
    EXPECT_EQ(reply.detail, c.error) << c.what;
  }
  // None of them wrote an account.
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(boss, "dave")).detail, "user dave doesn't exist.");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(boss, "")).mf, MsgFlags::Ok);
}

TEST_F(Users, EmptyPasswordIsMeasuredAndBlankGroupListsStoreNone) {
  // The default minimum refuses it; the account table is untouched.
  UserHeader h = new_account(boss, "eve");
  h.passwd = "";
  h.groups = " , ,";
  EXPECT_EQ(ask(server, CmdFlags::UserAdd, h).detail, "password doesn't satisfy min length 5, current length: 0");
  h.passwd = "evepass";
  ASSERT_EQ(ask(server, CmdFlags::UserAdd, h).mf, MsgFlags::Ok);
  EXPECT_EQ(query(boss, "eve").group, "");
  // Without a group the account exists but may do nothing.
  EXPECT_THROW(server.login("eve", "evepass"), std::runtime_error);
}

// Two adds of one name at the same moment never make two accounts.
TEST_F(Users, ConcurrentAddsOfOneNameMakeOneAccount) {
  constexpr int kClients = 16;
  std::atomic<int> ok{0};
  std::atomic<int> exists{0};
  std::atomic<bool> go{false};
  const std::string text = joxlib::to_json(new_account(boss, "twin"));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const auto msgs = server.request(CmdFlags::UserAdd, text);
      if (msgs.size() != 1) return;
      if (msgs[0].mf == MsgFlags::Ok) ++ok;
      if (msgs[0].detail == "user twin already exists.") ++exists;
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), kClients - 1);
  const auto items =
      joxlib::from_json<std::vector<UserQueryItem>>(ask(server, CmdFlags::UserList, user_request(boss, "")).detail);
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const UserQueryItem& i) { return i.name == "twin"; }), 1);
}

TEST_F(Users, RefusalsWithoutTheGrant) {
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  UserHeader edit_other = user_request(ann, "bob");
  edit_other.fullname = "Bob";
  const struct {
    CmdFlags cmd;
    UserHeader request;
    std::string error;
  } cases[] = {
      {CmdFlags::UserDelete, user_request(ann, "bob"), "user ann doesn't have permission to delete user"},
      {CmdFlags::UserList, user_request(ann, ""), "user ann doesn't have permission to list user."},
      {CmdFlags::UserQuery, user_request(ann, " bob "), "user ann doesn't have permission to query user bob"},
      {CmdFlags::UserEdit, edit_other, "user ann doesn't have permission to edit the user bob"},
      {CmdFlags::UserQuery, user_request(Caller{"ann", "stale"}, ""), "user ann needs to log in"},
      {CmdFlags::UserList, user_request(Caller{"ghost", ann.uid}, ""), "user ghost doesn't exist"},
  };
  for (const auto& c : cases) {
    const joxlib::JoxMsg reply = ask(server, c.cmd, c.request);
    EXPECT_EQ(reply.mf, MsgFlags::Error) << c.error;
    EXPECT_EQ(reply.detail, c.error);
  }
  // Her own account needs no grant.
  EXPECT_EQ(query(ann, "ann").group, "dev");
  EXPECT_EQ(query(ann, "").name, "ann");
}

TEST_F(Users, DeletingOnesOwnAccount) {
  const Caller bob = e2e::log_in(server, "bob", "bobpass");
  const Caller root = e2e::log_in(server, "root", "rootpass");
  EXPECT_EQ(ask(server, CmdFlags::UserDelete, user_request(root, "root")).detail, "delete user root success.");
  EXPECT_EQ(ask(server, CmdFlags::UserList, user_request(root, "")).detail, "user root doesn't exist");
  // Other sessions stay.
  EXPECT_EQ(query(bob, "").name, "bob");
}

// Who may change which password, and with which old password: one row per
// attempt, in order; a row that succeeds changes the password the later rows
// log in with.
TEST_F(Users, EditPasswordRules) {
  std::map<std::string, std::string> passwords{
      {"boss", "secret1"}, {"root", "rootpass"}, {"ann", "annpass"}, {"bob", "bobpass"}};
  const struct {
    std::string caller;
    std::string account;
    std::optional<std::string> old_passwd;
    std::string new_passwd;
    MsgFlags mf;
    std::string detail;
  } rows[] = {
      // an administrator on an administrator account, its own included: the old password
      {"boss", "boss", std::nullopt, "bossnew1", MsgFlags::Error, "missing old password"},
      {"boss", "boss", "wrong", "bossnew1", MsgFlags::Error, "old password is incorrect"},
      {"boss", "root", std::nullopt, "rootnew1", MsgFlags::Error, "missing old password"},
      {"boss", "root", "secret1", "rootnew1", MsgFlags::Error, "old password is incorrect"},
      {"boss", "root", "rootpass", "rootnew1", MsgFlags::Ok, "update user root success."},
      {"boss", "boss", "secret1", "bossnew1", MsgFlags::Ok, "update user boss success."},
      // an administrator on another account: no old password, a given one ignored
      {"boss", "ann", std::nullopt, "annnew1", MsgFlags::Ok, "update user ann success."},
      {"root", "ann", "wrong", "annnew2", MsgFlags::Ok, "update user ann success."},
      // not an administrator: other accounts are refused
      {"ann", "bob", "bobpass", "bobnew1", MsgFlags::Error, "user ann doesn't have permission to edit the user bob"},
      {"ann", "boss", "bossnew1", "bossnew2", MsgFlags::Error,
       "user ann doesn't have permission to edit the user boss"},
      // not an administrator, own account: the old password, tested before the length
      {"ann", "ann", std::nullopt, "a", MsgFlags::Error, "missing old password"},
      {"ann", "ann", "annpass", "a", MsgFlags::Error, "old password is incorrect"},
      {"ann", "ann", "annnew2", "abcd", MsgFlags::Error,
       "new password doesn't satisfy min length 5, current length: 4"},
      {"ann", "ann", "annnew2", "annnew3", MsgFlags::Ok, "update user ann success."},
      // the same password again changes nothing
      {"ann", "ann", "annnew3", "annnew3", MsgFlags::Warning, "no change to user ann."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.caller + " -> " + r.account + " -> " + r.new_passwd);
    const Caller caller = e2e::log_in(server, r.caller, passwords.at(r.caller));
    UserHeader h = user_request(caller, r.account);
    h.passwd = r.old_passwd;
    h.new_passwd = r.new_passwd;
    const joxlib::JoxMsg reply = ask(server, CmdFlags::UserEdit, h);
    EXPECT_EQ(reply.mf, r.mf);
    EXPECT_EQ(reply.detail, r.detail);
    if (reply.mf == MsgFlags::Ok) {
      passwords[r.account] = r.new_passwd;
      // The new password ends the session and opens the next one.
      EXPECT_EQ(ask(server, CmdFlags::Login, joxlib::LoginHeader{r.account, "testhost", "", r.new_passwd}).mf,
                MsgFlags::Ok);
    } else if (r.caller == r.account) {
      // A refused or empty edit keeps the caller's session.
      EXPECT_EQ(query(caller, "").name, r.caller);
    }
  }
}

TEST_F(Users, PasswordChangeEndsTheSessionOtherChangesKeepIt) {
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  UserHeader h = user_request(ann, "ann");
  h.email = "ann@example.org";
  EXPECT_EQ(ask(server, CmdFlags::UserEdit, h).detail, "update user ann success.");
  EXPECT_EQ(query(ann, "").email, "ann@example.org");

  // A password and a field together are written together, and the session ends.
  h = user_request(ann, "ann");
  h.desc = "changed";
  h.passwd = "annpass";
  h.new_passwd = "annpass2";
  EXPECT_EQ(ask(server, CmdFlags::UserEdit, h).detail, "update user ann success.");
  EXPECT_EQ(ask(server, CmdFlags::UserQuery, user_request(ann, "")).detail, "user ann needs to log in");
  EXPECT_EQ(query(boss, "ann").desc, "changed");
  EXPECT_THROW(server.login("ann", "annpass"), std::runtime_error);
  EXPECT_NO_THROW(server.login("ann", "annpass2"));
}

TEST_F(Users, EditFields) {
  const UserQueryItem before = query(boss, "bob");
  // Nothing given, or only what is already stored: nothing is written.
  for (UserHeader h : {user_request(boss, "bob"), user_request(boss, " bob ")}) {
    h.fullname = " bob ";
    h.email = "";
    const joxlib::JoxMsg reply = ask(server, CmdFlags::UserEdit, h);
    EXPECT_EQ(reply.mf, MsgFlags::Warning);
    EXPECT_EQ(reply.detail, "no change to user bob.");
  }
  EXPECT_EQ(joxlib::to_json(query(boss, "bob")), joxlib::to_json(before));

  // A blank full name is stored as empty (add refuses it, edit does not).
  const Caller root = e2e::log_in(server, "root", "rootpass");
  UserHeader h = user_request(root, "bob");
  h.fullname = "   ";
  h.desc = " a\\b ";
  EXPECT_EQ(ask(server, CmdFlags::UserEdit, h).detail, "update user bob success.");
  const UserQueryItem after = query(boss, "bob");
  EXPECT_EQ(after.fullname, "");
  EXPECT_EQ(after.desc, "a/b");
  EXPECT_EQ(after.user, "root");

  // A later check that fails writes nothing of the request.
  h = user_request(boss, "bob");
  h.fullname = "Robert";
  h.groups = ":+nope";
  EXPECT_EQ(ask(server, CmdFlags::UserEdit, h).detail, "group nope doesn't exists.");
  EXPECT_EQ(query(boss, "bob").fullname, "");

  EXPECT_EQ(ask(server, CmdFlags::UserEdit, user_request(boss, "ghost")).detail, "user ghost doesn't exist.");
}

TEST_F(Users, EditGroups) {
  const Caller ann = e2e::log_in(server, "ann", "annpass");
  const struct {
    Caller caller;
    std::string groups;
    MsgFlags mf;
    std::string detail;
    std::string after;  // bob's groups afterwards
  } rows[] = {
      {boss, ":+qa", MsgFlags::Ok, "update user bob success.", "dev,qa"},
      {boss, ":+ qa ,dev", MsgFlags::Warning, "no change to user bob.", "dev,qa"},
      {boss, ":-admin", MsgFlags::Warning, "no change to user bob.", "dev,qa"},
      {boss, ":-dev", MsgFlags::Ok, "update user bob success.", "qa"},
      {boss, ":!admin,dev", MsgFlags::Ok, "update user bob success.", "admin,dev"},
      {boss, ":!", MsgFlags::Ok, "update user bob success.", ""},
      {boss, ":!qa", MsgFlags::Ok, "update user bob success.", "qa"},
      {boss, ":", MsgFlags::Error, "error group length, group should starts with ':+', ':-' or ':!'", "qa"},
      // the names are tested before the sign
      {boss, "xxnope", MsgFlags::Error, "group nope doesn't exists.", "qa"},
      {boss, "xxdev", MsgFlags::Error, "unknow edit sign for group, group should starts with ':+',':-' or ':!'",
       "qa"},
      // a sign cut inside a character is no sign, whatever follows
      {boss, ":\xC3\xA9nope", MsgFlags::Error,
       "unknow edit sign for group, group should starts with ':+',':-' or ':!'", "qa"},
      {ann, ":+dev", MsgFlags::Error, "user ann doesn't have permission to edit the user bob", "qa"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.groups);
    UserHeader h = user_request(r.caller, "bob");
    h.groups = r.groups;
    const joxlib::JoxMsg reply = ask(server, CmdFlags::UserEdit, h);
    EXPECT_EQ(reply.mf, r.mf);
    EXPECT_EQ(reply.detail, r.detail);
    EXPECT_EQ(query(boss, "bob").group, r.after);
  }
  // Not an administrator: not even her own groups.
  for (const std::string groups : {":+qa", ":", "xxnope"}) {
    UserHeader h = user_request(ann, "ann");
    h.groups = groups;
    EXPECT_EQ(ask(server, CmdFlags::UserEdit, h).detail, "user ann doesn't have permission to edit group");
  }
  EXPECT_EQ(query(boss, "ann").group, "dev");
}
