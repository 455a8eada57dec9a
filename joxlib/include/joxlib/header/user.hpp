// Records of the user commands (UserAdd, UserDelete, UserEdit, UserQuery,
// UserList): the request record UserHeader and the reply record
// UserQueryItem, one account as the query and list commands report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of the five user commands. `username` is the account acted
// on; the six optional texts are none when null or missing. The session
// identifier and both passwords are secrets: debug renderings mask them.
struct UserHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string username;
  std::optional<std::string> fullname;
  std::optional<std::string> passwd;
  std::optional<std::string> new_passwd;
  std::optional<std::string> groups;
  std::optional<std::string> email;
  std::optional<std::string> desc;

  static constexpr std::string_view record_name = "UserHeader";
  static constexpr auto fields = std::tuple{
      field("user", &UserHeader::user),
      field("host", &UserHeader::host),
      field("uid", &UserHeader::uid, secret),
      field("username", &UserHeader::username),
      field("fullname", &UserHeader::fullname),
      field("passwd", &UserHeader::passwd, secret),
      field("new_passwd", &UserHeader::new_passwd, secret),
      field("groups", &UserHeader::groups),
      field("email", &UserHeader::email),
      field("desc", &UserHeader::desc),
  };
};

// One account as UserQuery and UserList report it; `group` joins the
// account's group names with a comma, `time` is in milliseconds since the epoch.
struct UserQueryItem {
  std::string name;
  std::string fullname;
  std::string email;
  std::string desc;
  std::string group;
  std::string user;
  std::string host;
  int64_t time = 0;

  static constexpr std::string_view record_name = "UserQueryItem";
  static constexpr auto fields = std::tuple{
      field("name", &UserQueryItem::name),
      field("fullname", &UserQueryItem::fullname),
      field("email", &UserQueryItem::email),
      field("desc", &UserQueryItem::desc),
      field("group", &UserQueryItem::group),
      field("user", &UserQueryItem::user),
      field("host", &UserQueryItem::host),
      field("time", &UserQueryItem::time),
  };
};

}  // namespace joxlib
