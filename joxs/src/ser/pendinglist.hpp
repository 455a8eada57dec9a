// The pendinglist query: what given pending changes hold -- owner,
// description, time and the arc paths opened in them. Read-only; it names no
// workspace and creates no host record. Every owner's pending changes are
// shown, but a path is listed only where the caller holds an access grant on
// it.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::pendinglist {

// PendingListQuery: replies Ok with one PendingFileInfo per number of
// `pending_list`, in list order. Throws JoxError "[..] -- not exist" naming
// the numbers that are not pending changes, or the opening's and the tables'
// errors.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

}  // namespace ser::pendinglist
