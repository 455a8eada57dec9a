// The edit command: opens files that have a live last version for edit in
// one of the caller's pending changes. The request names arc paths or local
// paths of the caller's workspace, of files or of directories (a directory
// stands for the stored files below it).
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::edit {

// Edit: opens the accepted files of `path_list` in the pending change
// `pending` (-1: a new one, made once a file is accepted). Per-file refusals
// and notices are sent at once (Error for paths that do not resolve, are not
// permitted or not stored; Warning for the opening checks); the reply is Recv
// with the EditInfo {pending, accepted arc paths}. Throws JoxError: the
// opening's refusals, the pending check's, "no path to edit" when the list is
// empty or nothing is accepted, a table or send error.
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::edit
