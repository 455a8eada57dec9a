// The steps of a submit: turning the opened files of the caller's pending
// changes into one new submitted change, all or nothing.
//
// The handler (ser/submit.cpp) runs them in this order:
//   choose_candidates  which opened files the request names (by pending change,
//                      file path and directory path); per-file problems are
//                      sent at once and the file is skipped;
//   validate           each file's operation, permission and version state;
//                      rejections are gathered and sent as one Error array,
//                      and the command fails;
//   lock_files         the files are locked for the caller's opened files
//                      (reported as Info) before any content moves;
//   receive_commit_and_mark
//                      the contents are received (upload.hpp), the change
//                      number decided, the whole change written as one
//                      commit record and applied, the version markers made.
// Nothing of the tables changes before the commit point but the lock rows of
// lock_files, which the handler removes when the submit fails. A crash after
// the commit point is finished by the start-up repair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "func/access.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/network.hpp"

namespace func::submit {

// One opened file accepted for the submit.
struct Accepted {
  int64_t edit_id = 0;
  std::string op;  // "add", "edit" or "delete"
  int64_t file_id = 0;
  int64_t pending = 0;
  std::string path;                     // arc path
  std::optional<int64_t> last_version;  // newest version, none without one
  std::optional<int64_t> last_size;     // its size; none without a version or after a delete
  std::optional<int64_t> local_version; // the version the caller's host has
  bool operator==(const Accepted&) const = default;
};

// The edit ids of the opened files that `request` names, in order, each once:
// the opened files of its `pending` change (after check_pending and the
// shelved-files refusal "{pending} contains shelved files, you should delete
// shelved files first"), then the named files opened in any pending change of
// the caller's host record, then every such opened file below a named
// directory. Sends Warning "{path} -- not exist, ignore" for a named file the
// server does not know and Error "{path} -- currently not edited in pending,
// ignore" for one the caller has not opened (cvt reports unmapped paths).
// Files outside the workspace mapping, excluded by it, or not matching `rgx`
// are dropped without a message. Table mismatches are logged and the file
// dropped. Throws JoxError (a refusal, a table error, a failed send).
std::vector<int64_t> choose_candidates(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo,
                                       const joxlib::SubmitHeader& request, const func::access::Access& access);

// Validates the candidates: the operation's permission on the file's path,
// then the version state ("add" needs a file without versions or whose last
// version is a delete; "edit" and "delete" one whose last version is not a
// delete; "add" needs no local version and "edit" the newest one, both waived
// by `ignore_version`). When files fail, sends one Error with the JSON array
// of the texts of the first failing kind (permission, version status, local
// status) and throws "permission error", "version status error" or "local
// status error". Throws "no path to submit" when nothing is accepted.
std::vector<Accepted> validate(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo,
                               const std::vector<int64_t>& candidates, const func::access::Access& access,
                               bool ignore_version);

// The lock rows a submit wrote: (edit id, file id) pairs.
using LockRows = std::vector<std::pair<int64_t, int64_t>>;

// Locks every accepted file for its opened file, holding the lock table's
// mutex from the test (a strict read: a failed read fails the submit) to the
// write. A file locked through another opened file refuses the submit: Error
// with the JSON array "{path} -- locked by others", then JoxError "lock
// error", nothing written. Otherwise writes the lock rows the files lack (a
// file locked by its own opened file gets no second row), sends Info with the
// JSON array of the accepted paths, and gives the rows written. Messages are
// sent after the mutex is released.
LockRows lock_files(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo, const std::vector<Accepted>& files);

// Removes the lock rows of a submit that failed before its commit point;
// a failure is logged.
void unlock_files(joxlib::db::RepoDB& repo, const LockRows& rows) noexcept;

// What the submit knows besides its files.
struct SubmitContext {
  int64_t host_id = 0;
  std::string desc;
  bool pending_given = false;    // the request named a pending change
  bool path_list_empty = false;  // the request named no path
  int64_t submit_time = 0;       // ms since the epoch, the change's time
};

// The rest of the submit, in its steps:
//   receive   the contents of the "add" and "edit" files
//             (func::upload::transfer_editing_list), each synced into the
//             content store before anything names it;
//   number    the change number: the files' one pending change keeps its
//             number while it is the newest number handed out, otherwise the
//             next number is taken;
//   record    every row the change writes or removes (versions, have-list,
//             opened files and locks, the change's rows, the pending changes
//             left behind, a pending_writing row) as one commit record, whose
//             synced COMMIT is the commit point (joxlib/db/commit_log.hpp);
//   apply     the record, table file by table file;
//   markers   each file's version marker, then the pending_writing row goes.
// The last versions are read again, the record committed and applied under
// one hold of the tables: a file whose newest version changed since validate
// fails the submit like a stale local version (" -- local version is not
// lastest", then "local status error") with nothing written. A failure
// before the commit point changes nothing; after it the change is finished,
// by the start-up repair if need be. Gives the submit result record.
joxlib::submit::InfoHeader receive_commit_and_mark(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo,
                                                   const joxs::JoxConfig& config, const std::vector<Accepted>& files,
                                                   const SubmitContext& context);

}  // namespace func::submit
