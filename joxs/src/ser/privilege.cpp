// The privilege commands (see privilege.hpp).
#include "ser/privilege.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/privilege.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"

namespace ser::privilege {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::PrivilegeHeader;
using joxlib::PrivilegeItem;
using joxlib::PrivilegeLevel;
using joxlib::PrivilegeQueryItem;
using joxlib::db::GroupDB;
using joxlib::db::PrivilegeDB;

// The message a handler sends once its mutexes are released.
struct Reply {
  // Warning only when edit finds nothing to change. Every other reply is Ok, because failures
  // throw instead.
  MsgFlags mf = MsgFlags::Ok;
  std::string text;
};

// The log line for list, which reads no id.
std::string user_host(const PrivilegeHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); }

// The log line shared by delete_by_id and query_by_id.
std::string id_fields(const PrivilegeHeader& h) {
  return fmt::format("user:{}, host:{}, id:{}", h.user, h.host, h.id);
}

// An unrecognised level throws. In add this happens before the privilege mutex is taken. In edit
// it happens while the mutexes are held, after the id check, and nothing has been written yet.
PrivilegeLevel parse_level(const std::string& text) {
  const std::optional<PrivilegeLevel> level = joxlib::parse_level(text);
  if (!level) throw JoxError(fmt::format("{} -- unknown permission level", text));
  return *level;
}

// A grant's group is tested by its name exactly as received.
void check_group(GroupDB& groups, const std::string& name) {
  if (!groups.group_exists(name)) throw JoxError(fmt::format("group {} doesn't exist", name));
}

// Each handler that takes an id calls this inside the same hold as its read, update or delete.
// That way the id cannot vanish in between.
void check_id(PrivilegeDB& grants, int64_t id) {
  if (!grants.id_exists(id)) throw JoxError(fmt::format("privilege id {} doesn't exist", id));
}

// A failing read is rethrown with the id and the table's own detail text.
PrivilegeItem read_grant(PrivilegeDB& grants, int64_t id) {
  try {
    return grants.query_by_id(id);
  } catch (const JoxError& e) {
    throw JoxError(fmt::format("failed to query privilege id {}, err:{}.", id, e.detail));
  }
}

// The level goes out as its name text rather than its enum value. Every other field is copied as
// stored.
PrivilegeQueryItem query_item(const PrivilegeItem& grant) {
  PrivilegeQueryItem item;
  item.id = grant.id;
  item.group_name = grant.group_name;
  item.permission = std::string(joxlib::level_name(grant.permission));
  item.path = grant.path;
  item.comment = grant.comment;
  item.user = grant.user;
  item.host = grant.host;
  item.time = grant.time;
  return item;
}

// Edit's group change: a text that is empty after trimming keeps the stored
// group and is not tested.
bool names_group(const PrivilegeHeader& h) { return !joxlib::trim_white_space(h.group_name).empty(); }

// The work of edit once the mutexes are held; `groups` is given when the
// request names a group.
Reply edit_grant(const PrivilegeHeader& req, PrivilegeDB& grants, GroupDB* groups) {
  // Order of checks: the id, then the named group, then the read. Every throw comes before
  // update_item, so a refused edit leaves the grant untouched.
  check_id(grants, req.id);
  if (groups != nullptr) check_group(*groups, req.group_name);
  PrivilegeItem grant = read_grant(grants, req.id);

  bool changed = false;
  // A group name equal to the stored one is not a change. Example: a grant in "dev" edited with
  // group_name "dev" and no other field sets nothing.
  if (names_group(req) && req.group_name != grant.group_name) {
    grant.group_name = req.group_name;
    changed = true;
  }
  // Empty permission text keeps the stored level. A level that parses to the stored one does not
  // count as a change.
  if (!req.permission.empty()) {
    const PrivilegeLevel level = parse_level(req.permission);
    if (level != grant.permission) {
      grant.permission = level;
      changed = true;
    }
  }
  // An empty path or comment keeps the stored one. There is no way to clear either field through
  // edit.
  if (!req.path.empty() && req.path != grant.path) {
    grant.path = req.path;
    changed = true;
  }
  if (!req.comment.empty() && req.comment != grant.comment) {
    grant.comment = req.comment;
    changed = true;
  }
  // With nothing changed, the grant is not written. Its user, host and time stay as they were.
  if (!changed) return Reply{MsgFlags::Warning, fmt::format("no change to privilege id {}.", req.id)};

  // Only a real change stamps the grant with the editor's user and host and the current UTC time.
  grant.user = req.user;
  grant.host = req.host;
  grant.time = joxlib::get_utc_time();
  try {
    grants.update_item(std::move(grant));
  } catch (const JoxError& e) {
    throw JoxError(fmt::format("failed to update privilege id {}, err:{}", req.id, e.detail));
  }
  return Reply{MsgFlags::Ok, fmt::format("update privilege id {} success.", req.id)};
}

}  // namespace

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config) {
  // The grant's group is tested before the caller's permission.
  auto [req, acc] = func::access::open<PrivilegeHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::PrivilegeAdd,
      {.info =
           [](const PrivilegeHeader& h) {
             return fmt::format("user:{}, host:{}, group_name:{}, permission:{}, path:{}, comment:{}", h.user, h.host,
                                h.group_name, h.permission, h.path, h.comment);
           },
       .after_session =
           [&repo](const PrivilegeHeader& h) {
             // Runs under the group mutex alone. That mutex is released before the privilege table
             // is opened.
             repo->group->with([&](GroupDB& groups) { check_group(groups, h.group_name); });
           }});

  PrivilegeItem grant;
  grant.group_name = req.group_name;
  grant.permission = parse_level(req.permission);
  grant.path = req.path;  // stored trimmed, with "/" for "\"
  grant.comment = req.comment;
  grant.user = req.user;
  grant.host = req.host;
  grant.time = joxlib::get_utc_time();
  // The add runs under the privilege mutex only. A table error is rethrown with its detail.
  repo->privilege->with([&](PrivilegeDB& grants) {
    try {
      grants.add_item(std::move(grant));
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to add privilege, error:{}", e.detail));
    }
  });
  // The reply is sent after the privilege mutex is released.
  conn.send_mf(MsgFlags::Ok, "add privilege success.");
}

