// Records of the edit command (Edit, code 9): the request record EditHeader
// and the reply EditInfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Edit; the same fields as DeleteHeader. Every field is
// required. `pending` -1 asks for a new pending change; each entry of
// `path_list` goes through the workspace mapping, one ending in "/" names
// the files below a directory.
struct EditHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  int64_t pending = 0;
  std::vector<std::string> path_list;
  std::string rgx;

  static constexpr std::string_view record_name = "EditHeader";
  static constexpr auto fields = std::tuple{
      field("user", &EditHeader::user),
      field("host", &EditHeader::host),
      field("uid", &EditHeader::uid, secret),
      field("workspace", &EditHeader::workspace),
      field("pending", &EditHeader::pending),
      field("path_list", &EditHeader::path_list),
      field("rgx", &EditHeader::rgx),
  };
};

// Reply of Edit, sent as its compact JSON text in a Recv message: the pending
// change that received the files and the arc paths opened for edit.
struct EditInfo {
  int64_t pending = 0;
  std::vector<std::string> arc_file_list;

  static constexpr std::string_view record_name = "EditInfo";
  static constexpr auto fields = std::tuple{
      field("pending", &EditInfo::pending),
      field("arc_file_list", &EditInfo::arc_file_list),
  };
};

}  // namespace joxlib
