// The command table of the opening checks, and the checks themselves.
#include "func/access.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "joxlib/db/group.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/user.hpp"

namespace func::access {
namespace {

using W = WorkspaceKind;
using P = Permission;

// Every command with its opening: code, info-line name, trace verb, filter,
// workspace kind, host record, how the operation is tested, the operation and
// the action text of its refusal.
constexpr CommandAccess kCommands[] = {
    {1, "add", "add", true, W::Required, true, P::Global, "pending_new_any", "add files"},
    {2, "change new", "new", false, W::Exists, true, P::Global, "pending_new_any", "create pending"},
    {3, "change edit", "edit", false, W::Exists, true, P::Global, "pending_edit_any", "edit pending"},
    {4, "change delete", "delete", false, W::Exists, true, P::Global, "pending_delete_any", "delete pending"},
    {5, "change list", "list", false, W::None, false, P::Global, "change_list_any", "list changes"},
    {6, "change list_status", "list_status", false, W::None, false, P::Global, "change_list_status_any",
     "list changes"},
    {7, "changelist query", "query", false, W::None, false, P::Global, "changelist_query_any", "query change"},
    {8, "delete", "delete", true, W::Required, true, P::Global, "pending_new_any", "delete files"},
    {9, "edit", "edit", true, W::Required, true, P::Global, "pending_new_any", "edit files"},
    {10, "erase", "erase", true, W::None, false, P::Global, "admin", "erase path"},
    {11, "find", "find", true, W::None, false, P::None, "", ""},
    {12, "group add", "add", false, W::None, false, P::Global, "group_add", "add group"},
    {13, "group delete", "delete", false, W::None, false, P::Global, "group_delete", "delete group"},
    {14, "group edit", "edit", false, W::None, false, P::Global, "group_edit", "edit group"},
    {15, "group query", "query", false, W::None, false, P::Global, "group_query", "query group"},
    {16, "group list", "list", false, W::None, false, P::Global, "group_list", "list group"},
    {17, "history", "history", false, W::None, false, P::OnFile, "access_path", "get file's history"},
    {18, "info", "info", false, W::None, false, P::Global, "info", "run info"},
    {20, "lock", "lock", true, W::Required, true, P::Global, "lock_any", "lock files"},
    {21, "login", "login", false, W::None, false, P::None, "", ""},
    {22, "logout", "logout", false, W::None, false, P::None, "", ""},
    {23, "ls", "ls", true, W::Required, false, P::None, "", ""},
    {24, "pending", "pending", true, W::Loaded, true, P::Global, "pending_new_any", "edit files"},
    {25, "pendinglist query", "query", false, W::None, false, P::Global, "pending_list_any", "query pending"},
    {26, "privilege add", "add", false, W::None, false, P::Global, "privilege_add", "add privilege"},
    {27, "privilege delete", "delete", false, W::None, false, P::Global, "privilege_delete", "delete privilege"},
    {28, "privilege edit", "edit", false, W::None, false, P::Global, "privilege_edit", "edit privilege"},
    {29, "privilege query", "query", false, W::None, false, P::Global, "privilege_query_by_id", "query privilege"},
    {30, "privilege list", "list", false, W::None, false, P::Global, "privilege_list", "list privileges"},
    {31, "revert", "revert", true, W::Required, true, P::Global, "revert_any", "revert files"},
    {32, "shelve add", "shelve add", true, W::Required, true, P::Global, "shelve_add", "shelve files"},
    {33, "shelve query", "shelve query", true, W::Required, false, P::Global, "shelve_query", "query shelved files"},
    {34, "shelve delete", "shelve delete", true, W::Required, true, P::Global, "shelve_delete",
     "delete shelved files"},
    {35, "shelve get", "shelve get", true, W::Required, false, P::Global, "shelve_get", "shelve files"},
    {36, "status", "status", true, W::Required, true, P::Global, "status_any", "get file status"},
    {37, "submit", "submit", true, W::Required, true, P::Global, "submit_any", "submit files"},
    {38, "sync", "sync", true, W::Required, true, P::None, "", ""},
    {39, "unlock", "unlock", true, W::Required, true, P::Global, "unlock_any", "edit files"},
    {40, "unlock login", "unlock login", false, W::None, false, P::Global, "unlock_login", "unlock login"},
    {41, "user add", "add", false, W::None, false, P::Global, "user_add", "add user"},
    {42, "user delete", "delete", false, W::None, false, P::Global, "user_delete", "delete user"},
    {43, "user edit", "edit", false, W::None, false, P::Global, "user_edit", "edit the user {name}"},
    {44, "user query", "query", false, W::None, false, P::Global, "user_query", "query user {name}"},
    {45, "user list", "list", false, W::None, false, P::Global, "user_list", "list user."},
    {46, "workspace add", "add", false, W::None, false, P::Global, "workspace_add_any", "add workspace"},
    {47, "workspace delete", "delete", false, W::None, false, P::Deferred, "workspace_delete_any",
     "delete workspace."},
    {48, "workspace edit", "edit", false, W::None, false, P::Deferred, "workspace_edit_any",
     "edit workspace {name}."},
    {49, "workspace query", "query", false, W::None, false, P::Global, "workspace_query_any", "query workspace"},
    {50, "workspace list", "list", false, W::None, false, P::Global, "workspace_list_any", "list workspace"},
};

// The command table indexed by code; null where a code is not a command.
constexpr std::array<const CommandAccess*, 51> index_commands() {
  std::array<const CommandAccess*, 51> index{};
  for (const auto& command : kCommands) index[command.code] = &command;
  return index;
}
constexpr auto kIndex = index_commands();

std::string fill_name(std::string_view action, std::string_view name) {
  std::string out(action);
  const size_t at = out.find("{name}");
  if (at != std::string::npos) out.replace(at, 6, name);
  return out;
}

// The last "/"-separated component of a path.
std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const CommandAccess& command_access(uint8_t code) {
  if (code >= kIndex.size() || kIndex[code] == nullptr) {
    throw std::out_of_range("not a command code: " + std::to_string(code));
  }
  return *kIndex[code];
}

bool Access::passes(std::string_view arc_path) const {
  if (!filter_) return true;
  const std::string_view last = last_component(arc_path);
  return re2::RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), *filter_);
}

