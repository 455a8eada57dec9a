// The pending command: moves files that the caller has opened from the
// pending changes where they are into one target pending change, created by
// the command when the request asks for a new one.
//
// Files are chosen by file path and by directory path (both resolved through
// the caller's workspace mapping) and by pending change number (every file
// opened in the listed changes). Only files opened by the caller's own host
// record (user, client host, workspace) move, and only those that the
// workspace maps, that match the request's `rgx` and on which the caller may
// edit in a pending change; the others are left where they are without a word.
// A move changes only the pending change of each opened-file row: the file's
// operation and its lock belong to that row and move with it.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::pending {

// Pending. Messages, in order:
//   - per request path the workspace cannot resolve: Error "<path> -- not
//     mapped in current workspace" (or the invalid-path text);
//   - per resolved arc path without the edit grant: Error "<arc> -- no edit
//     permission";
//   - when nothing is left to move: Warning "no path to change", and the
//     command ends there, creating nothing;
//   - when the move changes another number of rows than were chosen: Warning
//     "some files failed to move to pending <target>";
//   - Ok with the PendingInfo {target, moved paths}.
// Throws JoxError "no path to change" when the request names neither pending
// changes nor paths, the error of the first listed (or target) pending change
// that is not the caller's, and the opening's, the tables' and the sends'
// errors.
void pending(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
             const joxs::JoxConfig& config);

}  // namespace ser::pending
