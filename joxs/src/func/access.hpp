// The opening of every command handler: decode, log, and the access checks.
//
// Before any command does work of its own it makes sure, in this order, that
// its request decodes (1), reads the peer's IP address (2), writes its trace
// (3) and info (4) lines, compiles its `rgx` filter (5), that the user exists
// (6) and is logged in from this host, address and session (7), belongs to at
// least one group (8), names an existing workspace where the command needs one
// (9), owns a host record where it works on pending changes (10), and holds a
// grant for the command's global operation (11 reads the grants, 12 tests).
// The first failing step throws its JoxError; no later step runs, and nothing
// is sent here: the connection thread reports the error.
//
// What varies between commands -- verb, filter, workspace kind, host record,
// operation and action text -- is one row of the command table below, so a
// handler reads as decode-and-check in one line, then work, then reply:
//
//   auto [req, acc] = func::access::open<AddHeader>(conn, text, repo, cfg, CmdFlags::Add,
//       {.info = [](const AddHeader& h) { return fmt::format("user:{}, ...", h.user); }});
//   for (auto& path : ...) if (acc.passes(path) && acc.allows("add_to_pending", path)) ...
//
// The checks never hold two table mutexes at once; each step takes one,
// calls one table operation and releases it.
#pragma once

#include <fmt/format.h>
#include <re2/re2.h>
#include "joxlib/logger.hpp"
#include "joxlib/network.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace func::access {

// How a command binds its workspace (step 9).
enum class WorkspaceKind : uint8_t {
  None,      // the command names no workspace
  Required,  // an empty name is "missing workspace."; the row is loaded
  Loaded,    // the row is loaded; an empty name just does not exist
  Exists,    // only tested for existence; no row is loaded
};

// How a command tests its operation in the opening (step 12).
enum class Permission : uint8_t {
  None,      // grants are read for the command's own per-path tests only
  Global,    // the operation on the empty path
  OnFile,    // the operation on the request's `file` (history)
  Deferred,  // the handler tests later, under its own condition (Access::require)
};

// One row of the command table.
struct CommandAccess {
  uint8_t code;
  std::string_view name;  // of the info line: "{ip} -- {name} -- ..."
  std::string_view verb;  // of the trace line: "{ip} -- {verb} -- {record}"
  bool rgx;               // compiles the request's `rgx` (step 5)
  WorkspaceKind workspace;
  bool host_id;           // finds or creates the caller's host record (step 10)
  Permission permission;
  std::string_view operation;  // the operation name of has_privilege
  std::string_view action;     // after "doesn't have permission to "; "{name}" is filled in
};

// The row of a command code. Throws std::out_of_range for a code that is not
// a command (0, 19, above 50).
const CommandAccess& command_access(uint8_t code);

template <class E>
  requires std::is_enum_v<E>
const CommandAccess& command_access(E code) {
  return command_access(static_cast<uint8_t>(code));
}


// What the opening found out, kept for the command's own work.
class Access {
 public:
  Access(const CommandAccess& command, std::string user, std::string ip)
      : command_(&command), user_(std::move(user)), ip_(std::move(ip)) {}

  const CommandAccess& command() const { return *command_; }
  const std::string& ip() const { return ip_; }
  // The caller's effective group list (step 8).
  const std::vector<std::string>& groups() const { return groups_; }
  // The caller's grants in the order of the group list (step 11).
  const std::vector<joxlib::PrivilegeItem>& grants() const { return grants_; }
  // The workspace row, for workspace kinds Required and Loaded.
  const std::optional<joxlib::WorkspaceItem>& workspace() const { return workspace_; }
  // The caller's host id, for commands with a host record.
  std::optional<int64_t> host_id() const { return host_id_; }

  // The request's filter on one arc path: an empty `rgx` passes every path;
  // otherwise the pattern must match somewhere in the path's last component
  // (the text after its last "/", so a directory is tested on "").
  bool passes(std::string_view arc_path) const;

  // The permission test with the caller's grants.
  bool allows(std::string_view operation, std::string_view path) const {
    return joxlib::has_privilege(operation, path, grants_);
  }

  // Step 12 made by the handler (Deferred, or any command that tests again):
  // throws "user {user} doesn't have permission to {action}" unless the
  // command's operation is granted on `path`. `name` fills "{name}" in the
  // action text.
  void require(std::string_view name = {}, std::string_view path = {}) const;

  // The individual steps, for the few commands whose opening is not the plain
  // sequence (unlock login, login). Each takes at most one table mutex.
  void compile_filter(const std::string& rgx);
  void check_user(joxlib::db::RepoDB& repo) const;
  void check_session(joxlib::db::RepoDB& repo, const joxs::JoxConfig& config, const std::string& host,
                     const std::string& uid) const;
  void load_groups(joxlib::db::RepoDB& repo);
  void load_workspace(joxlib::db::RepoDB& repo, const std::string& name);
  void bind_host(joxlib::db::RepoDB& repo, const std::string& host, const std::string& workspace);
  void load_grants(joxlib::db::RepoDB& repo);

