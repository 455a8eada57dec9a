// The user commands.
//
// Group lists: a request names groups in a comma-separated text (blanks
// around the names and empty pieces ignored); an account stores the ids of
// its groups, each once, in ascending order, joined by "," (a
// parent_id_list text, see joxlib/db/group.hpp). Replies name the groups
// again, leaving out ids whose group no longer exists.
//
// Every check of a command comes before its single write. The mutexes a
// command holds together are taken in RepoDB's field order (group, login,
// privilege, user), held from the read that decides the write to the write
// itself, and released before the reply is sent.
#include "ser/user.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"
#include "joxlib/text.hpp"

namespace ser::user {
namespace {

using joxlib::JoxError;
using joxlib::UserHeader;
using joxlib::db::GroupDB;
using joxlib::db::LoginDB;
using joxlib::db::PrivilegeDB;
using joxlib::db::UserDB;
using joxlib::db::UserItem;
using Hooks = func::access::Hooks<UserHeader>;

// The account a request works on: `username` without surrounding white space.
std::string account_name(const UserHeader& h) { return std::string(joxlib::trim_white_space(h.username)); }

// Query's account: the caller when `username` is empty.
std::string query_name(const UserHeader& h) { return h.username.empty() ? h.user : account_name(h); }

const char* given(const std::optional<std::string>& field) { return field ? "true" : "false"; }

std::string opt(const std::optional<std::string>& field) { return joxlib::to_debug(field); }

// The group names of a request's list: split at ",", trimmed, empty pieces
// dropped, order and repeats kept.
std::vector<std::string> parse_group_names(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = joxlib::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

// Throws "group {group} doesn't exists." for the first name without a group.
void check_groups_exist(GroupDB& groups, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!groups.group_exists(name)) throw JoxError(fmt::format("group {} doesn't exists.", name));
  }
}

// The stored form of a list of group names: their ids, each once, ascending.
std::string stored_group_list(GroupDB& groups, const std::vector<std::string>& names) {
  std::vector<int64_t> ids;
  for (const auto& id : groups.get_id_by_name_list(names)) {
    if (id) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return joxlib::db::id_list_to_string(ids);
}

// An account as the replies show it. The stored list is read leniently here:
// pieces that are not numbers, and ids without a group, are left out.
joxlib::UserQueryItem to_query_item(GroupDB& groups, const UserItem& row) {
  std::vector<int64_t> ids;
  size_t start = 0;
  const std::string_view list = row.parent_id_list;
  while (true) {
    const size_t comma = list.find(',', start);
    try {
      ids.push_back(joxlib::parse_i64(
          list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    } catch (const JoxError&) {
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string group;
  for (const auto& name : groups.get_name_by_id_list(ids)) {
    if (!name) continue;
    if (!group.empty()) group += ",";
    group += *name;
  }
  return joxlib::UserQueryItem{row.name, row.fullname, row.email, row.description, std::move(group),
                               row.user, row.host, row.time};
}

// The byte length rule of new passwords; `what` begins the message.
void check_length(const char* what, const std::string& passwd, const joxs::JoxConfig& config) {
  if (config.password_min_length != 0 && passwd.size() < config.password_min_length) {
    throw JoxError(fmt::format("{} doesn't satisfy min length {}, current length: {}", what,
                               config.password_min_length, passwd.size()));
  }
}

struct Reply {
  joxlib::MsgFlags flag;
  std::string text;
};

}  // namespace

std::vector<std::string> get_user_groups(const std::string& name, UserDB& users, GroupDB& groups) {
  const std::vector<int64_t> ids = joxlib::db::string_to_id_list(users.query(name).parent_id_list);
  std::vector<std::string> names;
  for (auto& found : groups.get_name_by_id_list(ids)) {
    if (found) names.push_back(std::move(*found));
  }
  return names;
}

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<UserHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UserAdd,
      Hooks{.info = [](const UserHeader& h) {
        return fmt::format(
            "user:{}, host:{}, username:{}, fullname:{}, input_passwd:{}, groups:{}, email:{}, description:{}",
            h.user, h.host, account_name(h), opt(h.fullname), given(h.passwd), opt(h.groups), opt(h.email),
            opt(h.desc));
      }});
  const std::string name = account_name(req);
  if (name.empty()) throw JoxError("username is empty");

  // The strict test: a database failure is an error, never a free name.
  if (repo->user->with([&](UserDB& users) { return users.user_exists_checked(name); })) {
    throw JoxError(fmt::format("user {} already exists.", name));
  }
  if (!req.passwd) throw JoxError("missing password for new user");
  check_length("password", *req.passwd, config);

  {
    auto held = joxlib::db::lock_in_order(*repo->group, *repo->login, *repo->user);
    held.with([&](GroupDB& groups, LoginDB& sessions, UserDB& users) {
      // Again under the insert's mutexes: two adds of one name at once must
      // not both create an account.
      if (users.user_exists_checked(name)) throw JoxError(fmt::format("user {} already exists.", name));
      const std::vector<std::string> names = req.groups ? parse_group_names(*req.groups) : std::vector<std::string>{};
      check_groups_exist(groups, names);
      const std::string group_list = stored_group_list(groups, names);
      if (!req.fullname) throw JoxError("missing fullname");
      std::string fullname = joxlib::Normalize::normalize(*req.fullname);
      if (fullname.empty()) throw JoxError("fullname is empty");

      UserItem row;
      row.name = name;
      row.fullname = std::move(fullname);
      row.passwd_digest = joxlib::get_passwd_digest(name, *req.passwd);
      row.email = req.email ? joxlib::Normalize::normalize(*req.email) : std::string();
      row.description = req.desc ? joxlib::Normalize::normalize(*req.desc) : std::string();
      row.parent_id_list = group_list;
      row.user = req.user;
      row.host = req.host;
      row.time = joxlib::get_utc_time();
      try {
        users.add_item(std::move(row));
      } catch (const JoxError& e) {
        throw JoxError(fmt::format("failed to add user {}, error:{}", name, e.detail));
      }
      // A session left from an earlier account of the same name ends here.
      sessions.delete_login(name);
    });
  }
  conn.send_mf(joxlib::MsgFlags::Ok, fmt::format("add user {} success.", name));
}

void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<UserHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UserDelete,
      Hooks{.info = [](const UserHeader& h) {
        return fmt::format("user:{}, host:{}, username:{}", h.user, h.host, account_name(h));
      }});
  const std::string name = account_name(req);

  {
    auto held = joxlib::db::lock_in_order(*repo->login, *repo->user);
    held.with([&](LoginDB& sessions, UserDB& users) {
      if (!users.user_exists(name)) throw JoxError(fmt::format("user {} doesn't exist.", name));
      try {
        users.delete_by_name(name);
      } catch (const JoxError& e) {
        throw JoxError(fmt::format("failed to delete user {}, error:{}", name, e.detail));
      }
      sessions.delete_login(name);
    });
  }
  conn.send_mf(joxlib::MsgFlags::Ok, fmt::format("delete user {} success.", name));
}

namespace {

// Replaces `field` with the normalised `given` text, when given and
// different; gives whether it changed.
bool update_text(std::string& field, const std::optional<std::string>& given) {
  if (!given) return false;
  std::string text = joxlib::Normalize::normalize(*given);
  if (text == field) return false;
  field = std::move(text);
  return true;
}

// Who edits the account `name`, and what the request asks.
struct Editor {
  const UserHeader& req;
  const std::string& name;
  bool caller_admin;
  std::string refusal;  // the text of a refused password change
};

// The new password of the request, under the held tables: an administrator
// changes any password, giving the old one only for another administrator's
// account; anyone else only their own, with the old one. Gives whether the
// stored digest changed.
bool update_password(UserItem& row, const Editor& e, GroupDB& groups, PrivilegeDB& grants, UserDB& users,
                     const joxs::JoxConfig& config) {
  // The account's own groups and their ancestors, read under the held
  // mutexes, decide whether it is an administrator.
  const auto account_groups =
      groups.get_privilege_group_list(joxlib::db::string_to_id_list(users.query_group(e.name)));
  const bool account_admin = joxlib::has_privilege("admin", "", grants.query_by_group_list(account_groups));
  bool need_old = false;
  if (e.caller_admin) {
    need_old = account_admin;
  } else if (account_admin || e.name != e.req.user) {
    throw JoxError(e.refusal);
  } else {
    need_old = true;
  }
  if (need_old) {
    if (!e.req.passwd) throw JoxError("missing old password");
    if (!users.validate_passwd(e.name, *e.req.passwd)) throw JoxError("old password is incorrect");
  }
  check_length("new password", *e.req.new_passwd, config);
  std::string digest = joxlib::get_passwd_digest(e.name, *e.req.new_passwd);
  if (digest == row.passwd_digest) return false;
  row.passwd_digest = std::move(digest);
  return true;
}

// The account's groups after the request's group text: ":!" and the names
// sets them, ":+" adds, ":-" takes away. Only an administrator edits groups.
std::vector<std::string> edited_groups(const Editor& e, GroupDB& groups, UserDB& users) {
  const std::string& text = *e.req.groups;
  if (!e.caller_admin) throw JoxError(fmt::format("user {} doesn't have permission to edit group", e.req.user));
  if (text.size() < 2) throw JoxError("error group length, group should starts with ':+', ':-' or ':!'");
  const std::string unknown_sign = "unknow edit sign for group, group should starts with ':+',':-' or ':!'";
  // The sign is two bytes; a character cut in two at that point is no sign.
  if (text.size() > 2 && (static_cast<unsigned char>(text[2]) & 0xC0) == 0x80) throw JoxError(unknown_sign);
  const std::string_view sign = std::string_view(text).substr(0, 2);
  const std::vector<std::string> listed = parse_group_names(std::string_view(text).substr(2));
  check_groups_exist(groups, listed);

  if (sign == ":!") return listed;
  if (sign != ":+" && sign != ":-") throw JoxError(unknown_sign);
  std::vector<std::string> names = get_user_groups(e.name, users, groups);
  const auto is_listed = [&](const std::string& g) { return std::find(listed.begin(), listed.end(), g) != listed.end(); };
  if (sign == ":-") {
    std::erase_if(names, is_listed);
    return names;
  }
  for (const std::string& g : listed) {
    if (std::find(names.begin(), names.end(), g) == names.end()) names.push_back(g);
  }
  return names;
}

// Writes the edited account row, stamped with the editor; a write that
// changes no row is a failure.
void write_account(UserItem row, const Editor& e, UserDB& users) {
  row.user = e.req.user;
  row.host = e.req.host;
  row.time = joxlib::get_utc_time();
  int64_t written = 0;
  try {
    written = users.update_item(std::move(row));
  } catch (const JoxError& err) {
    throw JoxError(fmt::format("update user {} failed, error:{}", e.name, err.detail));
  }
  // The account was read under the held mutexes; a write that changes
  // nothing is a failure, never a success.
  if (written == 0) throw JoxError(fmt::format("update user {} failed, error:no row was changed", e.name));
}

}  // namespace

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<UserHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UserEdit,
      Hooks{.info =
                [](const UserHeader& h) {
                  return fmt::format(
                      "user:{}, host:{}, username:{}, fullname:{}, input_passwd:{}, input_new_passwd:{}, groups:{}, "
                      "email:{}, description:{}",
                      h.user, h.host, account_name(h), opt(h.fullname), given(h.passwd), given(h.new_passwd),
                      opt(h.groups), opt(h.email), opt(h.desc));
                },
            .action_name = account_name,
            .skip_permission = [](const UserHeader& h) { return account_name(h) == h.user; }});
  const std::string name = account_name(req);
  const Editor editor{req, name, access.allows("admin", ""),
                      fmt::format("user {} doesn't have permission to edit the user {}", req.user, name)};

  // Held from reading the account to writing it, so a concurrent edit of the
  // same account can never be overwritten unseen.
  Reply reply;
  {
    auto held = joxlib::db::lock_in_order(*repo->group, *repo->login, *repo->privilege, *repo->user);
    reply = held.with([&](GroupDB& groups, LoginDB& sessions, PrivilegeDB& grants, UserDB& users) -> Reply {
      if (!users.user_exists(name)) throw JoxError(fmt::format("user {} doesn't exist.", name));
      UserItem row = users.query_with_passwd_digest(name);
      bool changed = update_text(row.fullname, req.fullname);
      const bool password_changed = req.new_passwd && update_password(row, editor, groups, grants, users, config);
      changed = changed || password_changed;
      if (req.groups) {
        std::string group_list = stored_group_list(groups, edited_groups(editor, groups, users));
        if (group_list != row.parent_id_list) {
          row.parent_id_list = std::move(group_list);
          changed = true;
        }
      }
      changed = update_text(row.email, req.email) || changed;
      changed = update_text(row.description, req.desc) || changed;
      if (!changed) return {joxlib::MsgFlags::Warning, fmt::format("no change to user {}.", name)};

      write_account(std::move(row), editor, users);
      // A new password ends the session opened with the old one.
      if (password_changed) sessions.delete_login(name);
      return {joxlib::MsgFlags::Ok, fmt::format("update user {} success.", name)};
    });
  }
  conn.send_mf(reply.flag, reply.text);
}

