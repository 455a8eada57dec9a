// Records of the submit command (Submit, code 37): the request record
// SubmitHeader and the submit result joxlib::submit::InfoHeader. The records
// exchanged during the upload of contents (IdPath, HashMod) are in
// header/upload.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Submit. Every field is required. `pending` -1 names no
// pending change; `ignore_version` asks to skip the version checks of the
// submitted files (only the JSON literals true and false are accepted).
struct SubmitHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> path_list;
  std::string desc;
  std::string rgx;
  int64_t pending = 0;
  bool ignore_version = false;

  static constexpr std::string_view record_name = "SubmitHeader";
  static constexpr auto fields = std::tuple{
      field("user", &SubmitHeader::user),
      field("host", &SubmitHeader::host),
      field("uid", &SubmitHeader::uid, secret),
      field("workspace", &SubmitHeader::workspace),
      field("path_list", &SubmitHeader::path_list),
      field("desc", &SubmitHeader::desc),
      field("rgx", &SubmitHeader::rgx),
      field("pending", &SubmitHeader::pending),
      field("ignore_version", &SubmitHeader::ignore_version),
  };
};

namespace submit {

// The submit result, sent as its compact JSON text (to_json) in the last Recv
// message of a successful submit. Not the request record of the information
// command (joxlib::info::InfoHeader), which merely shares its name.
//   change     the submitted change's number
//   op         always "submit"
//   path_list  one "<arc path> -- <add|edit|delete>" per submitted file, in
//              the submit's file order
struct InfoHeader {
  int64_t change = 0;
  std::string op;
  std::vector<std::string> path_list;

  static constexpr std::string_view record_name = "InfoHeader";
  static constexpr auto fields = std::tuple{
      field("change", &InfoHeader::change),
      field("op", &InfoHeader::op),
      field("path_list", &InfoHeader::path_list),
  };
};

}  // namespace submit

}  // namespace joxlib
