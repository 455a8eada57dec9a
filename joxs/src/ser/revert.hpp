// The revert command.
//
// Revert discards files the caller has opened in pending changes: for each
// chosen file the opened-file row, its operation row and the lock held through
// it go, and for a reverted deletion the caller's have-list row of the file,
// all in one transaction over edit, edit_op, local and lock (taken in that
// order).
//
// The files are chosen by func::opened_choice, as lock and unlock choose
// theirs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "func/access.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"

namespace ser::revert {

// Revert: replies Ok with the JSON array of [arc path, operation] pairs of
// the reverted files (the operation null when none was found), in candidate
// order; "[]" when nothing was left to revert. Per-path problems are sent as
// Error messages on the way. Throws JoxError "no path to revert" for a request
// without paths and pending changes, check_pending's error for a pending
// change that is not the caller's, and any table, transaction or send error.
void revert(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config);

}  // namespace ser::revert
