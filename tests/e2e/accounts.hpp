// Helpers of the account tests: groups seeded before the server starts, the
// common head of a request, and replies read back as records.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/fixture.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/json.hpp"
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

// Decodes a reply text of any value with a record codec (lists included).
template <class V>
V decode(const std::string& text) {
  joxlib::json::Reader reader(text);
  V value{};
  joxlib::Codec<V>::decode(reader, value);
  reader.finish();
  return value;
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

}  // namespace e2e
