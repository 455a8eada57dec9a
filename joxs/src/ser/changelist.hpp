// The changelist query: what given submitted changes recorded -- owner,
// description, time and the file versions each made. Read-only; it names no
// workspace and creates no host record. Every owner's changes are shown, but
// a file version is listed only where the caller holds an access grant on its
// path.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::changelist {

// ChangeListQuery: replies Ok with one ChangeFileInfo per number of
// `change_list`, in list order. Throws JoxError "changelist [..] -- not exist"
// naming the numbers that are not submitted changes, or the opening's and the
// tables' errors.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

}  // namespace ser::changelist
