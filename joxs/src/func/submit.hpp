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
//   commit             the contents are received (upload.hpp), the change
//                      number decided, every version row written in ONE
//                      transaction with a pending_writing row, the version
//                      markers created and that row deleted.
// Nothing of the version tables changes before the commit; a failure before
// it leaves them as they were. A crash between the commit and the deletion
// of the pending_writing row is finished by the start-up repair
// (pending_write.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// Locks every accepted file for its opened file, holding the lock table's
// mutex from the test to the write. A file locked through another opened file
// refuses the submit: Error with the JSON array "{path} -- locked by others",
// then JoxError "lock error", nothing written. Otherwise writes the lock rows
// and sends Info with the JSON array of the accepted paths. Messages are sent
// after the mutex is released.
void lock_files(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo, const std::vector<Accepted>& files);

// What the submit knows besides its files.
struct SubmitContext {
  int64_t host_id = 0;
  std::string desc;
  bool pending_given = false;    // the request named a pending change
  bool path_list_empty = false;  // the request named no path
  int64_t submit_time = 0;       // ms since the epoch, the change's time
};

// The rest of the submit: receives the contents of the "add" and "edit" files
// (func::upload::transfer_editing_list), decides the change number (the
// files' one pending change keeps its number while it is the newest number
// handed out; otherwise a new pending change is created), writes every
// version row, the have-list, the removal of the opened files and locks, the
// change's status and time, the fate of the pending changes left behind and a
// pending_writing row in ONE transaction over the thirteen table files, then
// creates each file's version marker and deletes the pending_writing row.
// Gives the submit result record. Throws JoxError; see the handler for texts.
joxlib::submit::InfoHeader commit(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo,
                                  const joxs::JoxConfig& config, const std::vector<Accepted>& files,
                                  const SubmitContext& context);

}  // namespace func::submit
