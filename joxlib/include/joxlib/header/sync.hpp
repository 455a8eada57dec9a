// Record of the sync command: SyncHeader, with which a client brings the files
// of one workspace to chosen versions. The sync plan itself travels in the
// sync command's binary encoding, not as a record of this module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Sync. `change_list` selects the versions that submitted
// changes made; `path_list` entries keep their "#version" or "@change" ending
// exactly as the client sent it (the command splits it off, the record never
// does). `force` stands between `change_list` and `workspace`. Every field is
// required; both lists may be empty.
struct SyncHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::vector<int64_t> change_list;
  bool force = false;
  std::string workspace;
  std::vector<std::string> path_list;
  std::string rgx;

  static constexpr std::string_view record_name = "SyncHeader";
  static constexpr auto fields = std::tuple{
      field("user", &SyncHeader::user),
      field("host", &SyncHeader::host),
      field("uid", &SyncHeader::uid, secret),
      field("change_list", &SyncHeader::change_list),
      field("force", &SyncHeader::force),
      field("workspace", &SyncHeader::workspace),
      field("path_list", &SyncHeader::path_list),
      field("rgx", &SyncHeader::rgx),
  };
};

}  // namespace joxlib