void delete_by_id(joxlib::JoxStreamExt& conn, const std::string& request,
                  const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PrivilegeHeader>(conn, request, *repo, config,
                                                        joxlib::CmdFlags::PrivilegeDelete, {.info = id_fields});
  const int64_t id = req.id;

  // The existence check and the delete share one hold. An unknown id throws "doesn't exist" rather
  // than failing inside delete_by_id.
  repo->privilege->with([&](PrivilegeDB& grants) {
    check_id(grants, id);
    try {
      grants.delete_by_id(id);
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to delete privilege id {}, err:{}", id, e.detail));
    }
  });
  conn.send_mf(MsgFlags::Ok, fmt::format("delete privilege id {} success.", id));
}

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PrivilegeHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::PrivilegeEdit,
      {.info = [](const PrivilegeHeader& h) {
         return fmt::format("user:{}, host:{}, id:{}, group_name:{}, permission:{}, path:{}, comment:{}", h.user,
                            h.host, h.id, h.group_name, h.permission, h.path, h.comment);
       }});

  // A new group is tested while the grant is held, so the group mutex is
  // taken first: `group` comes before `privilege` in the field order.
  Reply reply;
  // A group name that is blank after trimming takes the single-mutex branch. Its group is neither
  // tested nor changed.
  if (names_group(req)) {
    auto held = joxlib::db::lock_in_order(*repo->group, *repo->privilege);
    reply = held.with([&](GroupDB& groups, PrivilegeDB& grants) { return edit_grant(req, grants, &groups); });
  } else {
    reply = repo->privilege->with([&](PrivilegeDB& grants) { return edit_grant(req, grants, nullptr); });
  }
  // Sent after the mutexes are released, whether the reply is Ok or Warning.
  conn.send_mf(reply.mf, reply.text);
}

void query_by_id(joxlib::JoxStreamExt& conn, const std::string& request,
                 const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PrivilegeHeader>(conn, request, *repo, config,
                                                        joxlib::CmdFlags::PrivilegeQuery, {.info = id_fields});

  // The JSON is built inside the hold, and only the string is sent after release.
  const std::string reply = repo->privilege->with([&](PrivilegeDB& grants) {
    check_id(grants, req.id);
    return joxlib::to_json(query_item(read_grant(grants, req.id)));
  });
  conn.send_mf(MsgFlags::Ok, reply);
}

void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PrivilegeHeader>(conn, request, *repo, config,
                                                        joxlib::CmdFlags::PrivilegeList, {.info = user_host});

  // Every grant is listed, whatever group or path it has. The caller's own grants do not filter
  // the list, and the order is whatever query_all returns.
  const std::string reply = repo->privilege->with([&](PrivilegeDB& grants) {
    std::vector<PrivilegeItem> all;
    try {
      all = grants.query_all();
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to list privilege, err:{}", e.detail));
    }
    std::vector<PrivilegeQueryItem> items;
    items.reserve(all.size());
    for (const PrivilegeItem& grant : all) items.push_back(query_item(grant));
    return joxlib::to_json(items);
  });
  conn.send_mf(MsgFlags::Ok, reply);
}

}  // namespace ser::privilege
