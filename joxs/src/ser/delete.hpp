// The delete command: opens files that have a live last version for delete
// in one of the caller's pending changes. Nothing is removed until submit;
// the reply tells the client where each file lies in its workspace and the
// modification time its host recorded, so that it can remove its copy. The
// request names paths as the edit command does.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::delete_ {

// Delete: opens the accepted files of `path_list` in the pending change
// `pending` (-1: a new one, made once a file is accepted). Per-file messages
// as the edit command's; the reply is Recv with the DeleteInfo {pending, one
// DeleteItem {arc path, local path in the workspace, recorded modification
// time or null} per accepted file}. Throws JoxError: the opening's refusals,
// the pending check's, "no path to delete" when the list is empty or nothing
// is accepted, a table or send error.
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::delete_
