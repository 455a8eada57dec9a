// The lock command: exclusive locks on files the caller has opened.
//
// A lock is a row (edit id, file id) of the lock table, held through one of
// the caller's opened-file rows; while it stands no other host record can open
// the file, and a submit of the file through another opened-file row is
// refused. The command is all or nothing towards other holders: when any
// chosen file is locked through another host record, nothing is locked and
// each such holder is reported. Files are chosen as revert chooses them
// (ser::revert::choose), among the files opened through the caller's own host
// record.
//
// The test for existing locks and the writing of new ones run while the
// change_host, edit, host and lock mutexes are held together (taken in the
// order of RepoDB's fields), so no other lock, open or submit of the same
// files can come between them. Every message is sent after they are released.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::lock {

// Lock: replies Ok with the JSON array of the arc paths locked, in candidate
// order, then one Warning "{path} -- locked by self in pending {n}, ignore."
// per chosen file the caller already held. When another host record holds a
// chosen file, sends one Error per such file, locks nothing and ends without
// Ok. Per-path problems of the choice are sent on the way. Throws JoxError
// "no path to lock" for a request without paths and pending changes, "no
// editing path to lock" when nothing is left to lock, check_pending's error
// for a pending change that is not the caller's, and any table or send error.
void lock(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::lock
