// Pending changes for the command handlers: creating an empty one, checking
// that one belongs to the caller, and deleting ones that hold no opened files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/repo.hpp"

namespace joxlib::func::change {

// Creates an empty pending change owned by `host_id` and gives its number. An
// empty description becomes "Default description.". The number is taken from
// the counter first (the counter alone, released at once), then the four
// change rows are written as one commit record (db/commit_log.hpp). A number taken by a
// call that fails later is not handed out again. Throws JoxError.
int64_t create_pending(const std::string& description, int64_t host_id, db::RepoDB& repo);

// The four rows of a change, as steps of a commit record: its status (0
// pending, 1 submitted), description, owning host record and time.
void record_change_rows(db::CommitRecord& record, db::ChangeDescDB& cd, db::ChangeHostDB& ch,
                        db::ChangeStatusDB& cs, db::ChangeTimeDB& ct, int64_t change, const std::string& desc,
                        int64_t host_id, int64_t status, int64_t time);

// The removal of a change's four rows, as steps of a commit record.
void record_change_deletion(db::CommitRecord& record, db::ChangeDescDB& cd, db::ChangeHostDB& ch,
                            db::ChangeStatusDB& cs, db::ChangeTimeDB& ct, int64_t change);

// Succeeds when `pending` is a pending change owned by `host_id`; otherwise
// throws JoxError naming the first difference:
//   "pending {pending} doesn't exist", "missing host for pending {pending}",
//   the caller's own host lookup error, "missing host item for pending {pending}",
//   "pending {pending} not in user {user} pending", "pending {pending} not in host {host}",
//   "pending {pending} not in workspace {workspace}" (the caller's values).
void check_pending(int64_t pending, int64_t host_id, db::RepoDB& repo);

// Deletes the four change rows of every listed pending change as one commit
// record, or nothing. The tests run under the same hold of the change, edit
// and shelve tables as the deletion, so no file can be opened or shelved in a
// change between its test and its deletion. Throws JoxError
//   "pending [3, 4] doesn't exist" for the numbers that are not pending changes,
//   "pending [3] contain files, can not be deleted" for those holding opened files,
//   "pending [3] opened files unreadable, can not be deleted" for those whose
//   opened files could not be read,
//   "[3] contains shelved files, you should delete shelved files first" for
//   those holding shelved files.
// The caller checks the owner first.
void delete_pending(const std::vector<int64_t>& pendings, db::RepoDB& repo);

// The test a write into a pending change repeats under the hold in which it
// writes: REQUIRES the caller to hold the change_host and change_status
// mutexes until its write is done. Throws JoxError "pending {pending} doesn't
// exist" unless `pending` is a pending change owned by `host_id`.
void check_pending_held(db::ChangeHostDB& ch, db::ChangeStatusDB& cs, int64_t pending, int64_t host_id);

// Whether `pending` is a pending change owned by `host_id`, read with the
// tables the caller holds (the same REQUIRES as check_pending_held).
bool is_own_pending(db::ChangeHostDB& ch, db::ChangeStatusDB& cs, int64_t pending, int64_t host_id);

}  // namespace joxlib::func::change
