// Records of the commands that lock files opened in pending changes and
// release those locks: LockHeader (Lock) and UnlockHeader (Unlock). Both
// commands answer with texts and path lists they build themselves, so this
// module has no reply record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Lock: the files to lock are named through `workspace` by
// `path_list` (arc paths, client paths, directories ending in "/") and by
// `pending_list` (every file opened in those pending changes); `rgx` filters
// by base name. Every field is required; both lists may be empty here (the
// command refuses that, not the record).
struct LockHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> path_list;
  std::vector<int64_t> pending_list;
  std::string rgx;

  static constexpr std::string_view record_name = "LockHeader";
  static constexpr auto fields = std::tuple{
      field("user", &LockHeader::user),
      field("host", &LockHeader::host),
      field("uid", &LockHeader::uid, secret),
      field("workspace", &LockHeader::workspace),
      field("path_list", &LockHeader::path_list),
      field("pending_list", &LockHeader::pending_list),
      field("rgx", &LockHeader::rgx),
  };
};

// Request record of Unlock. Like LockHeader, with `force` (release the locks
// other hosts hold, for callers with the admin privilege) standing fifth,
// between `workspace` and `path_list`: the two array forms differ.
struct UnlockHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  bool force = false;
  std::vector<std::string> path_list;
  std::vector<int64_t> pending_list;
  std::string rgx;

  static constexpr std::string_view record_name = "UnlockHeader";
  static constexpr auto fields = std::tuple{
      field("user", &UnlockHeader::user),
      field("host", &UnlockHeader::host),
      field("uid", &UnlockHeader::uid, secret),
      field("workspace", &UnlockHeader::workspace),
      field("force", &UnlockHeader::force),
      field("path_list", &UnlockHeader::path_list),
      field("pending_list", &UnlockHeader::pending_list),
      field("rgx", &UnlockHeader::rgx),
  };
};

}  // namespace joxlib
