// The sync command (Sync, code 38): brings the copies in a client workspace to
// chosen versions of arc files and records what the client's host now has.
//
// The client names what it wants by paths of its workspace (arc paths or
// local paths), each optionally ending in "#" and a version number or "@" and
// a change number, and by numbers of submitted changes. The server chooses a
// version for every file, keeps the files the workspace maps, the caller may
// read and the request's filter passes, leaves out the files the caller's own
// host has opened, and (without `force`) the files the host already holds at
// that version. Then:
//
//   S->C  Recv  the sync plan (joxlib/header/sync_plan.hpp), deletions first
//   C->S  Send  without force: a JSON array of booleans, one per plan record,
//               true for a file the client has changed and will not take
//   per record taken (all of them with force):
//   S->C  Recv  the record's file id in decimal
//   S->C        the content (file-content transfer) when the record has one
//   C->S  any   for a record with content, once the file is written: its
//               modification time in ms as decimal text
//   per record refused: S->C Recv with its id, nothing else
//   S->C  Ok    "sync N files.", N the records the client took and the
//               have-list recorded
//
// The acknowledgements are read on a second thread while later contents are
// sent. The caller's have-list is written once, at the end, from the
// acknowledged records (and the records without content, whose rows go),
// also when the dialogue or the thread fails; once the thread has failed (a
// receive failure, an acknowledgement that is not a number) nothing more is
// sent and the command fails with the thread's error.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::sync {

// Per-file messages on the way: Error "<n> -- not exist" for a number that is
// not a submitted change, Error "<arc> -- no sync permission", Warning
// "<arc> -- currently edited in pending <p>, ignore." (the file is skipped),
// Warning "<arc> -- also edited by ...", and the workspace's mapping
// refusals, Error "<arc> -- not exist" for a file that lost its row and
// Error "<arc>#<v> -- not exist" for a version the file does not have (each
// left out of the plan). Ends with Ok "no files need to sync" when nothing is
// left, or with Ok "sync N files.". Throws JoxError with a refusal of the opening,
// "failed to get file's changed status from client.", a transfer, file or
// table error.
void sync(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::sync
