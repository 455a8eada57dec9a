// The revert command and the choice of opened files (see revert.hpp).
#include "ser/revert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "func/cvt.hpp"
#include "func/opening.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/multi_tx.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/revert.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace ser::revert {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::db::RepoDB;

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Step 3: every request path resolved through the workspace into arc paths,
// each kept only with the rules' path operation.
std::vector<std::string> resolve_paths(joxlib::JoxStreamExt& conn, const func::access::Access& access,
                                       const std::vector<std::string>& path_list, const ChoiceRules& rules) {
  std::vector<std::string> kept;
  for (const std::string& entry : path_list) {
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, entry, *access.workspace())) {
      if (!access.allows(rules.path_operation, arc)) {
        conn.send_mf(MsgFlags::Error, arc + std::string(rules.no_permission));
        continue;
      }
      kept.push_back(std::move(arc));
    }
  }
  return kept;
}

// Step 5: the named files that are opened through the caller's host record
// (through any, for a forced unlock).
std::vector<std::string> named_files(joxlib::JoxStreamExt& conn, RepoDB& repo, int64_t host_id,
                                     const std::vector<std::string>& files, const ChoiceRules& rules) {
  std::vector<std::string> named;
  if (files.empty()) return named;
  const auto file_ids = repo.file->lock()->query(files);
  const auto pendings = repo.edit->lock()->query_pendinglist_by_file_id_opt_list(file_ids);
  std::vector<std::optional<std::vector<std::optional<int64_t>>>> owners;
  if (!rules.any_host) owners = repo.change_host->lock()->query_by_pendinglist_opt_vec(pendings);

  const std::string not_edited =
      rules.any_host ? " -- not edited in pending, ignore" : " -- not edited in current user's pendinglist, ignore";
  for (size_t i = 0; i < files.size(); ++i) {
    bool opened = false;
    if (!file_ids[i]) {
      if (rules.report_missing) {
        conn.send_mf(MsgFlags::Error, files[i] + " -- not exist, ignore");
        continue;
      }
      joxlib::log::error("{} -- no file id", files[i]);
    } else if (rules.any_host) {
      opened = pendings[i] && !pendings[i]->empty();
    } else {
      opened = owners[i] && contains(*owners[i], std::optional<int64_t>(host_id));
    }
    if (opened) {
      named.push_back(files[i]);
    } else {
      conn.send_mf(rules.not_edited, files[i] + not_edited);
    }
  }
  return named;
}

// The file ids opened in the given pending changes, in their order (a change
// whose lookup failed adds nothing), with their arc paths; a file id without
// a path is logged and left out.
std::vector<std::string> opened_paths(RepoDB& repo, const std::vector<int64_t>& pendings) {
  std::vector<int64_t> ids;
  for (const auto& list : repo.edit->lock()->query_file_id_list_by_pendinglist(pendings)) {
    if (list) ids.insert(ids.end(), list->begin(), list->end());
  }
  const auto paths = repo.file->lock()->query_path_by_file_id_list(ids);
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!paths[i]) {
      joxlib::log::error("file id {} -- no file", ids[i]);
      continue;
    }
    out.push_back(*paths[i]);
  }
  return out;
}

// Step 6: the files opened under the named directories in any pending change
// of the caller (of anyone, for a forced unlock).
std::vector<std::string> directory_files(RepoDB& repo, int64_t host_id, const std::vector<std::string>& dirs,
                                         const ChoiceRules& rules) {
  std::vector<std::string> found;
  if (dirs.empty()) return found;
  const std::vector<int64_t> pendings = repo.change_status->lock()->get_pendinglist();
  const auto owners = repo.change_host->lock()->query_by_changelist(pendings);
  std::vector<int64_t> mine;
  for (size_t i = 0; i < pendings.size(); ++i) {
    if (rules.any_host || owners[i] == host_id) mine.push_back(pendings[i]);
  }
  for (std::string& path : opened_paths(repo, mine)) {
    const bool under = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
      return std::string_view(path).starts_with(dir);
    });
    if (under) found.push_back(std::move(path));
  }
  return found;
}