void Access::require(std::string_view name, std::string_view path) const {
  if (!joxlib::has_privilege(command_->operation, path, grants_)) {
    throw joxlib::JoxError(
        fmt::format("user {} doesn't have permission to {}", user_, fill_name(command_->action, name)));
  }
}

void Access::compile_filter(const std::string& rgx) {
  if (rgx.empty()) return;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto filter = std::make_unique<re2::RE2>(rgx, options);
  if (!filter->ok()) {
    // One line, whatever the engine wrote.
    std::string text = filter->error();
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    throw joxlib::JoxError(text);
  }
  filter_ = std::move(filter);
}

void Access::check_user(joxlib::db::RepoDB& repo) const {
  const bool exists = repo.user->with([&](joxlib::db::UserDB& t) { return t.user_exists(user_); });
  if (!exists) throw joxlib::JoxError(fmt::format("user {} doesn't exist", user_));
}

void Access::check_session(joxlib::db::RepoDB& repo, const joxs::JoxConfig& config, const std::string& host,
                           const std::string& uid) const {
  const bool must = repo.login->with([&](joxlib::db::LoginDB& t) {
    return t.should_login(user_, host, ip_, uid, config.login_expired_time);
  });
  if (must) throw joxlib::JoxError(fmt::format("user {} needs to log in", user_));
}

void Access::load_groups(joxlib::db::RepoDB& repo) {
  groups_ = joxlib::user::get_privilege_group_list(user_, repo);
  if (groups_.empty()) throw joxlib::JoxError(fmt::format("user {} doesn't have any permission", user_));
}

void Access::load_workspace(joxlib::db::RepoDB& repo, const std::string& name) {
  if (command_->workspace == WorkspaceKind::Required && name.empty()) {
    throw joxlib::JoxError("missing workspace.");
  }
  repo.workspace->with([&](joxlib::db::WorkspaceDB& t) {
    if (!t.exists(name)) throw joxlib::JoxError(fmt::format("workspace {} doesn't exist", name));
    if (command_->workspace != WorkspaceKind::Exists) workspace_ = t.query(name);
  });
}

void Access::bind_host(joxlib::db::RepoDB& repo, const std::string& host, const std::string& workspace) {
  host_id_ = repo.host->with([&](joxlib::db::HostDB& t) { return t.add_if_not_exist(user_, host, workspace); });
}

void Access::load_grants(joxlib::db::RepoDB& repo) {
  grants_ = repo.privilege->with([&](joxlib::db::PrivilegeDB& t) { return t.query_by_group_list(groups_); });
}

namespace detail {

void log_trace(const std::string& ip, const CommandAccess& command, const std::string& record) {
  joxlib::log::trace("{} -- {} -- {}", ip, command.verb, record);
}

void log_info(const std::string& ip, const CommandAccess& command, const std::string& fields) {
  joxlib::log::info("{} -- {} -- {}", ip, command.name, fields);
}

}  // namespace detail
}  // namespace func::access
