// The shelve commands: keep a pending change's file contents on the server
// without submitting them, list them, take them off the shelf and fetch them
// back.
//
// A shelf row ties a pending change and a file to the file hash of the
// shelved content in the content store; there is at most one row per
// (pending change, file). Add writes rows (and receives the contents the store
// does not hold yet), delete removes rows, query and get only read. No command
// here removes a content from the store.
//
// Every shelved path a command shows, deletes, sends or shelves passes the
// same filter: the caller's workspace maps it, its base name matches `rgx`,
// and the caller holds the command's per-path grant on it. A path that fails
// is left out without a message.
//
// Each handler throws JoxError when the command fails; the connection thread
// sends its text as an Error message. Table mutexes are held one step at a
// time (add's final write holds change_status and shelve together) and never
// while a message or a content is sent.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::shelve {

// ShelveAdd: shelves the contents of the named files (files, or directories
// for the files already known below them) into one of the caller's pending
// changes. A named path that is not in its canonical spelling gets the
// Warning "{path} -- invalid path, ignore"; a new path whose arc-tree entry
// would collide with a stored file's gets the Warning "{path} -- collides
// with the arc-tree entry of {file}, ignore". The dialogue, S the server, C
// the client:
//   S -> C  Warning, JSON array of the paths without the "shelve_add_path"
//           grant (only when there are any)
//   S -> C  Recv, JSON array of the paths offered; position i is file i
//   C -> S  Send, JSON array with a file hash, or null to leave the file out,
//           per position
//   S -> C  Error, JSON array of conflict texts or null, when another running
//           upload holds one of the hashes (the command then fails with
//           "hash file writing conflict")                       -- or --
//   S -> C  Ok, ""  then  Recv, JSON array per hash: true (the store holds the
//           content already: nothing travels), false, or null
//   per position whose flag is false, in order:
//   C -> S  Send, IndexPath {index: i, path}, the content (mark 1) and one raw
//           message of exactly the byte 0
//   S -> C  Recv, JSON array of the shelved paths
// Throws the opening's refusals, "please offer valid pending.", the texts of
// check_pending, "shelved paths should be start with //", the transfer's own
// texts, "unknown MsgFlags.", "hash file writing conflict", and, for every
// failure once the contents travel, "failed to receive files, error:" + its
// text; none of the request's hashes stays registered after a failure.
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

// ShelveQuery: replies Recv with one JSON array of shelved paths per number of
// `pending_list`, in its order. Throws "pending [n, ...] doesn't exist" when
// some numbers are no pending change.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

// ShelveDelete: removes the shelf rows of the named files (or of the shelved
// files below named directories) from one of the caller's pending changes and
// replies Recv with the JSON array of their paths. Throws "please offer valid
// pending.", the texts of check_pending, "shelved paths should be start with //".
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// ShelveGet: sends the shelved contents of the named files of a pending change
// (any owner):
//   S -> C  Recv, JSON array per selected row: its path, or null
//   per non-null entry i: S -> C Recv, IndexPath {index: i, path}, then the
//           content (mark 1)
// Throws "please offer valid pending", "pending {n} doesn't exist", "shelved
// paths should be start with //", "missing hash file on server for path {p}"
// (after that file's IndexPath), or the transfer's texts.
void get(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

}  // namespace ser::shelve