// Whether a deletion changed exactly one row; none when it was not run.
using Outcome = std::optional<bool>;

// Deletes the caller's opened-file rows of the candidates -- their lock, edit
// and edit_op rows, pass by pass -- and, for a reverted delete, the caller's
// have-list row of the file, all in one transaction holding the edit,
// edit_op, local and lock mutexes (field order): a revert never leaves the
// have-list forgetting a file that is still opened for delete, nor the other
// way round. Records each deletion's outcome.
// multi-file write
void delete_openings(RepoDB& repo, int64_t host_id, const OwnEdits& own,
                     const std::vector<std::optional<std::string>>& ops, std::vector<Outcome>& lock_done,
                     std::vector<Outcome>& edit_done, std::vector<Outcome>& op_done) {
  const size_t n = own.edit_ids.size();
  auto held = joxlib::db::lock_in_order(*repo.edit, *repo.edit_op, *repo.local, *repo.lock);
  auto& [edit, edit_op, local, lock] = held.tables;
  joxlib::db::MultiTx tx(repo.tx_main_path);
  edit.attach(tx.conn());
  edit_op.attach(tx.conn());
  local.attach(tx.conn());
  lock.attach(tx.conn());
  tx.begin();
  {
    joxlib::db::Statement del_edit(tx.conn(), "delete from edit.edit where id=(?1)");
    joxlib::db::Statement del_op(tx.conn(), "delete from edit_op.edit_op where e_id=(?1)");
    joxlib::db::Statement del_lock(tx.conn(), "delete from lock.lock where e_id=(?1)");
    joxlib::db::Statement del_local(tx.conn(), "delete from local.local where f_id=(?1) and host_id=(?2)");
    auto pass = [&](joxlib::db::Statement& st, std::vector<Outcome>& done) {
      for (size_t i = 0; i < n; ++i) {
        if (!own.edit_ids[i]) continue;
        st.bind(1, *own.edit_ids[i]);
        done[i] = st.exec() == 1;
      }
    };
    pass(del_lock, lock_done);
    pass(del_edit, edit_done);
    pass(del_op, op_done);
    // The have-list row goes only with a delete that was really reverted.
    for (size_t i = 0; i < n; ++i) {
      if (!own.file_ids[i] || edit_done[i] != true || op_done[i] != true || ops[i] != "delete") continue;
      del_local.bind(1, *own.file_ids[i]);
      del_local.bind(2, host_id);
      del_local.exec();
    }
  }
  tx.commit();
}

}  // namespace

std::vector<std::string> choose(joxlib::JoxStreamExt& conn, RepoDB& repo, const func::access::Access& access,
                                const ChoiceRequest& request, const ChoiceRules& rules) {
  const int64_t host_id = access.host_id().value();
  for (int64_t pending : request.pending_list) joxlib::func::change::check_pending(pending, host_id, repo);

  const std::vector<std::string> arcs = resolve_paths(conn, access, request.path_list, rules);
  const joxlib::convertor::FilesAndDirs split = joxlib::convertor::partition_arc_paths(arcs);
  const std::vector<std::string> named = named_files(conn, repo, host_id, split.files, rules);
  const std::vector<std::string> in_dirs = directory_files(repo, host_id, split.dirs, rules);
  std::vector<std::string> candidates;
  if (!request.pending_list.empty()) candidates = opened_paths(repo, request.pending_list);
  candidates.insert(candidates.end(), in_dirs.begin(), in_dirs.end());
  candidates.insert(candidates.end(), named.begin(), named.end());

  candidates = func::opening::mapping_filter(
      candidates, joxlib::workspace::get_mapping_items(*access.workspace()), access, rules.filter_operation);
  joxlib::log::trace("arc_file_list--{}", candidates.size());
  return candidates;
}

