// Accounts, sessions and grants written straight into a server directory's
// tables, and typed requests of the account commands: what the tests of the
// group and privilege commands need besides the first administrator.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/json.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"

namespace e2e {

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

// Decodes the JSON text of a reply (a record or a list of records).
template <class V>
V decode(const std::string& text) {
  joxlib::json::Reader reader(text);
  V value{};
  joxlib::Codec<V>::decode(reader, value);
  reader.finish();
  return value;
}

// A caller of the account commands: its request records get the caller's
// user, host and session before they are encoded.
struct Caller {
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
