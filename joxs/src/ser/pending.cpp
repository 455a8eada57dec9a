// The pending command (see pending.hpp).
#include "ser/pending.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/cvt.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace ser::pending {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::PendingHeader;
using joxlib::PendingInfo;

// The arc paths of the request's path list that the workspace resolves and
// on which the caller may edit in a pending change; each refused one is
// reported at once in its own Error message.
std::vector<std::string> granted_request_paths(joxlib::JoxStreamExt& conn, const PendingHeader& req,
                                               const func::access::Access& acc) {
  std::vector<std::string> kept;
  for (const std::string& entry : req.path_list) {
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, entry, *acc.workspace())) {
      if (acc.allows("edit_in_pending", arc)) {
        kept.push_back(std::move(arc));
      } else {
        conn.send_mf(MsgFlags::Error, arc + " -- no edit permission");
      }
    }
  }
  return kept;
}

// The files to consider, in this order without repeats: the named files, the
// files under the named directories, the files opened in the listed pending
// changes.
std::vector<std::string> candidates(joxlib::db::RepoDB& repo, const PendingHeader& req,
                                    const std::vector<std::string>& request_paths) {
  joxlib::convertor::FilesAndDirs split = joxlib::convertor::partition_arc_paths(request_paths);
  std::vector<std::string> all = std::move(split.files);

  if (!split.dirs.empty()) {
    const auto listed = repo.file->with([&](joxlib::db::FileDB& t) { return t.list_files(split.dirs); });
    for (const auto& files : listed) {
      if (files) all.insert(all.end(), files->begin(), files->end());
    }
  }

  if (!req.pendinglist.empty()) {
    const auto opened =
        repo.edit->with([&](joxlib::db::EditDB& t) { return t.query_file_id_list_by_pendinglist(req.pendinglist); });
    std::vector<int64_t> ids;
    for (const auto& list : opened) {
      if (list) ids.insert(ids.end(), list->begin(), list->end());
    }
    if (!ids.empty()) {
      const auto paths = repo.file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list(ids); });
      for (const auto& path : paths) {
        if (path) all.push_back(*path);
      }
    }
  }

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& path : all) {
    if (seen.insert(path).second) unique.push_back(std::move(path));
  }
  return unique;
}

// Per candidate, the edit id of its first opened-file row whose pending change
// the caller's host record owns; absent for a file that has no row, is not
// opened, or is opened only by others.
std::vector<std::optional<int64_t>> own_edit_ids(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths,
                                                 int64_t host_id) {
  const auto file_ids = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(paths); });
  const auto rows = repo.edit->with([&](joxlib::db::EditDB& t) { return t.query_item_by_file_id_opt_list(file_ids); });
  std::vector<std::optional<std::vector<int64_t>>> pendings;
  pendings.reserve(rows.size());
  for (const auto& list : rows) {
    if (!list) {
      pendings.emplace_back();
      continue;
    }
    std::vector<int64_t> numbers;
    for (const auto& row : *list) numbers.push_back(row.pending);
    pendings.emplace_back(std::move(numbers));
  }
  const auto owners =
      repo.change_host->with([&](joxlib::db::ChangeHostDB& t) { return t.query_by_pendinglist_opt_vec(pendings); });

  std::vector<std::optional<int64_t>> out(paths.size());
  for (size_t i = 0; i < paths.size() && i < rows.size() && i < owners.size(); ++i) {
    if (!rows[i] || !owners[i]) continue;
    for (size_t j = 0; j < rows[i]->size() && j < owners[i]->size(); ++j) {
      if ((*owners[i])[j] == host_id) {
        out[i] = (*rows[i])[j].id;
        break;
      }
    }
  }
  return out;
}

// Moves the opened files `ids` into `target`, deciding under the hold of the
// change_host, change_status and edit tables in which it writes: the target
// must still be a pending change of the caller's host record (else JoxError
// "pending {target} doesn't exist"), and an opened file moves only while it
// is still in one of the caller's pending changes. Gives how many moved.
uint64_t move_opened_files(joxlib::db::RepoDB& repo, const std::vector<int64_t>& ids, int64_t target,
                           int64_t host_id) {
  namespace db = joxlib::db;
  auto held = db::lock_in_order(*repo.change_host, *repo.change_status, *repo.edit);
  return held.with([&](db::ChangeHostDB& ch, db::ChangeStatusDB& cs, db::EditDB& edit) {
    joxlib::func::change::check_pending_held(ch, cs, target, host_id);
    const auto rows = edit.query_item_by_edit_id_list(ids);
    std::vector<int64_t> still_mine;
    for (const auto& row : rows) {
      if (row && joxlib::func::change::is_own_pending(ch, cs, row->pending, host_id)) still_mine.push_back(row->id);
    }
    return edit.update_pending_by_id_list(still_mine, target);
  });
}

}  // namespace

void pending(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
             const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PendingHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::Pending, {.info = [](const PendingHeader& h) {
        return fmt::format("user:{}, host:{}, workspace:{}, pending_list:{}, path_list:{}, new_pending:{}, rgx:{}",
                           h.user, h.host, h.workspace, joxlib::to_debug(h.pendinglist),
                           joxlib::to_debug(h.path_list), h.new_pending, h.rgx);
      }});
  const int64_t host_id = *acc.host_id();

  if (req.pendinglist.empty() && req.path_list.empty()) throw JoxError("no path to change");
  for (const int64_t number : req.pendinglist) joxlib::func::change::check_pending(number, host_id, *repo);
  if (req.new_pending != -1) joxlib::func::change::check_pending(req.new_pending, host_id, *repo);

  const std::vector<std::string> request_paths = granted_request_paths(conn, req, acc);
  const std::vector<std::string> paths = candidates(*repo, req, request_paths);
  const std::vector<std::optional<int64_t>> edit_ids = own_edit_ids(*repo, paths, host_id);

  const std::vector<joxlib::MappingItem> items = joxlib::workspace::get_mapping_items(*acc.workspace());
  std::vector<std::string> moved;
  std::vector<int64_t> moved_ids;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!edit_ids[i]) continue;
    if (!joxlib::convertor::arc_to_local_by_workspace(paths[i], items).is_mapped()) continue;
    if (!acc.passes(paths[i])) continue;
    if (!acc.allows("edit_in_pending", paths[i])) continue;
    moved.push_back(paths[i]);
    moved_ids.push_back(*edit_ids[i]);
  }
  if (moved.empty()) {
    conn.send_mf(MsgFlags::Warning, "no path to change");
    return;
  }

  const int64_t target =
      req.new_pending == -1 ? joxlib::func::change::create_pending("", host_id, *repo) : req.new_pending;
  const uint64_t changed = move_opened_files(*repo, moved_ids, target, host_id);
  if (changed != moved_ids.size()) {
    conn.send_mf(MsgFlags::Warning, fmt::format("some files failed to move to pending {}", target));
  }
  PendingInfo info;
  info.new_pending = target;
  info.arc_file_list = std::move(moved);
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(info));
}

}  // namespace ser::pending
