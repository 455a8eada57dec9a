// Opening files in a pending change: the procedure that add, edit and delete
// share once each has found its candidate files.
//
// A request names its files; the handler turns them into candidate arc paths
// (add takes its arc paths as they are, edit and delete resolve theirs through
// the workspace and the stored files) and then runs, in this order:
//
//   1. the mapping filter (`keeps`, `mapping_filter`): the workspace maps the
//      path, its base name matches `rgx`, and for edit and delete the caller
//      holds the path operation on it. The lock command filters with it too;
//   2. `gather`: the state of every candidate, read table by table, one table
//      mutex at a time, before any check;
//   3. `check`: the opening checks per candidate -- lock, other openings, the
//      version rule -- each notice sent to the client at once;
//   4. `target_pending`: the requested pending change, or a new one made only
//      now that a file was accepted;
//   5. `write`: one edit row and one edit_op row per accepted file, in one
//      transaction over edit.db and edit_op.db, holding the edit and edit_op
//      mutexes (field order) for its length.
//
// Nothing here holds a table mutex while a message is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "func/access.hpp"
#include "joxlib/db/file_size.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/local.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"
#include "joxlib/workspace.hpp"

namespace func::opening {

// What a file is opened for; also the text of its edit_op row.
enum class Op : uint8_t { Add, Edit, Delete };

// "add", "edit" or "delete".
std::string_view op_name(Op op);

// --- the mapping filter ------------------------------------------------------

// Whether one candidate arc path survives the mapping filter: the mapping list
// maps it (unmapped and excluded paths drop), the request's `rgx` (kept in
// `access`) matches somewhere in its base name, and, when `operation` is not
// empty, the caller's grants hold that path operation on it. A dropped
// candidate gets no message.
bool keeps(std::string_view arc, const std::vector<joxlib::MappingItem>& mapping,
           const func::access::Access& access, std::string_view operation = {});

// The survivors of `paths`, in order and spelled as given.
std::vector<std::string> mapping_filter(const std::vector<std::string>& paths,
                                        const std::vector<joxlib::MappingItem>& mapping,
                                        const func::access::Access& access, std::string_view operation = {});

// The candidates with every repeated text after its first occurrence left out.
// A file named twice (or named and also found under a named directory) is
// checked and opened once: two opened-file rows of one file in one pending
// change would be two openings that nothing can tell apart.
std::vector<std::string> drop_repeats(const std::vector<std::string>& paths);

// --- the candidate state -----------------------------------------------------

// One pending change that has a candidate opened, with its owner.
struct Opening {
  int64_t pending = 0;
  std::optional<int64_t> host_id;
  std::optional<joxlib::db::HostItem> host;
};

// Everything the checks read about one candidate, gathered before any check.
struct CandidateState {
  std::string path;
  std::optional<int64_t> file_id;
  // The pending changes that have the file opened (any host); absent when the
  // file id is absent or the lookup failed.
  std::optional<std::vector<int64_t>> pendings;
  // The owners of those changes, position by position; absent as a whole when
  // their lookup gave nothing.
  std::optional<std::vector<std::optional<int64_t>>> owner_ids;
  std::optional<std::vector<std::optional<joxlib::db::HostItem>>> owners;
  // The lock: the pending change of the opened file that holds it, that
  // change's owner id and host record; all absent for a file without a lock.
  std::optional<int64_t> lock_pending;
  std::optional<int64_t> lock_host_id;
  std::optional<joxlib::db::HostItem> lock_host;
  // The highest submitted version, and the size of that version: no row, a
  // NULL size (the version is a delete) or a size.
  std::optional<int64_t> last_version;
  joxlib::db::OptSize last_size;
  // The caller's own have-list row of the file.
  std::optional<joxlib::db::LocalItem> local;
};

// Reads the state of the candidates whose file ids are given (position by
// position; an absent id yields absent values without a query), for the
// caller's host id. Each table is queried once for the whole list under its
// own mutex, never two at once, in the order edit, change_host, host, lock,
// edit, change_host, host, file_change, local, file_size. Throws JoxError
// when a query fails as a whole or a mutex is poisoned.
std::vector<CandidateState> gather(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths,
                                   const std::vector<std::optional<int64_t>>& file_ids, int64_t host_id);

// --- the opening checks ------------------------------------------------------

// The caller as the checks and their texts name it.
struct Caller {
  int64_t host_id = 0;
  std::string workspace;  // the request's workspace
  std::string host;       // the request's client host
};

// The files accepted for opening, in candidate order.
struct Accepted {
  std::vector<std::string> paths;
  std::vector<int64_t> file_ids;
  // Delete: the modification time of the caller's have-list row, if any.
  std::vector<std::optional<int64_t>> mod_times;

