// The history command (History, code 17): one page of the version history of
// one arc file -- per version its operation, size, change, the change's time
// and description, and the user, client host and workspace that submitted it.
//
// The command reads only. It names no workspace (the request's `workspace` is
// decoded and ignored) and creates no host record; the caller needs a grant
// covering the file ("access_path"). The file's arc path is used exactly as
// received. Each lookup holds one table mutex for one list operation, so the
// page is not one snapshot: a row missing in a later table reads as null.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::history {

// Replies Ok with the HistoryInfo JSON text of the page: the size rows of the
// file ordered by version (descending when asked), `max_number` of them (a
// negative number: all) after skipping `offset`. Throws JoxError with the
// opening's refusals ("user {user} doesn't have permission to get file's
// history"), "{file} -- invalid path, ignore" for a path that is neither a
// stored file's exact text nor a canonical file path, "{file} -- file doesn't
// exist" for another unknown file or an empty page, or the error of a failing table operation; nothing is sent then.
void history(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::history
