// Record of the revert command (Revert, code 31): RevertHeader. The revert
// reply is a plain JSON list of texts, not a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Revert. Every field is required. The opened files of
// `path_list` (through the workspace mapping; "/" at the end names a
// directory) and every opened file of the pending changes in `pending_list`
// are reverted. `unchanged` is read and rendered but decides nothing on the
// server.
struct RevertHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> path_list;
  std::vector<int64_t> pending_list;
  std::string rgx;
  bool unchanged = false;

  static constexpr std::string_view record_name = "RevertHeader";
  static constexpr auto fields = std::tuple{
      field("user", &RevertHeader::user),
      field("host", &RevertHeader::host),
      field("uid", &RevertHeader::uid, secret),
      field("workspace", &RevertHeader::workspace),
      field("path_list", &RevertHeader::path_list),
      field("pending_list", &RevertHeader::pending_list),
      field("rgx", &RevertHeader::rgx),
      field("unchanged", &RevertHeader::unchanged),
  };
};

}  // namespace joxlib
