// The command table and the dispatch of one request to its handler.
#include "commands.hpp"

#include <array>
#include <chrono>

#include "connection.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/error.hpp"
#include "ser/add.hpp"
#include "ser/change.hpp"
#include "ser/changelist.hpp"
#include "ser/delete.hpp"
#include "ser/edit.hpp"
#include "ser/erase.hpp"
#include "ser/find.hpp"
#include "ser/group.hpp"
#include "ser/history.hpp"
#include "ser/info.hpp"
#include "ser/lock.hpp"
#include "ser/login.hpp"
#include "ser/logout.hpp"
#include "ser/ls.hpp"
#include "ser/pending.hpp"
#include "ser/pendinglist.hpp"
#include "ser/privilege.hpp"
#include "ser/revert.hpp"
#include "ser/shelve.hpp"
#include "ser/status.hpp"
#include "ser/submit.hpp"
#include "ser/sync.hpp"
#include "ser/unlock.hpp"
#include "ser/unlock_login.hpp"
#include "ser/user.hpp"
#include "ser/workspace.hpp"
#include "version.hpp"

namespace joxs {
namespace {

using joxlib::CmdFlags;
using W = func::access::WorkspaceKind;
using P = func::access::Permission;

// Every command of the protocol, in code order: its opening (code, info-line
// name, trace verb, `rgx` filter, workspace kind, host record, how the
// operation is tested, the operation and the action text of its refusal) and
// its handler.
const Command kCommands[] = {
    // Add
    {{1, "add", "add", true, W::Required, true, P::Global, "pending_new_any", "add files"}, ser::add::add},
    // ChangeNew
    {{2, "change new", "new", false, W::Exists, true, P::Global, "pending_new_any", "create pending"}, ser::change::new_},
    // ChangeEdit
    {{3, "change edit", "edit", false, W::Exists, true, P::Global, "pending_edit_any", "edit pending"}, ser::change::edit},
    // ChangeDelete
    {{4, "change delete", "delete", false, W::Exists, true, P::Global, "pending_delete_any", "delete pending"}, ser::change::delete_},
    // ChangeList
    {{5, "change list", "list", false, W::None, false, P::Global, "change_list_any", "list changes"}, ser::change::list},
    // ChangeListStatus
    {{6, "change list_status", "list_status", false, W::None, false, P::Global, "change_list_status_any", "list changes"}, ser::change::list_status},
    // ChangeListQuery
    {{7, "changelist query", "query", false, W::None, false, P::Global, "changelist_query_any", "query change"}, ser::changelist::query},
    // Delete
    {{8, "delete", "delete", true, W::Required, true, P::Global, "pending_new_any", "delete files"}, ser::delete_::delete_},
    // Edit
    {{9, "edit", "edit", true, W::Required, true, P::Global, "pending_new_any", "edit files"}, ser::edit::edit},
    // Erase
    {{10, "erase", "erase", true, W::None, false, P::Global, "admin", "erase path"}, ser::erase::erase},
    // Find
    {{11, "find", "find", true, W::None, false, P::None, "", ""}, ser::find::find},
    // GroupAdd
    {{12, "group add", "add", false, W::None, false, P::Global, "group_add", "add group"}, ser::group::add},
    // GroupDelete
    {{13, "group delete", "delete", false, W::None, false, P::Global, "group_delete", "delete group"}, ser::group::delete_},
    // GroupEdit
    {{14, "group edit", "edit", false, W::None, false, P::Global, "group_edit", "edit group"}, ser::group::edit},
    // GroupQuery
    {{15, "group query", "query", false, W::None, false, P::Global, "group_query", "query group"}, ser::group::query},
    // GroupList
    {{16, "group list", "list", false, W::None, false, P::Global, "group_list", "list group"}, ser::group::list},
    // History
    {{17, "history", "history", false, W::None, false, P::OnFile, "access_path", "get file's history"}, ser::history::history},
    // Info
    {{18, "info", "info", false, W::None, false, P::Global, "info", "run info"}, nullptr, ser::info::info},
    // Lock
    {{20, "lock", "lock", true, W::Required, true, P::Global, "lock_any", "lock files"}, ser::lock::lock},
    // Login
    {{21, "login", "login", false, W::None, false, P::None, "", ""}, ser::login::login},
    // Logout
    {{22, "logout", "logout", false, W::None, false, P::None, "", ""}, ser::logout::logout},
    // Ls
    {{23, "ls", "ls", true, W::Required, false, P::None, "", ""}, ser::ls::ls},
    // Pending
    {{24, "pending", "pending", true, W::Loaded, true, P::Global, "pending_new_any", "edit files"}, ser::pending::pending},
    // PendingListQuery
    {{25, "pendinglist query", "query", false, W::None, false, P::Global, "pending_list_any", "query pending"}, ser::pendinglist::query},
    // PrivilegeAdd
    {{26, "privilege add", "add", false, W::None, false, P::Global, "privilege_add", "add privilege"}, ser::privilege::add},
    // PrivilegeDelete
    {{27, "privilege delete", "delete", false, W::None, false, P::Global, "privilege_delete", "delete privilege"}, ser::privilege::delete_by_id},
    // PrivilegeEdit
    {{28, "privilege edit", "edit", false, W::None, false, P::Global, "privilege_edit", "edit privilege"}, ser::privilege::edit},
    // PrivilegeQuery
    {{29, "privilege query", "query", false, W::None, false, P::Global, "privilege_query_by_id", "query privilege"}, ser::privilege::query_by_id},
    // PrivilegeList
    {{30, "privilege list", "list", false, W::None, false, P::Global, "privilege_list", "list privileges"}, ser::privilege::list},
    // Revert
    {{31, "revert", "revert", true, W::Required, true, P::Global, "revert_any", "revert files"}, ser::revert::revert},
    // ShelveAdd
    {{32, "shelve add", "shelve add", true, W::Required, true, P::Global, "shelve_add", "shelve files"}, ser::shelve::add},
    // ShelveQuery
    {{33, "shelve query", "shelve query", true, W::Required, false, P::Global, "shelve_query", "query shelved files"}, ser::shelve::query},
    // ShelveDelete
    {{34, "shelve delete", "shelve delete", true, W::Required, true, P::Global, "shelve_delete", "delete shelved files"}, ser::shelve::delete_},
    // ShelveGet
    {{35, "shelve get", "shelve get", true, W::Required, false, P::Global, "shelve_get", "shelve files"}, ser::shelve::get},
    // Status
    {{36, "status", "status", true, W::Required, true, P::Global, "status_any", "get file status"}, ser::status::status},
    // Submit
    {{37, "submit", "submit", true, W::Required, true, P::Global, "submit_any", "submit files"}, ser::submit::submit},
    // Sync
    {{38, "sync", "sync", true, W::Required, true, P::None, "", ""}, ser::sync::sync},
    // Unlock
    {{39, "unlock", "unlock", true, W::Required, true, P::Global, "unlock_any", "edit files"}, ser::unlock::unlock},
    // UnlockLogin
    {{40, "unlock login", "unlock login", false, W::None, false, P::Global, "unlock_login", "unlock login"}, ser::unlock_login::unlock_login},
    // UserAdd
    {{41, "user add", "add", false, W::None, false, P::Global, "user_add", "add user"}, ser::user::add},
    // UserDelete
    {{42, "user delete", "delete", false, W::None, false, P::Global, "user_delete", "delete user"}, ser::user::delete_},
    // UserEdit
    {{43, "user edit", "edit", false, W::None, false, P::Global, "user_edit", "edit the user {name}"}, ser::user::edit},
    // UserQuery
    {{44, "user query", "query", false, W::None, false, P::Global, "user_query", "query user {name}"}, ser::user::query},
    // UserList
    {{45, "user list", "list", false, W::None, false, P::Global, "user_list", "list user."}, ser::user::list},
    // WorkspaceAdd
    {{46, "workspace add", "add", false, W::None, false, P::Global, "workspace_add_any", "add workspace"}, ser::workspace::add},
    // WorkspaceDelete
    {{47, "workspace delete", "delete", false, W::None, false, P::Deferred, "workspace_delete_any", "delete workspace."}, ser::workspace::delete_},
    // WorkspaceEdit
    {{48, "workspace edit", "edit", false, W::None, false, P::Deferred, "workspace_edit_any", "edit workspace {name}."}, ser::workspace::edit},
    // WorkspaceQuery
    {{49, "workspace query", "query", false, W::None, false, P::Global, "workspace_query_any", "query workspace"}, ser::workspace::query},
    // WorkspaceList
    {{50, "workspace list", "list", false, W::None, false, P::Global, "workspace_list_any", "list workspace"}, ser::workspace::list},
};

// The table indexed by code; null where a code is not a command.
std::array<const Command*, 256> index_commands() {
  // Value-initialised, so every slot starts null. Slots that no row fills stay null, which is how
  // find_command reports a code that is not a command, for example 19, which kCommands skips, or
  // any code above 50.
  std::array<const Command*, 256> index{};
  // Each row is placed by its own access.code, not by its position in kCommands, so rows may be
  // listed in any order. Every code in the table lies between 1 and 50 and fits the 256 slots. The
  // stored pointers stay valid because kCommands is a static array.
  for (const Command& command : kCommands) index[command.access.code] = &command;
  return index;
}
// Built once when this file's statics are initialised; after that, find_command only reads it and
// nothing here writes to it again.
const std::array<const Command*, 256> kIndex = index_commands();

}  // namespace

// The code is narrowed to its low byte before indexing, so every CmdFlags value lands on one of
// the 256 slots and the lookup stays inside the array. A code with no row gives null, and the
// caller decides what that means.
const Command* find_command(CmdFlags code) { return kIndex[static_cast<uint8_t>(code)]; }

// Finds the row for code and runs exactly one of its two handlers. Whatever the handler throws
// passes straight through to the caller, and nothing is sent to the client here.
void dispatch(CmdFlags code, joxlib::JoxStreamExt& conn, const std::string& request, const Served& served) {
  const Command* command = find_command(code);
  if (command == nullptr) {
    // The name comes from cmd_name because there is no row to give one. The error is thrown before
    // any handler runs, so no reply has been sent for this request.
    throw joxlib::JoxError("unknown command '" + std::string(joxlib::cmd_name(code)) + "'");
  }
  // Only the Info row (code 18) sets info, and its handler is null, so this test must come first;
  // calling handler on that row would call a null pointer. Every other row sets handler and leaves
  // info null.
  if (command->info != nullptr) {
    // Uptime is measured on steady_clock from served.start. That clock does not jump when the wall
    // clock is changed, so the figure only grows from one request to the next.
    const auto uptime = std::chrono::steady_clock::now() - served.start;
    // Besides the usual arguments, the info handler gets kVersion and the uptime already turned
    // into text by format_duration. served.config is dereferenced, so it must be set before any
    // request is dispatched.
    command->info(conn, request, served.repo, kVersion, *served.config, joxlib::format_duration(uptime));
    return;
  }
  // The other 48 rows all go through the four-argument Handler. repo arrives as a reference to the
  // shared pointer, so a handler that needs the table handle after returning can copy it.
  command->handler(conn, request, served.repo, *served.config);
}

}  // namespace joxs

namespace func::access {

// Maps a raw code byte to its access row through cmd_from_byte and the same index that dispatch
// uses, so a code reads the same row in both places.
const CommandAccess& command_access(uint8_t code) {
  const joxs::Command* command = joxs::find_command(joxlib::cmd_from_byte(code));
  // A byte without a row throws std::out_of_range, not JoxError, so a caller catching only
  // JoxError does not catch it. The message carries the byte in decimal, e.g. "not a command code:
  // 19" when byte 19 finds no row.
  if (command == nullptr) throw std::out_of_range("not a command code: " + std::to_string(code));
  // The reference points into the static kCommands array, so it stays valid for the rest of the
  // program and callers may keep it.
  return command->access;
}

}  // namespace func::access
