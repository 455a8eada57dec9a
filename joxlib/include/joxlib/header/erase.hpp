// Records of Erase, with which an administrator erases arc files for good:
// the request EraseHeader and the reply EraseInfo.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Erase: the arc paths to erase (a path ending in "/"
// selects every file below it) and a base-name filter.
struct EraseHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::vector<std::string> arc_path_list;
  std::string rgx;

  static constexpr std::string_view record_name = "EraseHeader";
  static constexpr auto fields = std::tuple{
      field("user", &EraseHeader::user),
      field("host", &EraseHeader::host),
      field("uid", &EraseHeader::uid, secret),
      field("arc_path_list", &EraseHeader::arc_path_list),
      field("rgx", &EraseHeader::rgx),
  };

  // The trace rendering of Erase:
  //   erase -> user:U, host:H, path_list:[...], rgx:R
  // with `user`, `host` and `rgx` bare, `uid` left out, and the paths in the
  // multi-line form: "[]", or "[\n" + "    \"path\",\n" per path + "]", each
  // path quoted as in the one-line rendering.
  static void render_debug(std::string& out, const EraseHeader& rec);
};

// Reply of Erase: the request paths that selected at least one file, and the
// arc paths whose arc-tree entry the clean-up could not delete. Its text
// rendering is its to_json text.
struct EraseInfo {
  std::vector<std::string> process_erasing_path_list;
  std::vector<std::string> unable_to_deleted_file_list;

  static constexpr std::string_view record_name = "EraseInfo";
  static constexpr auto fields = std::tuple{
      field("process_erasing_path_list", &EraseInfo::process_erasing_path_list),
      field("unable_to_deleted_file_list", &EraseInfo::unable_to_deleted_file_list),
  };
};

}  // namespace joxlib
