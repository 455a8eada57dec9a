// The workspace commands (see workspace.hpp).
#include "ser/workspace.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/change_host.hpp"
#include "joxlib/db/change_status.hpp"
#include "joxlib/db/edit.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/shelve.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/workspace.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "joxlib/text.hpp"
#include "joxlib/workspace.hpp"

namespace ser::workspace {
namespace {

using func::access::Hooks;
using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::WorkspaceHeader;
using joxlib::WorkspaceItem;
using joxlib::db::WorkspaceDB;

// The message a handler sends once its mutexes are released.
struct Reply {
  MsgFlags mf = MsgFlags::Ok;
  std::string text;
};

bool blank(std::string_view text) { return joxlib::trim_white_space(text).empty(); }

// The info line of delete and query, after "{ip} -- workspace delete -- ".
std::string name_fields(const WorkspaceHeader& h) {
  return fmt::format("user:{}, host:{}, name:{}", h.user, h.host, h.name);
}

// Whether any pending change (status 0) of a host record carrying the
// workspace name `name`, whoever's, has an opened file or a shelved file. The
// caller holds the five tables' mutexes; one read-only transaction over their
// files.
bool has_pending_work(joxlib::db::RepoDB& repo, const std::string& name, joxlib::db::ChangeHostDB& ch,
                      joxlib::db::ChangeStatusDB& cs, joxlib::db::EditDB& edit, joxlib::db::HostDB& host,
                      joxlib::db::ShelveDB& shelve) {
  return joxlib::db::sql([&] {
    joxlib::db::MultiFileRead tx(repo.read_views->view({&ch, &cs, &edit, &host, &shelve}));
    tx.begin();
    bool found = false;
    {
      joxlib::db::Statement st(tx.conn(),
                               "select cs.change from change_status.cs cs "
                               "join change_host.ch ch on ch.change = cs.change "
                               "join host.host host on ch.host_id = host.id "
                               "where host.workspace = (?1) and cs.status = 0 and ("
                               "exists (select 1 from edit.edit e where e.pending = cs.change) or "
                               "exists (select 1 from shelve.shelve sh where sh.pending = cs.change)) limit 1");
      st.bind(1, name);
      // A failed step is an error, never "no pending work": reading it as none
      // would drop a workspace that still has work in it.
      found = st.executeStep();
    }
    tx.commit();
    return found;
  });
}

// Runs `f(workspaces, busy)` holding the change_host, change_status, edit,
// host, shelve and workspace mutexes (field order), `busy` telling whether
// pending work names the workspace `name`. Every write that opens or shelves
// a file holds change_host and change_status (and edit or shelve) while it
// writes, so none lands between the test and what `f` does to the row.
template <class F>
decltype(auto) with_pending_test(joxlib::db::RepoDB& repo, const std::string& name, F&& f) {
  auto held = joxlib::db::lock_in_order(*repo.change_host, *repo.change_status, *repo.edit, *repo.host, *repo.shelve,
                                        *repo.workspace);
  return held.with([&](joxlib::db::ChangeHostDB& ch, joxlib::db::ChangeStatusDB& cs, joxlib::db::EditDB& edit,
                       joxlib::db::HostDB& host, joxlib::db::ShelveDB& shelve, WorkspaceDB& workspaces) {
    const bool busy = has_pending_work(repo, name, ch, cs, edit, host, shelve);
    return f(workspaces, busy);
  });
}

// Another user's workspace is changed only with the "admin" operation; its
// owner needs no grant.
bool may_change(const WorkspaceItem& row, const WorkspaceHeader& req, const func::access::Access& access) {
  return row.user == req.user || access.allows("admin", "");
}

// Applies the edit request to the loaded row and writes it (see edit).
Reply edit_row(WorkspaceDB& workspaces, const WorkspaceHeader& req, const func::access::Access& access, bool busy) {
  if (!workspaces.exists(req.name)) throw JoxError(fmt::format("workspace {} doesn't exist.", req.name));
  WorkspaceItem row = workspaces.query(req.name);
  const bool owner = row.user == req.user;
  if (!may_change(row, req, access)) {
    throw JoxError(fmt::format("user {} doesn't have permission to edit workspace {}.", req.user, req.name));
  }
  if (blank(req.name)) throw JoxError("workspace name is empty.");

  bool changed = false;
  if (!req.new_name.empty() && req.new_name != row.name) {
    // Host records and pending changes keep the old name: their work would
    // be stranded under a name no workspace has.
    if (busy) throw JoxError(fmt::format("failed to rename workspace {}, workspace contains pending", req.name));
    if (workspaces.exists_checked(req.new_name)) {
      throw JoxError(fmt::format("workspace {} already exists.", req.new_name));
    }
    row.name = req.new_name;
    changed = true;
  }
  // Compared with the stored, normalised root: the same directory written
  // another way counts as a change.
  for (auto [given, stored] : {std::pair{&req.root, &row.root}, std::pair{&req.mapping, &row.mapping},
                               std::pair{&req.desc, &row.description}}) {
    if (!given->empty() && *given != *stored) {
      *stored = *given;
      changed = true;
    }
  }
  // -1 leaves the stored lock as it is.
  if (req.lock != -1 && req.lock != row.lock) {
    row.lock = req.lock;
    changed = true;
  }
  if (!changed) return {MsgFlags::Warning, fmt::format("no change to workspace {}.", req.name)};

  // An administrator's edit leaves the workspace its owner's.
  if (owner) {
    row.user = req.user;
    row.host = req.host;
  }
  row.time = joxlib::get_utc_time();
  int64_t updated = 0;
  try {
    // Matched by id, so a rename keeps the row's id.
    updated = workspaces.update_item(std::move(row));
  } catch (const JoxError&) {
    updated = -1;
  }
  if (updated != 1) throw JoxError(fmt::format("update workspace {} failed.", req.name));
  return {MsgFlags::Ok, fmt::format("update workspace {} success.", req.name)};
}

}  // namespace

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<WorkspaceHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::WorkspaceAdd,
      Hooks<WorkspaceHeader>{.info = [](const WorkspaceHeader& h) {
        return fmt::format("user:{}, host:{}, name:{}, root:{}, mapping:{}, description:{}, lock:{}", h.user, h.host,
                           h.name, h.root, h.mapping, h.desc, h.lock);
      }});
  if (blank(req.name)) throw JoxError("workspace name is empty.");

  repo->workspace->with([&](WorkspaceDB& workspaces) {
    // The name exactly as sent: blanks around it make another workspace.
    if (workspaces.exists_checked(req.name)) throw JoxError(fmt::format("workspace {} already exists", req.name));
    if (blank(req.root)) throw JoxError("workspace root is empty.");
    // The mapping is not parsed here: a text with no valid line is accepted.
    if (blank(req.mapping)) throw JoxError("workspace mapping is empty.");

    WorkspaceItem row;
    row.name = req.name;
    row.root = req.root;
    row.mapping = req.mapping;
    row.description = req.desc;
    row.lock = req.lock;
    row.user = req.user;
    row.host = req.host;
    row.time = joxlib::get_utc_time();
    try {
      workspaces.add_item(std::move(row));
    } catch (const JoxError& e) {
      throw JoxError(fmt::format("failed to add workspace {}, err:{}.", req.name, e.detail));
    }
  });
  conn.send_mf(MsgFlags::Ok, fmt::format("add workspace {} success.", req.name));
}