 private:
  const CommandAccess* command_;
  std::string user_;
  std::string ip_;
  std::unique_ptr<re2::RE2> filter_;
  std::vector<std::string> groups_;
  std::optional<joxlib::WorkspaceItem> workspace_;
  std::optional<int64_t> host_id_;
  std::vector<joxlib::PrivilegeItem> grants_;
};

// The command-specific parts of an opening, each a function of the decoded
// request. Only `info` is needed by every command.
template <class Header>
struct Hooks {
  // The info line's fields, after "{ip} -- {name} -- ".
  std::function<std::string(const Header&)> info = {};
  // The text put in place of "{name}" in the action text (user edit and
  // query: the account name; workspace edit: the workspace name).
  std::function<std::string(const Header&)> action_name = {};
  // True to skip step 12 (user edit and query on the caller's own account).
  std::function<bool(const Header&)> skip_permission = {};
  // Tests of the command's own, run right before step 6 (unlock login's
  // empty names), after 6 (its second account), after 7 (privilege add's
  // group) and after 8 (change list's filters).
  std::function<void(const Header&)> before_user = {};
  std::function<void(const Header&)> after_user = {};
  std::function<void(const Header&)> after_session = {};
  std::function<void(const Header&, const Access&)> after_groups = {};
};

template <class Header>
struct Opened {
  Header request;
  Access access;
};

namespace detail {
void log_trace(const std::string& ip, const CommandAccess& command, const std::string& record);
void log_info(const std::string& ip, const CommandAccess& command, const std::string& fields);
}  // namespace detail

// Steps 1 to 4: decode, peer address, trace and info lines. Login and logout,
// which run session tests of their own, stop here.
template <class Header, class Conn>
std::pair<Header, std::string> decode_and_log(const Conn& conn, std::string_view text, const CommandAccess& command,
                                              const std::function<std::string(const Header&)>& info) {
  Header request = joxlib::from_str<Header>(text);
  std::string ip = joxlib::peer_ip(conn.fd());
  if (joxlib::log::trace_enabled()) detail::log_trace(ip, command, joxlib::to_debug(request));
  // The info line shows each client-supplied field bounded: a request refused
  // before its user is checked writes a few KiB at most.
  if (info) detail::log_info(ip, command, info(joxlib::log_view(request)));
  return {std::move(request), std::move(ip)};
}

// The whole opening of the command `code` (steps 1 to 12 as its row says).
// Conn is the request's connection (anything with fd()); Header a request
// record with `user`, `host` and `uid`, and `workspace`, `rgx` or `file`
// where the command's row uses them. Throws the JoxError of the first step
// that fails.
template <class Header, class Conn, class Code>
Opened<Header> open(const Conn& conn, std::string_view text, joxlib::db::RepoDB& repo,
                    const joxs::JoxConfig& config, Code code, const Hooks<Header>& hooks) {
  const CommandAccess& command = command_access(code);
  auto [request, ip] = decode_and_log<Header>(conn, text, command, hooks.info);
  Access access(command, request.user, std::move(ip));

  if (command.rgx) {
    if constexpr (requires(const Header& h) { h.rgx; }) {
      access.compile_filter(request.rgx);
    } else {
      throw std::logic_error("request record without rgx");
    }
  }
  if (hooks.before_user) hooks.before_user(request);
  access.check_user(repo);
  if (hooks.after_user) hooks.after_user(request);
  access.check_session(repo, config, request.host, request.uid);
  if (hooks.after_session) hooks.after_session(request);
  access.load_groups(repo);
  if (hooks.after_groups) hooks.after_groups(request, access);

  if (command.workspace != WorkspaceKind::None || command.host_id) {
    if constexpr (requires(const Header& h) { h.workspace; }) {
      if (command.workspace != WorkspaceKind::None) access.load_workspace(repo, request.workspace);
      if (command.host_id) access.bind_host(repo, request.host, request.workspace);
    } else {
      throw std::logic_error("request record without workspace");
    }
  }
  access.load_grants(repo);

  if (!(hooks.skip_permission && hooks.skip_permission(request))) {
    const std::string name = hooks.action_name ? hooks.action_name(request) : std::string();
    if (command.permission == Permission::Global) {
      access.require(name);
    } else if (command.permission == Permission::OnFile) {
      if constexpr (requires(const Header& h) { h.file; }) {
        access.require(name, request.file);
      } else {
        throw std::logic_error("request record without file");
      }
    }
  }
  return Opened<Header>{std::move(request), std::move(access)};
}

}  // namespace func::access
