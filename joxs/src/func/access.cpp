// The opening checks of every command (the command table is commands.cpp).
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
#include "joxlib/text.hpp"
#include "joxlib/func/user.hpp"

namespace func::access {
namespace {

// Replaces only the first "{name}" (6 characters) in the action text; e.g. "edit user {name}" with
// "bob" gives "edit user bob", and a text without "{name}" comes back unchanged.
std::string fill_name(std::string_view action, std::string_view name) {
  std::string out(action);
  const size_t at = out.find("{name}");
  if (at != std::string::npos) out.replace(at, 6, name);
  return out;
}

// The last "/"-separated component of a path.
std::string_view last_component(std::string_view path) {
  // "a/b/c.txt" gives "c.txt", "a/b/" gives "" and "c.txt" gives itself.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Access::passes(std::string_view arc_path) const {
  if (!filter_) return true;
  const std::string_view last = last_component(arc_path);
  // PartialMatch succeeds when the pattern matches anywhere in the component, not only the whole
  // of it.
  return re2::RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), *filter_);
}

void Access::require(std::string_view name, std::string_view path) const {
  // The test uses the command's own operation; `name` only shapes the error text.
  if (!joxlib::has_privilege(command_->operation, path, grants_)) {
    throw joxlib::JoxError(
        fmt::format("user {} doesn't have permission to {}", user_, fill_name(command_->action, name)));
  }
}

void Access::compile_filter(const std::string& rgx) {
  // An empty pattern leaves filter_ null, so passes() accepts every path.
  if (rgx.empty()) return;
  re2::RE2::Options options;
  // Keeps the engine from writing its own log line; the error reaches the client through the
  // thrown JoxError instead.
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
  // filter_ is set only once compilation has succeeded.
  filter_ = std::move(filter);
}

void Access::check_user(joxlib::db::RepoDB& repo) const {
  const bool exists = repo.user->with([&](joxlib::db::UserDB& t) { return t.user_exists(user_); });
  if (!exists) throw joxlib::JoxError(fmt::format("user {} doesn't exist", joxlib::quote_field(user_)));
}

void Access::check_session(joxlib::db::RepoDB& repo, const joxs::JoxConfig& config, const std::string& host,
                           const std::string& uid) const {
  const bool must = repo.login->with([&](joxlib::db::LoginDB& t) {
    // A true result means the caller must log in again; the session lifetime is login_expired_time
    // minutes.
    return t.should_login(user_, host, ip_, uid, config.login_expired_time);
  });
  if (must) throw joxlib::JoxError(fmt::format("user {} needs to log in", user_));
}

void Access::load_groups(joxlib::db::RepoDB& repo) {
  // groups_ is stored before the check, and load_grants reads it, so this must run first.
  groups_ = joxlib::user::get_privilege_group_list(user_, repo);
  if (groups_.empty()) throw joxlib::JoxError(fmt::format("user {} doesn't have any permission", user_));
}

void Access::load_workspace(joxlib::db::RepoDB& repo, const std::string& name) {
  // Only Required rejects an empty name here; Loaded lets it fall through to the existence test.
  if (command_->workspace == WorkspaceKind::Required && name.empty()) {
    throw joxlib::JoxError("missing workspace.");
  }
  repo.workspace->with([&](joxlib::db::WorkspaceDB& t) {
    if (!t.exists(name)) throw joxlib::JoxError(fmt::format("workspace {} doesn't exist", joxlib::quote_field(name)));
    // Exists leaves workspace_ empty.
    if (command_->workspace != WorkspaceKind::Exists) workspace_ = t.query(name);
  });
}

void Access::bind_host(joxlib::db::RepoDB& repo, const std::string& host, const std::string& workspace) {
  // host_id_ holds whatever add_if_not_exist returns for this user, host and workspace.
  host_id_ = repo.host->with([&](joxlib::db::HostDB& t) { return t.add_if_not_exist(user_, host, workspace); });
}

void Access::load_grants(joxlib::db::RepoDB& repo) {
  // Grants come from groups_, so they are empty unless load_groups ran first.
  grants_ = repo.privilege->with([&](joxlib::db::PrivilegeDB& t) { return t.query_by_group_list(groups_); });
}

namespace detail {

void log_trace(const std::string& ip, const CommandAccess& command, const std::string& record) {
  // The trace line is keyed by the row's verb, the info line below by its name.
  joxlib::log::trace("{} -- {} -- {}", ip, command.verb, record);
}

void log_info(const std::string& ip, const CommandAccess& command, const std::string& fields) {
  joxlib::log::info("{} -- {} -- {}", ip, command.name, fields);
}

}  // namespace detail
}  // namespace func::access
