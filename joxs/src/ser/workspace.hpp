// The workspace commands: add, delete, edit, query and list the workspaces,
// the server-side descriptions of client directory trees.
//
// Add, query and list need only the access level: a caller passes when any
// grant of its groups, on any path, is above NoAccess. A workspace belongs to
// the user stored in its row: its owner edits and deletes it without any
// grant, any other user only with the "admin" operation (otherwise that user
// could point the owner's client at a root or mapping of its own choosing),
// and an administrator's edit leaves the owner's name in the row. None of
// them uses a host record, a mapping or a filter: the mapping text is stored
// as sent and parsed by the commands that work in the workspace.
//
// Add, edit, query and list hold the `workspace` mutex from their first table
// step to their last, so two adds of one name cannot both pass the existence
// test. Delete and a rename test for pending work under the name -- a pending
// change with opened or shelved files -- holding the change_host,
// change_status, edit, host, shelve and workspace mutexes (field order) from
// that test to the write of the row. Every reply is sent once the mutexes are
// released, so a client that stops reading never holds up another connection.
//
// Every handler throws JoxError when the command is refused or fails; the
// connection thread logs that text and sends it as an Error message. Each
// command sends exactly one message, and nothing before a failure.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::workspace {

// WorkspaceAdd: creates the workspace `name` (stored as sent, blanks kept)
// with its root (stored normalised), mapping, description and lock, stamped
// with the caller, its host and the time. Replies Ok
// "add workspace {name} success.".
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

// WorkspaceDelete: removes the workspace unless a pending change of any host
// record carrying its name, whoever's, has an opened or a shelved file. Host records and
// pending changes naming it stay. Replies Ok "delete workspace {name} success.".
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// WorkspaceEdit: renames the workspace (new_name) and replaces its root,
// mapping and description where the request gives a non-empty, different
// text, and its lock where the request gives one other than -1; the row is
// stamped with the time, and with the caller when the caller is its owner. A
// rename is refused ("failed to rename workspace {name}, workspace contains
// pending") while pending work names the old name. Replies Ok "update workspace {name} success.", or
// Warning "no change to workspace {name}." when nothing differs (the row is
// then left untouched).
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// WorkspaceQuery: replies Ok with the workspace row as JSON.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

// WorkspaceList: replies Ok with a JSON array of one page of the rows in name
// order (max_number, offset, descending as in WorkspaceDB::query_all).
void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::workspace
