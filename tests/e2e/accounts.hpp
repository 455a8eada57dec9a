// Helpers of the account tests: accounts, groups, grants and sessions written
// straight into a server directory's tables before (or while) it runs, and
// typed requests of the account commands.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/json.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"

namespace e2e {

// Writes a group holding one grant of `level` on "//" into the tables of a
// server that has not started yet.
inline void seed_group(const ServerDir& server, const std::string& name, joxlib::PrivilegeLevel level) {
  joxlib::db::GroupDB groups((server.dir() / "group.db").string());
  joxlib::db::GroupItem group;
  group.name = name;
  group.user = "admin";
  group.host = "test";
  group.time = joxlib::get_utc_time();
  groups.add_item(group);
  joxlib::db::PrivilegeDB grants((server.dir() / "privilege.db").string());
  joxlib::PrivilegeItem grant;
  grant.group_name = name;
  grant.permission = level;
  grant.path = "//";
  grant.user = "admin";
  grant.host = "test";
  grant.time = group.time;
  grants.add_item(grant);
}

// Who sends a request: the account, the client host the fixture logs in
// from, and the session identifier.
struct Caller {
  std::string user;
  std::string uid;
  std::string host = "testhost";
};

inline Caller log_in(ServerDir& server, const std::string& user, const std::string& password) {
  return Caller{user, server.login(user, password)};
}

// Any request record with the common head filled from the caller.
template <class Header>
Header head(const Caller& caller) {
  Header h{};
  h.user = caller.user;
  h.host = caller.host;
  h.uid = caller.uid;
  return h;
}

inline joxlib::UserHeader user_request(const Caller& caller, const std::string& username) {
  auto h = head<joxlib::UserHeader>(caller);
  h.username = username;
  return h;
}

// Sends one request and expects exactly one reply.
template <class Header>
joxlib::JoxMsg ask(ServerDir& server, joxlib::CmdFlags cmd, const Header& header) {
  const auto msgs = server.request(cmd, joxlib::to_json(header));
  if (msgs.size() != 1) {
    ADD_FAILURE() << joxlib::cmd_name(cmd) << " answered " << msgs.size() << " messages";
    return msgs.empty() ? joxlib::JoxMsg{joxlib::MsgFlags::Error, "<no reply>"} : msgs.back();
  }
  return msgs[0];
}

// Adds an account through the user add command.
inline void add_account(ServerDir& server, const Caller& admin, const std::string& name,
                        const std::string& password, const std::string& groups) {
  auto h = user_request(admin, name);
  h.fullname = name;
  h.passwd = password;
  h.groups = groups;
  const joxlib::JoxMsg reply = ask(server, joxlib::CmdFlags::UserAdd, h);
  ASSERT_EQ(reply.mf, joxlib::MsgFlags::Ok) << reply.detail;
}


// The client host and address every session of these tests is opened from.
inline constexpr const char* kTestHost = "testhost";
inline constexpr const char* kLoopback = "127.0.0.1";

// An account whose groups are the ids of `parent_id_list` ("2,3").
inline void add_account(const std::filesystem::path& dir, const std::string& name,
                        const std::string& parent_id_list) {
  joxlib::db::UserDB users((dir / "user.db").string());
  joxlib::db::UserItem account;
  account.name = name;
  account.fullname = name;
  account.passwd_digest = joxlib::get_passwd_digest(name, "secret1");
  account.parent_id_list = parent_id_list;
  account.user = "test";
  account.host = "test";
  account.time = joxlib::get_utc_time();
  users.add_item(account);
}

// The account's stored group list.
inline std::string account_groups(const std::filesystem::path& dir, const std::string& name) {
  joxlib::db::UserDB users((dir / "user.db").string());
  return users.query_group(name);
}

// The stored row of a group.
inline joxlib::db::GroupItem group_row(const std::filesystem::path& dir, const std::string& name) {
  joxlib::db::GroupDB groups((dir / "group.db").string());
  return groups.query(name);
}

// A session for the account from kTestHost at kLoopback, as a login makes it,
// without asking the login command (which refuses, say, an account without
// groups); gives the session identifier.
inline std::string open_session(const std::filesystem::path& dir, const std::string& user) {
  joxlib::db::LoginDB logins((dir / "login.db").string());
  return logins.add(user, kTestHost, kLoopback);
}

// A client of the account commands bound to its server: its request records
// get the caller's user, host and session before they are encoded.
struct Client {
  ServerDir& server;
  std::string user;
  std::string uid;

  template <class Header>
  std::vector<joxlib::JoxMsg> send(joxlib::CmdFlags cmd, Header header) const {
    header.user = user;
    header.host = kTestHost;
    header.uid = uid;
    return server.request(cmd, joxlib::to_json(header));
  }

  // The one reply of a request; an empty message with code Close when the
  // server sent a number of replies other than one.
  template <class Header>
  joxlib::JoxMsg one(joxlib::CmdFlags cmd, Header header) const {
    const auto msgs = send(cmd, std::move(header));
    if (msgs.size() != 1) return joxlib::JoxMsg{joxlib::MsgFlags::Close, std::to_string(msgs.size()) + " replies"};
    return msgs[0];
  }
};

}  // namespace e2e
