// The status command (Status, code 36): for every file that the request's
// paths name in one workspace, where it lies on the client machine, who has
// it opened in which pending change and for which operation, who holds its
// lock, which version the caller's workspace has (with that version's hash,
// size, change and submit time), the latest version number and whether the
// latest version is a delete.
//
// "Self" is the caller's host record, the (user, client host, workspace)
// triple; the same user in another workspace or on another client host is
// another host. Apart from creating that host record the command changes
// nothing. Every lookup is one list operation over all files at once, each
// under its own table mutex alone, so the number of lookups does not grow
// with the number of files; the lookups are not one snapshot, and rows that
// no longer match across tables are logged and reported as null.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::status {

// Sends, while it resolves the request paths, an Error per path that the
// workspace does not map ("{path} -- not mapped in current workspace") and
// per arc path without the "status_path" right ("{arc} -- no permission to
// get status"), then Ok with the JSON array of StatusItem: the named files,
// then the stored files under the named directories, each kept when the
// workspace maps it, its base name matches `rgx` and the caller holds
// "status_path" on it. Throws JoxError with the opening's refusals ("user
// {user} doesn't have permission to get file status"), "no path to list
// status", or the error of a failing table operation or send.
void status(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config);

}  // namespace ser::status
