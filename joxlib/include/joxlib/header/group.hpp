// Records of the group commands (GroupAdd, GroupDelete, GroupEdit,
// GroupQuery, GroupList): the request record GroupHeader and the reply record
// GroupQueryItem, one group as the query and list commands report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of the five group commands. The group acted on is
// `grp_name` here (the privilege records call a group `group_name`); the
// three optional texts are none when null or missing. `groups` names the
// group's parent groups, separated by commas.
struct GroupHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string grp_name;
  std::optional<std::string> email;
  std::optional<std::string> desc;
  std::optional<std::string> groups;

  static constexpr std::string_view record_name = "GroupHeader";
  static constexpr auto fields = std::tuple{
      field("user", &GroupHeader::user),
      field("host", &GroupHeader::host),
      field("uid", &GroupHeader::uid, secret),
      field("grp_name", &GroupHeader::grp_name),
      field("email", &GroupHeader::email),
      field("desc", &GroupHeader::desc),
      field("groups", &GroupHeader::groups),
  };
};

// One group as GroupQuery and GroupList report it; `group` joins the parent
// group names with a comma, `time` is in milliseconds since the epoch. Its
// text rendering (the detail of GroupQuery's reply) is its compact JSON text
// (to_json).
struct GroupQueryItem {
  std::string name;
  std::string email;
  std::string desc;
  std::string group;
  std::string user;
  std::string host;
  int64_t time = 0;

  static constexpr std::string_view record_name = "GroupQueryItem";
  static constexpr auto fields = std::tuple{
      field("name", &GroupQueryItem::name),
      field("email", &GroupQueryItem::email),
      field("desc", &GroupQueryItem::desc),
      field("group", &GroupQueryItem::group),
      field("user", &GroupQueryItem::user),
      field("host", &GroupQueryItem::host),
      field("time", &GroupQueryItem::time),
  };
};

}  // namespace joxlib