  bool empty() const { return paths.empty(); }
};

// Sends one message to the client (a Warning notice of the checks).
using Notify = std::function<void(joxlib::MsgFlags, const std::string&)>;

// The opening checks over the candidates, in order: no file id (edit, delete:
// logged, skipped); a lock held by another host (notice, skipped) or by the
// caller (notice); openings by the caller's host in any pending change
// (notice, skipped) and by other hosts (one notice each, kept); then the
// version rule -- add: a file with no version, or whose last version is a
// delete that the caller's workspace no longer holds; edit and delete: a file
// whose last version is live. Every notice goes through `notify` at once.
// Throws what `notify` throws.
Accepted check(Op op, const std::vector<CandidateState>& states, const Caller& caller, const Notify& notify);

// --- the pending change and the write ----------------------------------------

// What the write opened: the pending change and the files, and the files it
// left out because the caller's host had opened them meanwhile (a racing
// open), each with the pending change that holds it.
struct Written {
  int64_t pending = 0;
  Accepted files;
  std::vector<std::pair<std::string, int64_t>> already_opened;
};

// Opens the accepted files with `op` in the pending change `requested`, or,
// when it is -1, in a new pending change of `host_id` with the description
// "Default description." (its number taken from the counter first). The new
// change's rows and, per file in order, an edit row (a new edit id, the file
// id, the pending change) and its edit_op row are one commit record,
// written and applied under one hold of the change, edit and edit_op tables.
// Under that hold the requested change is tested again (JoxError "pending
// {requested} doesn't exist" when it is no longer a pending change of
// `host_id`), and each file is looked up again: one the caller's host has
// opened meanwhile is left out, so a host never holds two openings of one
// file. When every file is left out nothing is written (and no number is
// taken). Throws JoxError before the commit point (nothing written); from
// the commit point on the write is done (CommitLogDB::write).
Written write(joxlib::db::RepoDB& repo, Op op, int64_t requested, int64_t host_id, const Accepted& files);

// --- the whole procedure -----------------------------------------------------

// What a request opened.
struct Opened {
  int64_t pending = 0;                        // the pending change of the files
  Accepted files;                             // in candidate order
  std::vector<joxlib::MappingItem> mapping;  // the workspace's, for the replies
};

// The part the three handlers share after their opening (func::access::open
// with the caller's workspace and host record): the check of the requested
// pending change, the candidates (add: `paths` as the request spells them;
// edit and delete: `paths` resolved through the workspace and the stored
// files), the mapping filter, the gathering, the checks, the choice of the
// pending change and the write. Every per-file message is sent on `conn` as
// it arises. `host` is the request's client host. Throws JoxError: the
// pending check's refusal, "no path to add" (edit, delete) when the request
// names no path or no file is accepted, a table or send error.
Opened open_files(joxlib::JoxStreamExt& conn, joxlib::db::RepoDB& repo, const func::access::Access& access, Op op,
                  int64_t pending, const std::vector<std::string>& paths, const std::string& host);

}  // namespace func::opening
