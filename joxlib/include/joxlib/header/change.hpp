// Records of the commands on change numbers, pending changes and their file
// lists:
//   ChangeHeader + ChangeInfo             ChangeNew, ChangeEdit, ChangeDelete,
//                                         ChangeList, ChangeListStatus
//   ChangelistHeader + ChangeFileInfo     ChangeListQuery (submitted changes
//     (with ChangeFileItem entries)         and the versions each made)
//   PendinglistHeader + PendingFileInfo   PendingListQuery (pending changes and
//                                           the files opened in them)
//   PendingHeader + PendingInfo           Pending (move opened files into one
//                                           pending change)
// The reply records write every key; an absent value is null. Each command
// sends either one reply record's to_json text (PendingInfo) or the to_json
// text of its whole list of rows ("[]" when empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// One request record for five commands; each reads only some fields, but
// every field is required in every request. `status` is 0 pending, 1
// submitted; the query_* texts filter ChangeList by the owning host record
// (empty or blank: no condition).
struct ChangeHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<int64_t> change_list;
  std::string desc;
  int64_t status = 0;
  std::string query_user;
  std::string query_workspace;
  std::string query_host;
  int64_t max_number = 0;
  int64_t offset = 0;
  bool descending = false;

  static constexpr std::string_view record_name = "ChangeHeader";
  static constexpr auto fields = std::tuple{
      field("user", &ChangeHeader::user),
      field("host", &ChangeHeader::host),
      field("uid", &ChangeHeader::uid, secret),
      field("workspace", &ChangeHeader::workspace),
      field("change_list", &ChangeHeader::change_list),
      field("desc", &ChangeHeader::desc),
      field("status", &ChangeHeader::status),
      field("query_user", &ChangeHeader::query_user),
      field("query_workspace", &ChangeHeader::query_workspace),
      field("query_host", &ChangeHeader::query_host),
      field("max_number", &ChangeHeader::max_number),
      field("offset", &ChangeHeader::offset),
      field("descending", &ChangeHeader::descending),
  };

  // The trace rendering of the change commands:
  //   change -> user:U, host:H, workspace:W, changelist:[...], desc:D,
  //   status:S, query_user:..., query_workspace:..., query_host:...,
  //   number:N, offset:O, descending:true
  // (one line but for the list) with texts bare, `uid` left out, and the list
  // in its multi-line form: "[]", or "[\n" + "    N,\n" per element + "]".
  static void render_debug(std::string& out, const ChangeHeader& rec);
};

// One row of ChangeListStatus: the requested number and what the server
// holds of it; every other key is null for a number it does not know.
struct ChangeInfo {
  int64_t change = 0;
  std::optional<int64_t> status;
  std::optional<std::string> user;
  std::optional<std::string> host;
  std::optional<std::string> workspace;
  std::optional<std::string> desc;
  std::optional<int64_t> time;

  static constexpr std::string_view record_name = "ChangeInfo";
  static constexpr auto fields = std::tuple{
      field("change", &ChangeInfo::change),
      field("status", &ChangeInfo::status),
      field("user", &ChangeInfo::user),
      field("host", &ChangeInfo::host),
      field("workspace", &ChangeInfo::workspace),
      field("desc", &ChangeInfo::desc),
      field("time", &ChangeInfo::time),
  };
};

// Request record of ChangeListQuery: the submitted changes to describe, in
// reply order.
struct ChangelistHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::vector<int64_t> change_list;

  static constexpr std::string_view record_name = "ChangelistHeader";
  static constexpr auto fields = std::tuple{
      field("user", &ChangelistHeader::user),
      field("host", &ChangelistHeader::host),
      field("uid", &ChangelistHeader::uid, secret),
      field("change_list", &ChangelistHeader::change_list),
  };
};

// One file version that a submitted change made; only ever encoded inside a
// ChangeFileInfo.
struct ChangeFileItem {
  std::optional<std::string> arc_file;
  std::optional<int64_t> version;
  std::optional<std::string> op;

  static constexpr std::string_view record_name = "ChangeFileItem";
  static constexpr auto fields = std::tuple{
      field("arc_file", &ChangeFileItem::arc_file),
      field("version", &ChangeFileItem::version),
      field("op", &ChangeFileItem::op),
  };
};

// One row of ChangeListQuery. `user`, `host` and `workspace` are empty texts,
// never null, when the change has no owning host record.
struct ChangeFileInfo {
  int64_t change = 0;
  std::string user;
  std::string host;
  std::string workspace;
  std::optional<std::string> desc;
  std::optional<int64_t> time;
  std::vector<ChangeFileItem> change_file_list;

  static constexpr std::string_view record_name = "ChangeFileInfo";
  static constexpr auto fields = std::tuple{
      field("change", &ChangeFileInfo::change),
      field("user", &ChangeFileInfo::user),
      field("host", &ChangeFileInfo::host),
      field("workspace", &ChangeFileInfo::workspace),
      field("desc", &ChangeFileInfo::desc),
      field("time", &ChangeFileInfo::time),
      field("change_file_list", &ChangeFileInfo::change_file_list),
  };
};

// Request record of PendingListQuery; the same shape as ChangelistHeader
// with the list under the key `pending_list`.
struct PendinglistHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::vector<int64_t> pending_list;

  static constexpr std::string_view record_name = "PendinglistHeader";
  static constexpr auto fields = std::tuple{
      field("user", &PendinglistHeader::user),
      field("host", &PendinglistHeader::host),
      field("uid", &PendinglistHeader::uid, secret),
      field("pending_list", &PendinglistHeader::pending_list),
  };
};

// One row of PendingListQuery: the arc paths opened in one pending change.
struct PendingFileInfo {
  int64_t change = 0;
  std::string user;
  std::string host;
  std::string workspace;
  std::optional<std::string> desc;
  std::optional<int64_t> time;
  std::vector<std::string> file_list;

  static constexpr std::string_view record_name = "PendingFileInfo";
  static constexpr auto fields = std::tuple{
      field("change", &PendingFileInfo::change),
      field("user", &PendingFileInfo::user),
      field("host", &PendingFileInfo::host),
      field("workspace", &PendingFileInfo::workspace),
      field("desc", &PendingFileInfo::desc),
      field("time", &PendingFileInfo::time),
      field("file_list", &PendingFileInfo::file_list),
  };
};

// Request record of Pending. Its list of pending changes is keyed
// `pendinglist`, in one word; `new_pending` -1 asks for a new pending change.
struct PendingHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<int64_t> pendinglist;
  std::vector<std::string> path_list;
  int64_t new_pending = 0;
  std::string rgx;

  static constexpr std::string_view record_name = "PendingHeader";
  static constexpr auto fields = std::tuple{
      field("user", &PendingHeader::user),
      field("host", &PendingHeader::host),
      field("uid", &PendingHeader::uid, secret),
      field("workspace", &PendingHeader::workspace),
      field("pendinglist", &PendingHeader::pendinglist),
      field("path_list", &PendingHeader::path_list),
      field("new_pending", &PendingHeader::new_pending),
      field("rgx", &PendingHeader::rgx),
  };
};

// Reply of Pending: the pending change that received the files and every
// path selected for the move. Its text rendering is its to_json text.
struct PendingInfo {
  int64_t new_pending = 0;
  std::vector<std::string> arc_file_list;

  static constexpr std::string_view record_name = "PendingInfo";
  static constexpr auto fields = std::tuple{
      field("new_pending", &PendingInfo::new_pending),
      field("arc_file_list", &PendingInfo::arc_file_list),
  };
};

}  // namespace joxlib
