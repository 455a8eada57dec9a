// Record of the five workspace commands (WorkspaceAdd, WorkspaceDelete,
// WorkspaceEdit, WorkspaceQuery, WorkspaceList): WorkspaceHeader. The
// commands' replies are workspace rows and texts of the workspace module;
// this family has no reply record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of every workspace command. Each command reads only some
// fields, but all twelve are required in every request:
//   add/edit: name, root, mapping, desc, lock (edit also new_name)
//   delete/query: name
//   list: max_number (negative: no limit), offset, descending
struct WorkspaceHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string name;
  std::string new_name;
  std::string root;
  std::string mapping;
  std::string desc;
  int64_t lock = 0;
  int64_t max_number = 0;
  int64_t offset = 0;
  bool descending = false;

  static constexpr std::string_view record_name = "WorkspaceHeader";
  static constexpr auto fields = std::tuple{
      field("user", &WorkspaceHeader::user),
      field("host", &WorkspaceHeader::host),
      field("uid", &WorkspaceHeader::uid, secret),
      field("name", &WorkspaceHeader::name),
      field("new_name", &WorkspaceHeader::new_name),
      field("root", &WorkspaceHeader::root),
      field("mapping", &WorkspaceHeader::mapping),
      field("desc", &WorkspaceHeader::desc),
      field("lock", &WorkspaceHeader::lock),
      field("max_number", &WorkspaceHeader::max_number),
      field("offset", &WorkspaceHeader::offset),
      field("descending", &WorkspaceHeader::descending),
  };
};

}  // namespace joxlib