void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<UserHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UserQuery,
      Hooks{.info = [](const UserHeader& h) { return fmt::format("user:{}, host:{}, username:{}", h.user, h.host,
                                                                   query_name(h)); },
            .action_name = query_name,
            .skip_permission = [](const UserHeader& h) { return query_name(h) == h.user; }});
  const std::string name = query_name(req);

  std::string reply;
  {
    auto held = joxlib::db::lock_in_order(*repo->group, *repo->user);
    reply = held.with([&](GroupDB& groups, UserDB& users) {
      if (!users.user_exists(name)) throw JoxError(fmt::format("user {} doesn't exist.", name));
      UserItem row;
      try {
        row = users.query(name);
      } catch (const JoxError& e) {
        throw JoxError(fmt::format("failed to query user {}, error:{}", name, e.detail));
      }
      return joxlib::to_json(to_query_item(groups, row));
    });
  }
  conn.send_mf(joxlib::MsgFlags::Ok, reply);
}

void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  func::access::open<UserHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UserList,
      Hooks{.info = [](const UserHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); }});

  std::string reply;
  {
    auto held = joxlib::db::lock_in_order(*repo->group, *repo->user);
    reply = held.with([&](GroupDB& groups, UserDB& users) {
      std::vector<UserItem> rows;
      try {
        rows = users.query_all();
      } catch (const JoxError& e) {
        throw JoxError(fmt::format("failed to list user, err:{}", e.detail));
      }
      std::vector<joxlib::UserQueryItem> items;
      items.reserve(rows.size());
      for (const UserItem& row : rows) items.push_back(to_query_item(groups, row));
      return joxlib::to_json(items);
    });
  }
  conn.send_mf(joxlib::MsgFlags::Ok, reply);
}

}  // namespace ser::user
