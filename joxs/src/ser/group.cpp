// The group commands (see group.hpp).
//
// A group's parents are kept as a parent_id_list text (ids joined by ","),
// while requests and replies name groups: a request's `groups` is a parents
// text of names separated by ",", and the replies show the parents' names
// joined by ",". The helpers at the top turn one form into the other.
#include "ser/group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/group.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "joxlib/text.hpp"

namespace ser::group {
namespace {

using joxlib::GroupHeader;
using joxlib::GroupQueryItem;
using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::db::GroupDB;
using joxlib::db::GroupItem;
using joxlib::db::UserDB;

// The message a handler sends once its mutexes are released.
struct Reply {
  MsgFlags mf = MsgFlags::Ok;
  std::string text;
};

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The pieces of a text between its commas, as they stand.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// The pieces trimmed of white space, the empty ones dropped.
std::vector<std::string> trimmed_pieces(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view piece : split_commas(text)) {
    const std::string_view name = joxlib::trim_white_space(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// The info line of add and edit, after "{ip} -- group add -- ".
std::string add_edit_fields(const GroupHeader& h) {
  return fmt::format("user:{}, host:{}, group_name:{}, email:{}, description:{}, parent_groups:{}", h.user, h.host,
                     h.grp_name, joxlib::to_debug(h.email), joxlib::to_debug(h.desc), joxlib::to_debug(h.groups));
}

std::string name_fields(const GroupHeader& h) {
  return fmt::format("user:{}, host:{}, group_name:{}", h.user, h.host, h.grp_name);
}

// Lists of groups travel and are stored as comma-separated text, so a name
// that is empty or holds "," could never be named as a parent, nor told apart
// from two names; such a group is refused before it exists.
void check_new_name(const std::string& name) {
  if (name.empty() || name.find(',') != std::string::npos) {
    throw JoxError(fmt::format("invalid group name {}: a group name must not be empty or contain \",\"",
                               joxlib::debug_quote(name)));
  }
}

// Whether the group exists, for the test that guards the insert of add. A
// database failure is reported, not read as "no": reading it as "no" would
// let a second group of the same name in.
bool group_exists_strict(GroupDB& groups, const std::string& name) {
  try {
    groups.get_id_by_name(name);
    return true;
  } catch (const JoxError& e) {
    if (e.detail == joxlib::db::kNoRows) return false;
    throw;
  }
}

// Every named parent must exist; names are tested in order, the first
// missing one refuses the request.
void check_parents_exist(GroupDB& groups, const std::vector<std::string>& parents) {
  for (const std::string& parent : parents) {
    if (!groups.group_exists(parent)) throw JoxError(fmt::format("group {} doesn't exists.", parent));
  }
}

// The stored form of a parents list: the ids of the names that resolve (an
// unresolved one was logged), each once, in ascending order.
std::string render_parents(GroupDB& groups, const std::vector<std::string>& parents) {
  if (parents.empty()) return "";
  std::vector<int64_t> ids;
  for (const auto& id : groups.get_id_by_name_list(parents)) {
    if (id) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return joxlib::db::id_list_to_string(ids);
}

// The parents' names of a stored list, for display: pieces that do not read
// as ids and ids without a group (logged by the lookup) are left out.
std::string display_parents(GroupDB& groups, std::string_view stored) {
  std::vector<int64_t> ids;
  for (const std::string_view piece : split_commas(stored)) {
    try {
      ids.push_back(joxlib::parse_i64(joxlib::trim_white_space(piece)));
    } catch (const JoxError&) {
      // Display reads leniently: a piece that is no id shows nothing.
    }
  }
  if (ids.empty()) return "";
  std::vector<std::string> names;
  for (auto& name : groups.get_name_by_id_list(ids)) {
    if (name) names.push_back(std::move(*name));
  }
  return join(names);
}

GroupQueryItem query_item(GroupDB& groups, const GroupItem& row) {
  GroupQueryItem item;
  item.name = row.name;
  item.email = row.email;
  item.desc = row.description;
  item.group = display_parents(groups, row.parent_id_list);
  item.user = row.user;
  item.host = row.host;
  item.time = row.time;
  return item;
}

// Whether a stored list names the id (pieces trimmed, empty ones ignored).
bool names_id(std::string_view stored, const std::string& id_text) {
  return contains(trimmed_pieces(stored), id_text);
}

// A stored list without the id: its pieces once each, sorted as text, trimmed,
// the empty ones and the id dropped.
std::string strip_id(std::string_view stored, const std::string& id_text) {
  std::vector<std::string> pieces;
  for (const std::string_view piece : split_commas(stored)) {
    if (!contains(pieces, std::string(piece))) pieces.emplace_back(piece);
  }
  std::sort(pieces.begin(), pieces.end());
  std::vector<std::string> kept;
  for (const std::string& piece : pieces) {
    const std::string_view id = joxlib::trim_white_space(piece);
    if (!id.empty() && id != id_text) kept.emplace_back(id);
  }
  return join(kept);
}

}  // namespace

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<GroupHeader>(conn, request, *repo, config, joxlib::CmdFlags::GroupAdd,
                                                    {.info = add_edit_fields});
  const std::string& g = req.grp_name;
  check_new_name(g);

  const Reply reply = repo->group->with([&](GroupDB& groups) {
    if (group_exists_strict(groups, g)) throw JoxError(fmt::format("group {} already exists.", g));
    std::vector<std::string> parents;
    if (req.groups) {
      parents = trimmed_pieces(*req.groups);
      check_parents_exist(groups, parents);
    }

    GroupItem item;
    item.name = g;
    item.email = req.email ? joxlib::Normalize::normalize(*req.email) : "";
    item.description = req.desc ? joxlib::Normalize::normalize(*req.desc) : "";
    item.parent_id_list = render_parents(groups, parents);
    item.user = req.user;
    item.host = req.host;
    item.time = joxlib::get_utc_time();
    try {
      groups.add_item(std::move(item));
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to add group {}, error:{}", g, e.detail));
    }
    return Reply{MsgFlags::Ok, fmt::format("add group {} success.", g)};
  });
  conn.send_mf(reply.mf, reply.text);
}

void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<GroupHeader>(conn, request, *repo, config, joxlib::CmdFlags::GroupDelete,
                                                    {.info = name_fields});
  const std::string& g = req.grp_name;

  // Three writes with no transaction across them: the row, then the groups'
  // lists, then the accounts' lists. Should a later one fail, the stale id is
  // skipped by every reader, and ids are never reused.
  const Reply reply = repo->group->with([&](GroupDB& groups) {
    if (!groups.group_exists(g)) throw JoxError(fmt::format("group {} doesn't exist.", g));
    const std::string id_text = std::to_string(groups.get_id_by_name(g));
    try {
      groups.delete_by_name(g);
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to delete group {}, error:{}", g, e.detail));
    }

    std::vector<std::pair<std::string, std::string>> group_lists;
    for (const GroupItem& row : groups.query_all()) {
      if (names_id(row.parent_id_list, id_text)) {
        group_lists.emplace_back(row.name, strip_id(row.parent_id_list, id_text));
      }
    }
    groups.update_groups(group_lists);

    // `user` comes after `group` in the field order.
    repo->user->with([&](UserDB& users) {
      std::vector<std::pair<std::string, std::string>> account_lists;
      for (const auto& account : users.query_all()) {
        if (names_id(account.parent_id_list, id_text)) {
          account_lists.emplace_back(account.name, strip_id(account.parent_id_list, id_text));
        }
      }
      users.update_groups(account_lists);
    });
    return Reply{MsgFlags::Ok, fmt::format("delete group {} success", g)};
  });
  conn.send_mf(reply.mf, reply.text);
}

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<GroupHeader>(conn, request, *repo, config, joxlib::CmdFlags::GroupEdit,
                                                    {.info = add_edit_fields});
  const std::string& g = req.grp_name;

