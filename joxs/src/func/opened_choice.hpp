// The choice of opened files that revert, lock and unlock share.
//
// The three commands choose their files the same way: by file path and by
// directory path (both through the workspace mapping) and by pending change
// number, and only among the files opened through the caller's own host
// record -- the (user, client host, workspace) triple the request names (any
// host record for a forced unlock). Each command passes what differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "func/access.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"

namespace func::opened_choice {

// What a command's choice of files differs in.
struct ChoiceRules {
  // The path operation each resolved request path needs, and the text after
  // the path of the Error that drops one without it.
  std::string_view path_operation;
  std::string_view no_permission;  // " -- no revert permission"
  // The code of the message that drops a named file the caller has not
  // opened (revert Error, lock and unlock Warning), and whether a named file
  // without a file id gets revert's " -- not exist, ignore" (otherwise it is
  // logged and counts as not opened).
  joxlib::MsgFlags not_edited = joxlib::MsgFlags::Error;
  bool report_missing = false;
  // A forced unlock: files opened through any host record count, not only
  // the caller's.
  bool any_host = false;
  // The path operation of the final candidate filter.
  std::string_view filter_operation;
};

// The request's part of the choice.
struct ChoiceRequest {
  const std::vector<std::string>& path_list;
  const std::vector<int64_t>& pending_list;
};

// The candidate arc paths: the files of `pending_list`, then those opened
// under the directories named, then the files named, repeats kept, each
// mapped by the workspace, passing `rgx` on its base name and granted the
// filter operation. Every pending change named must be the caller's
// (check_pending's error is thrown before anything is sent); per-path
// problems are sent at once as the rules say. Table mutexes are taken one at
// a time, never while sending.
std::vector<std::string> choose(joxlib::JoxStreamExt& conn, joxlib::db::RepoDB& repo,
                                const func::access::Access& access, const ChoiceRequest& request,
                                const ChoiceRules& rules);

// The caller's opened file of each candidate.
struct OwnEdits {
  std::vector<std::optional<int64_t>> file_ids;
  std::vector<std::optional<int64_t>> edit_ids;  // the caller's edit id, when it has one
};

// Per candidate its file id and the id of the first opened-file row whose
// pending change the caller's host record owns. Logs "edit item list has no
// host id list" and "edit id {id} -- no host id" where an owner is missing.
OwnEdits find_own_edits(joxlib::db::RepoDB& repo, int64_t host_id, const std::vector<std::string>& candidates);

}  // namespace func::opened_choice
