// Records of the privilege commands (PrivilegeAdd, PrivilegeDelete,
// PrivilegeEdit, PrivilegeQuery, PrivilegeList): the request record
// PrivilegeHeader and the reply record PrivilegeQueryItem, one grant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of the five privilege commands; all eight fields are
// required, `id` too where the command does not read it.
struct PrivilegeHeader {
  std::string user;
  std::string host;
  std::string uid;
  int64_t id = 0;
  std::string group_name;
  std::string permission;
  std::string path;
  std::string comment;

  static constexpr std::string_view record_name = "PrivilegeHeader";
  static constexpr auto fields = std::tuple{
      field("user", &PrivilegeHeader::user),
      field("host", &PrivilegeHeader::host),
      field("uid", &PrivilegeHeader::uid, secret),
      field("id", &PrivilegeHeader::id),
      field("group_name", &PrivilegeHeader::group_name),
      field("permission", &PrivilegeHeader::permission),
      field("path", &PrivilegeHeader::path),
      field("comment", &PrivilegeHeader::comment),
  };
};

// One grant as PrivilegeQuery and PrivilegeList report it. Its text
// rendering is its compact JSON text (to_json).
struct PrivilegeQueryItem {
  int64_t id = 0;
  std::string group_name;
  std::string permission;
  std::string path;
  std::string comment;
  std::string user;
  std::string host;
  int64_t time = 0;

  static constexpr std::string_view record_name = "PrivilegeQueryItem";
  static constexpr auto fields = std::tuple{
      field("id", &PrivilegeQueryItem::id),
      field("group_name", &PrivilegeQueryItem::group_name),
      field("permission", &PrivilegeQueryItem::permission),
      field("path", &PrivilegeQueryItem::path),
      field("comment", &PrivilegeQueryItem::comment),
      field("user", &PrivilegeQueryItem::user),
      field("host", &PrivilegeQueryItem::host),
      field("time", &PrivilegeQueryItem::time),
  };
};

}  // namespace joxlib