  const Reply reply = repo->group->with([&](GroupDB& groups) {
    if (!groups.group_exists(g)) throw JoxError(fmt::format("group {} doesn't exists.", g));
    std::vector<std::string> parents;
    if (req.groups) {
      parents = trimmed_pieces(*req.groups);
      check_parents_exist(groups, parents);
      if (contains(parents, g)) {
        throw JoxError(fmt::format("group level self loop error, {} should not be parent of self", g));
      }
      // A proposed parent that descends from g would close a loop.
      for (const std::string& parent : parents) {
        if (contains(groups.get_recur_parent_name_list(parent), g)) {
          throw JoxError(fmt::format("group level loop error, {} is already parent of {}", g, parent));
        }
      }
    }

    GroupItem row;
    try {
      row = groups.query(g);
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to query group {}, error:{}", g, e.detail));
    }
    bool changed = false;
    const auto change = [&changed](std::string& field, std::string value) {
      if (field != value) {
        field = std::move(value);
        changed = true;
      }
    };
    if (req.email) change(row.email, joxlib::Normalize::normalize(*req.email));
    if (req.desc) change(row.description, joxlib::Normalize::normalize(*req.desc));
    if (req.groups) change(row.parent_id_list, render_parents(groups, parents));
    if (!changed) return Reply{MsgFlags::Warning, fmt::format("no change to group {}.", g)};

    row.user = req.user;
    row.host = req.host;
    row.time = joxlib::get_utc_time();
    try {
      groups.update_item(std::move(row));
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to update group {}, error:{}", g, e.detail));
    }
    return Reply{MsgFlags::Ok, fmt::format("update group {} success.", g)};
  });
  conn.send_mf(reply.mf, reply.text);
}

void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<GroupHeader>(conn, request, *repo, config, joxlib::CmdFlags::GroupQuery,
                                                    {.info = name_fields});
  const std::string& g = req.grp_name;

  const std::string reply = repo->group->with([&](GroupDB& groups) {
    if (!groups.group_exists(g)) throw JoxError(fmt::format("group {} doesn't exist.", g));
    GroupItem row;
    try {
      row = groups.query(g);
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to query group {}, error:{}", g, e.detail));
    }
    return joxlib::to_json(query_item(groups, row));
  });
  conn.send_mf(MsgFlags::Ok, reply);
}

void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<GroupHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::GroupList,
      {.info = [](const GroupHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); }});

  const std::string reply = repo->group->with([&](GroupDB& groups) {
    std::vector<GroupItem> rows;
    try {
      rows = groups.query_all();
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to query groups, error:{}", e.detail));
    }
    std::vector<GroupQueryItem> items;
    items.reserve(rows.size());
    for (const GroupItem& row : rows) items.push_back(query_item(groups, row));
    return joxlib::to_json(items);
  });
  conn.send_mf(MsgFlags::Ok, reply);
}

}  // namespace ser::group
