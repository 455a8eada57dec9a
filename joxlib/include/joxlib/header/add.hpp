// Records of the add command (Add, code 1): the request record AddHeader and
// the reply AddInfo. Also the multi-line list form that the hand-written
// renderings of file lists share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Add. Every field is required. `pending` -1 asks for a new
// pending change (made once a file is accepted); `arc_file_list` holds arc
// paths (the edit and delete records call their list `path_list`).
struct AddHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  int64_t pending = 0;
  std::vector<std::string> arc_file_list;
  std::string rgx;

  static constexpr std::string_view record_name = "AddHeader";
  static constexpr auto fields = std::tuple{
      field("user", &AddHeader::user),
      field("host", &AddHeader::host),
      field("uid", &AddHeader::uid, secret),
      field("workspace", &AddHeader::workspace),
      field("pending", &AddHeader::pending),
      field("arc_file_list", &AddHeader::arc_file_list),
      field("rgx", &AddHeader::rgx),
  };

  // "add -> user:<user>, host:<host>, workspace:<workspace>, pending:<n>,
  // file_list:<list in the multi-line form>, rgx:<rgx>", texts as they are;
  // the session identifier does not appear.
  static void render_debug(std::string& out, const AddHeader& rec);
};

// Reply of Add, sent as its compact JSON text in an Ok message: the pending
// change that received the files and the arc paths opened for add.
struct AddInfo {
  int64_t pending = 0;
  std::vector<std::string> arc_file_list;

  static constexpr std::string_view record_name = "AddInfo";
  static constexpr auto fields = std::tuple{
      field("pending", &AddInfo::pending),
      field("arc_file_list", &AddInfo::arc_file_list),
  };
};

// The multi-line list form of a list of texts: "[", then for each entry a
// line feed, four blanks, the entry quoted as in debug renderings and a comma,
// then a line feed and "]". An empty list is "[]".
void render_list_lines(std::string& out, const std::vector<std::string>& list);

}  // namespace joxlib