void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<WorkspaceHeader>(conn, request, *repo, config,
                                                           joxlib::CmdFlags::WorkspaceDelete,
                                                           Hooks<WorkspaceHeader>{.info = name_fields});
  if (blank(req.name)) throw JoxError("workspace name is empty.");

  const WorkspaceItem row = repo->workspace->with([&](WorkspaceDB& workspaces) {
    if (!workspaces.exists(req.name)) throw JoxError(fmt::format("workspace {} doesn't exist.", req.name));
    return workspaces.query(req.name);
  });
  if (!may_change(row, req, access)) {
    throw JoxError(fmt::format("user {} doesn't have permission to delete workspace.", req.user));
  }

  with_pending_test(*repo, req.name, [&](WorkspaceDB& workspaces, bool busy) {
    if (busy) throw JoxError(fmt::format("failed to delete workspace {}, workspace contains pending", req.name));
    int64_t deleted = 0;
    try {
      deleted = workspaces.delete_by_name(req.name);
    } catch (const JoxError&) {
      deleted = -1;
    }
    if (deleted != 1) throw JoxError(fmt::format("failed to delete workspace {}.", req.name));
  });
  conn.send_mf(MsgFlags::Ok, fmt::format("delete workspace {} success.", req.name));
}

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<WorkspaceHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::WorkspaceEdit,
      Hooks<WorkspaceHeader>{.info = [](const WorkspaceHeader& h) {
        return fmt::format("user:{}, host:{}, name:{}, new_name:{}, root:{}, mapping:{}, description:{}, lock:{}",
                           h.user, h.host, h.name, joxlib::debug_quote(h.new_name), h.root, h.mapping, h.desc,
                           h.lock);
      }});

  // A rename is tested against the pending work under the old name, holding
  // the tables of that test from the test to the write.
  const bool rename = !req.new_name.empty() && req.new_name != req.name;
  const Reply reply =
      rename ? with_pending_test(*repo, req.name,
                                 [&](WorkspaceDB& workspaces, bool busy) {
                                   return edit_row(workspaces, req, access, busy);
                                 })
             : repo->workspace->with([&](WorkspaceDB& workspaces) { return edit_row(workspaces, req, access, false); });
  conn.send_mf(reply.mf, reply.text);
}

void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<WorkspaceHeader>(conn, request, *repo, config,
                                                           joxlib::CmdFlags::WorkspaceQuery,
                                                           Hooks<WorkspaceHeader>{.info = name_fields});
  const std::string json = repo->workspace->with([&](WorkspaceDB& workspaces) {
    if (!workspaces.exists(req.name)) throw JoxError(fmt::format("workspace {} doesn't exist", req.name));
    try {
      return joxlib::to_json(workspaces.query(req.name));
    } catch (const JoxError&) {
      throw JoxError(fmt::format("failed to query workspace {}.", req.name));
    }
  });
  conn.send_mf(MsgFlags::Ok, json);
}

void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<WorkspaceHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::WorkspaceList,
      Hooks<WorkspaceHeader>{.info = [](const WorkspaceHeader& h) {
        return fmt::format("user:{}, host:{}, max_number:{}, offset:{}, descending:{}", h.user, h.host, h.max_number,
                           h.offset, h.descending);
      }});
  const std::string json = repo->workspace->with([&](WorkspaceDB& workspaces) {
    try {
      return joxlib::to_json(workspaces.query_all(req.max_number, req.offset, req.descending));
    } catch (const JoxError&) {
      throw JoxError("failed to list workspace");
    }
  });
  conn.send_mf(MsgFlags::Ok, json);
}

}  // namespace ser::workspace
