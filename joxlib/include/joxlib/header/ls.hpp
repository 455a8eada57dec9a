// Record of Ls, which lists the directories or files under arc paths:
// LsHeader. The listing itself is a plain JSON list the command builds, so
// this module has no reply record.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Ls. `ls_dir` lists sub-directories instead of files,
// `recur` lists files at any depth, `indel` also lists files whose latest
// version is a delete. Every field is required.
struct LsHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> path_list;
  bool ls_dir = false;
  bool recur = false;
  bool indel = false;
  std::string rgx;

  static constexpr std::string_view record_name = "LsHeader";
  static constexpr auto fields = std::tuple{
      field("user", &LsHeader::user),
      field("host", &LsHeader::host),
      field("uid", &LsHeader::uid, secret),
      field("workspace", &LsHeader::workspace),
      field("path_list", &LsHeader::path_list),
      field("ls_dir", &LsHeader::ls_dir),
      field("recur", &LsHeader::recur),
      field("indel", &LsHeader::indel),
      field("rgx", &LsHeader::rgx),
  };
};

}  // namespace joxlib
