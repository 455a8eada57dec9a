// Records of the delete command (Delete, code 8): the request record
// DeleteHeader and the reply DeleteInfo with one DeleteItem per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Delete; the same fields as EditHeader, so a text that
// decodes as one decodes as the other.
struct DeleteHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  int64_t pending = 0;
  std::vector<std::string> path_list;
  std::string rgx;

  static constexpr std::string_view record_name = "DeleteHeader";
  static constexpr auto fields = std::tuple{
      field("user", &DeleteHeader::user),
      field("host", &DeleteHeader::host),
      field("uid", &DeleteHeader::uid, secret),
      field("workspace", &DeleteHeader::workspace),
      field("pending", &DeleteHeader::pending),
      field("path_list", &DeleteHeader::path_list),
      field("rgx", &DeleteHeader::rgx),
  };
};

// One file opened for delete. `client_file` is null when the mapping excludes
// the file; `mod_time` is null when the caller's host has no have-list row
// for it or the row holds no time.
struct DeleteItem {
  std::string arc_file;
  std::optional<std::string> client_file;
  std::optional<int64_t> mod_time;

  static constexpr std::string_view record_name = "DeleteItem";
  static constexpr auto fields = std::tuple{
      field("arc_file", &DeleteItem::arc_file),
      field("client_file", &DeleteItem::client_file),
      field("mod_time", &DeleteItem::mod_time),
  };
};

// Reply of Delete, sent as its compact JSON text in a Recv message.
struct DeleteInfo {
  int64_t pending = 0;
  std::vector<DeleteItem> delete_item_list;

  static constexpr std::string_view record_name = "DeleteInfo";
  static constexpr auto fields = std::tuple{
      field("pending", &DeleteInfo::pending),
      field("delete_item_list", &DeleteInfo::delete_item_list),
  };
};

}  // namespace joxlib