OwnEdits find_own_edits(RepoDB& repo, int64_t host_id, const std::vector<std::string>& candidates) {
  OwnEdits own;
  own.file_ids = repo.file->lock()->query(candidates);
  const auto items = repo.edit->lock()->query_item_by_file_id_opt_list(own.file_ids);
  std::vector<std::optional<std::vector<int64_t>>> pendings;
  pendings.reserve(items.size());
  for (const auto& rows : items) {
    if (!rows) {
      pendings.emplace_back();
      continue;
    }
    std::vector<int64_t> list;
    for (const auto& row : *rows) list.push_back(row.pending);
    pendings.emplace_back(std::move(list));
  }
  const auto owners = repo.change_host->lock()->query_by_pendinglist_opt_vec(pendings);

  own.edit_ids.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!items[i]) continue;
    if (!owners[i]) {
      joxlib::log::error("edit item list has no host id list");
      continue;
    }
    for (size_t j = 0; j < items[i]->size(); ++j) {
      const auto& owner = (*owners[i])[j];
      if (!owner) {
        joxlib::log::error("edit id {} -- no host id", (*items[i])[j].id);
        continue;
      }
      if (*owner == host_id) {
        own.edit_ids[i] = (*items[i])[j].id;
        break;
      }
    }
  }
  return own;
}

void revert(joxlib::JoxStreamExt& conn, const std::string& text, const std::shared_ptr<RepoDB>& repo,
            const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<joxlib::RevertHeader>(
      conn, text, *repo, config, joxlib::CmdFlags::Revert,
      {.info = [](const joxlib::RevertHeader& h) {
        return fmt::format("user:{}, host:{}, workspace:{}, path_list:{}, pending_list:{}, rgx:{}", h.user, h.host,
                           h.workspace, joxlib::to_debug(h.path_list), joxlib::to_debug(h.pending_list), h.rgx);
      }});
  if (req.path_list.empty() && req.pending_list.empty()) throw JoxError("no path to revert");
  const int64_t host_id = acc.host_id().value();

  const std::vector<std::string> candidates =
      choose(conn, *repo, acc, {req.path_list, req.pending_list},
             {.path_operation = "revert_in_pending",
              .no_permission = " -- no revert permission",
              .not_edited = MsgFlags::Error,
              .report_missing = true,
              .any_host = false,
              .filter_operation = "revert_in_pending"});
  const OwnEdits own = find_own_edits(*repo, host_id, candidates);
  // The operations are read before anything is deleted.
  const auto ops = repo->edit_op->lock()->query_by_id_opt_list(own.edit_ids);

  const size_t n = candidates.size();
  std::vector<Outcome> lock_done(n), edit_done(n), op_done(n);
  delete_openings(*repo, host_id, own, ops, lock_done, edit_done, op_done);

  std::vector<std::vector<std::optional<std::string>>> reverted;
  for (size_t i = 0; i < n; ++i) {
    const std::string& path = candidates[i];
    if (!own.file_ids[i]) {
      joxlib::log::error("{} -- no file id", path);
      continue;
    }
    if (!own.edit_ids[i]) {
      joxlib::log::error("file id {} -- no edit id", *own.file_ids[i]);
      continue;
    }
    const int64_t edit_id = *own.edit_ids[i];
    // A file that was not locked is reverted all the same.
    if (lock_done[i] != true) joxlib::log::error("{} -- failed to delete in lock db or path is not lock", path);
    if (edit_done[i] != true) {
      joxlib::log::error("edit id {} -- failed to delete in edit db", edit_id);
      continue;
    }
    if (op_done[i] != true) {
      joxlib::log::error("edit id {} -- failed to delete in edit op db", edit_id);
      continue;
    }
    reverted.push_back({path, ops[i]});
  }

  conn.send_mf(MsgFlags::Ok, joxlib::to_json(reverted));
}

}  // namespace ser::revert
