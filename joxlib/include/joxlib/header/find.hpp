// Records of Find, which searches the arc tree below one arc path for files
// whose path contains a text: the request FindHeader and the reply row
// FindItem (the command sends the to_json text of its list of rows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Find. It has no `workspace` and no `offset`; an `offset`
// key sent anyway names no field and is passed over. `descending` is read
// and logged but changes nothing in the reply.
struct FindHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string name;
  std::string path;
  bool include_deleted = false;
  std::string rgx;
  int64_t max_number = 0;
  bool descending = false;

  static constexpr std::string_view record_name = "FindHeader";
  static constexpr auto fields = std::tuple{
      field("user", &FindHeader::user),
      field("host", &FindHeader::host),
      field("uid", &FindHeader::uid, secret),
      field("name", &FindHeader::name),
      field("path", &FindHeader::path),
      field("include_deleted", &FindHeader::include_deleted),
      field("rgx", &FindHeader::rgx),
      field("max_number", &FindHeader::max_number),
      field("descending", &FindHeader::descending),
  };
};

// One found file.
struct FindItem {
  std::string path;
  bool latest_is_deleted = false;

  static constexpr std::string_view record_name = "FindItem";
  static constexpr auto fields = std::tuple{
      field("path", &FindItem::path),
      field("latest_is_deleted", &FindItem::latest_is_deleted),
  };
};

}  // namespace joxlib
