// The unlock command: releases file locks.
//
// Normally only the locks held through the caller's own host record (the
// request's user, client host and workspace) are released and every other
// holder is reported; a forced unlock, asked with `force` by a caller granted
// "admin", releases any holder's lock. Unlike lock, unlock is not all or
// nothing: the caller's own locks are released whatever else is found. Only
// lock rows go; the opened files stay opened. Files are chosen as revert
// chooses them (ser::revert::choose); a forced unlock looks at every host
// record's opened files.
//
// The locks are read and deleted while the change_host, edit, host and lock
// mutexes are held together (in the order of RepoDB's fields); every message
// is sent after they are released.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::unlock {

// Unlock: sends, in this order, one Error whose detail is the JSON array of
// the texts about locks held elsewhere (normal mode, when there are any), one
// Warning with the JSON array of the texts about chosen files that are not
// locked (when there are any and a lock was released), and Ok with the JSON
// array of the arc paths unlocked. Throws JoxError "no path to unlock" for a
// request without paths and pending changes and when no lock is released,
// check_pending's error for a pending change that is not the caller's (forced
// mode too), and any table or send error.
void unlock(joxlib::JoxStreamExt& conn, const std::string& request,
            const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::unlock
