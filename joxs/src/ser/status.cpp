// The status command (see status.hpp).
#include "ser/status.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/cvt.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/status.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace ser::status {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::StatusHeader;
using joxlib::StatusItem;
using joxlib::db::HostItem;

// Shorthand used for the many nested optionals in Found, where each layer records a separate "not
// found".
template <class T>
using Opt = std::optional<T>;

// Renders the request's fields for the log line that the opening writes, with the path list
// flattened into a single string by render_list_lines.
std::string info_fields(const StatusHeader& h) {
  std::string paths;
  joxlib::render_list_lines(paths, h.path_list);
  return fmt::format("user:{}, host:{}, workspace:{}, path_list:{}, rgx:{}", h.user, h.host, h.workspace, paths,
                     h.rgx);
}

// Everything the lookups found, position for position with the files.
struct Found {
  // One entry per requested arc file, in the same order, empty when the file has no row; every
  // later lookup is keyed on this list.
  std::vector<Opt<int64_t>> file_ids;
  // Filled by the loop in look_up: for each file, the ids of its edit rows, or an empty entry when
  // it has none.
  std::vector<Opt<std::vector<int64_t>>> edit_ids;
  // Parallel to edit_ids: the pending change of each edit row, in the same order.
  std::vector<Opt<std::vector<int64_t>>> edit_pendings;
  std::vector<Opt<std::vector<Opt<std::string>>>> edit_ops;
  // Host id per pending, then the host record per host id, each keeping the position of the
  // pending it came from.
  std::vector<Opt<std::vector<Opt<int64_t>>>> edit_host_ids;
  std::vector<Opt<std::vector<Opt<HostItem>>>> edit_hosts;
  // The lock chain: the locking edit id, then that edit's pending, its host id and its host
  // record.
  std::vector<Opt<int64_t>> lock_edit_ids;
  std::vector<Opt<int64_t>> lock_pendings;
  std::vector<Opt<int64_t>> lock_host_ids;
  std::vector<Opt<HostItem>> lock_hosts;
  std::vector<Opt<int64_t>> last_versions;
  std::vector<Opt<int64_t>> have_versions;
  std::vector<Opt<int64_t>> have_mod_times;
  // Outer layer says whether the lookup produced an entry; inner layer is the hash itself, which
  // may be absent.
  std::vector<Opt<Opt<std::string>>> hashes;
  std::vector<joxlib::db::OptSize> sizes;
  // Size of the latest version; an entry that is set but has no value marks that version as a
  // delete (see the last_is_deleted step).
  std::vector<joxlib::db::OptSize> last_sizes;
  std::vector<Opt<int64_t>> changes;
  std::vector<Opt<int64_t>> submit_times;
};

// The lookups, each one list operation under its table's mutex alone.
Found look_up(joxlib::db::RepoDB& repo, const std::vector<std::string>& files, int64_t self) {
  Found f;
  // Every following lookup takes this list or one derived from it, so the tables are queried in
  // dependency order.
  f.file_ids = repo.file->lock()->query(files);

  const auto edits = repo.edit->lock()->query_item_by_file_id_opt_list(f.file_ids);
  // Splits each file's edit rows into id and pending lists, so the op and host lookups can key on
  // them; files without rows push empty entries to keep positions aligned with files.
  for (const auto& rows : edits) {
    if (!rows) {
      f.edit_ids.emplace_back();
      f.edit_pendings.emplace_back();
      continue;
    }
    std::vector<int64_t> ids;
    std::vector<int64_t> pendings;
    for (const auto& row : *rows) {
      ids.push_back(row.id);
      pendings.push_back(row.pending);
    }
    f.edit_ids.emplace_back(std::move(ids));
    f.edit_pendings.emplace_back(std::move(pendings));
  }
  f.edit_ops = repo.edit_op->lock()->query_op_by_id_list_vec(f.edit_ids);
  f.edit_host_ids = repo.change_host->lock()->query_by_pendinglist_opt_vec(f.edit_pendings);
  f.edit_hosts = repo.host->lock()->query_by_host_id_opt_list_opt_vec(f.edit_host_ids);

  f.lock_edit_ids = repo.lock->lock()->query_by_file_id_opt_list(f.file_ids);
  f.lock_pendings = repo.edit->lock()->query_pending_by_id_opt_list(f.lock_edit_ids);
  f.lock_host_ids = repo.change_host->lock()->query_by_pending_opt_list(f.lock_pendings);
  f.lock_hosts = repo.host->lock()->query_by_host_id_opt_list(f.lock_host_ids);

  f.last_versions = repo.file_change->lock()->get_last_version(f.file_ids);
  // The caller's own host row per file; without one, both the held version and the modification
  // time stay empty.
  for (const auto& row : repo.local->lock()->query_item_list_by_fid_opt_host(f.file_ids, self)) {
    f.have_versions.push_back(row ? row->v : std::nullopt);
    f.have_mod_times.push_back(row ? row->mod_time : std::nullopt);
  }
  // These four are keyed on (file id, held version), so a file the caller does not hold gets empty
  // entries.
  f.hashes = repo.hash->lock()->get_hash_list_by_f_v_opt_list(f.file_ids, f.have_versions);
  f.sizes = repo.file_size->lock()->get_size_list_by_fid_v_opt(f.file_ids, f.have_versions);
  f.last_sizes = repo.file_size->lock()->get_last_size_by_fid_opt(f.file_ids);
  f.changes = repo.file_change->lock()->get_change_list_by_fid_v_opt(f.file_ids, f.have_versions);
  f.submit_times = repo.change_time->lock()->query_time_by_change_opt_list(f.changes);
  return f;
}

// Entry i of a list, or the empty value when a lookup gave a shorter list.
template <class L>
typename L::value_type at(const L& list, size_t i) {
  // Example: a list of 3 entries asked for i = 5 gives a default value_type, which is an empty
  // optional for every list in Found.
  return i < list.size() ? list[i] : typename L::value_type{};
}

// The opened-file fields: rows of the caller's host set the self fields (the
// last such row wins), the others go to the three parallel lists.
void fill_edits(StatusItem& item, const Found& f, size_t i, int64_t self) {
  const auto pendings = at(f.edit_pendings, i);
  // No pending list means nobody has the file opened; the edit fields keep their defaults.
  if (!pendings) return;
  const auto ops = at(f.edit_ops, i);
  const auto host_ids = at(f.edit_host_ids, i);
  const auto hosts = at(f.edit_hosts, i);
  if (!ops || !host_ids || !hosts) {
    joxlib::log::error("db error -- edit pending host not in accordance, edit_pending:{}, edit_op:{}, host_id:{}, "
                       "host_item:{}",
                       joxlib::to_debug(pendings), joxlib::to_debug(ops), joxlib::to_debug(host_ids),
                       joxlib::to_debug(hosts));
    return;
  }
  // All three lists must match the pendings in length and have every entry present. With 2
  // pendings and 1 op, whole is false and no edit field is filled.
  bool whole = ops->size() == pendings->size() && host_ids->size() == pendings->size() &&
               hosts->size() == pendings->size();
  for (size_t k = 0; whole && k < pendings->size(); ++k) {
    whole = (*ops)[k] && (*host_ids)[k] && (*hosts)[k];
  }
  if (!whole) {
    joxlib::log::error("db error -- edit pending host_id host_item not in accordance, edit_pending_list:{}, "
                       "edit_host_id_list:{}, edit_host_item_list:{}",
                       joxlib::to_debug(pendings), joxlib::to_debug(host_ids), joxlib::to_debug(hosts));
    return;
  }
  std::vector<int64_t> other_pendings;
  std::vector<std::string> other_ops;
  std::vector<HostItem> other_hosts;
  for (size_t k = 0; k < pendings->size(); ++k) {
    // Rows of the caller's own host set the self fields; every other host's row is collected in
    // order.
    if (*(*host_ids)[k] == self) {
      item.self_edit_pending = (*pendings)[k];
      item.self_edit_op = *(*ops)[k];
    } else {
      other_pendings.push_back((*pendings)[k]);
      other_ops.push_back(*(*ops)[k]);
      other_hosts.push_back(*(*hosts)[k]);
    }
  }
  // The other-host lists are assigned only when at least one such row exists, so otherwise they
  // keep their defaults.
  if (!other_pendings.empty()) {
    item.other_edit_pending_list = std::move(other_pendings);
    item.other_edit_op_list = std::move(other_ops);
    item.other_edit_host_item_list = std::move(other_hosts);
  }
}

void fill_lock(StatusItem& item, const Found& f, size_t i, int64_t self) {
  const auto edit_id = at(f.lock_edit_ids, i);
  // No lock edit id means the file is unlocked; if the chain breaks further along, the mismatch is
  // logged and no lock field is set.
  if (!edit_id) return;
  const auto pending = at(f.lock_pendings, i);
  const auto host_id = at(f.lock_host_ids, i);
  const auto host = at(f.lock_hosts, i);
  if (!pending || !host_id || !host) {
    joxlib::log::error("db error -- lock pending host not in accordance, lock_edit_id:{}, lock_pending:{}, "
                       "lock_host_id:{}, lock_host_item:{}",
                       *edit_id, joxlib::to_debug(pending), joxlib::to_debug(host_id), joxlib::to_debug(host));
    return;
  }
  if (*host_id == self) {
    // A lock held by the caller's own host reports only its pending; a lock held by another host
    // also reports that host's record.
    item.self_lock_pending = pending;
  } else {
    item.other_lock_pending = pending;
    item.other_lock_host_item = host;
  }
}

}  // namespace

void status(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config) {
  // Decodes the request, logs it through info_fields and checks command access before anything
  // else; its refusals are thrown from here.
  auto [req, acc] = func::access::open<StatusHeader>(conn, request, *repo, config, joxlib::CmdFlags::Status,
                                                     {.info = info_fields});
  const joxlib::WorkspaceItem& workspace = *acc.workspace();
  const auto items = joxlib::workspace::get_mapping_items(workspace);
  const int64_t self = *acc.host_id();

  // This check runs only after the opening, so the opening's refusals come first.
  if (req.path_list.empty()) throw JoxError("no path to list status");

  // The request paths as arc paths the caller may ask about; the others are
  // reported one by one.
  std::vector<std::string> kept;
  for (const std::string& path : req.path_list) {
    // A single request path can expand to several arc paths; a refused one is reported as an
    // Error, and the command carries on.
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, path, workspace)) {
      if (acc.allows("status_path", arc)) {
        kept.push_back(std::move(arc));
      } else {
        conn.send_mf(MsgFlags::Error, arc + " -- no permission to get status");
      }
    }
  }
  auto [files, dirs] = joxlib::convertor::partition_arc_paths(kept);

  // The named files first, then the stored files under the named directories.
  std::vector<std::string> candidates = std::move(files);
  if (!dirs.empty()) {
    // Directories with no stored files give an empty entry and add nothing.
    for (auto& listed : repo->file->lock()->list_files(dirs)) {
      if (listed) candidates.insert(candidates.end(), listed->begin(), listed->end());
    }
  }

  std::vector<std::string> arc_files;
  std::vector<std::string> client_files;
  for (std::string& arc : candidates) {
    auto local = joxlib::convertor::arc_to_local_by_workspace(arc, items);
    // Files listed under a directory were not covered by the permission check above, so each
    // candidate is checked again here; unmapped, filtered-out or refused files are dropped without
    // a message.
    if (!local.is_mapped() || !acc.passes(arc) || !acc.allows("status_path", arc)) continue;
    arc_files.push_back(std::move(arc));
    client_files.push_back(std::move(local.path));
  }

  // Lookup results line up by position with arc_files and client_files.
  const Found f = look_up(*repo, arc_files, self);
  std::vector<StatusItem> reply;
  reply.reserve(arc_files.size());
  for (size_t i = 0; i < arc_files.size(); ++i) {
    StatusItem item;
    item.arc_file = arc_files[i];
    item.client_file = client_files[i];
    // A missing file id is only logged; the item is still sent, with its lookup fields left empty.
    if (!at(f.file_ids, i)) joxlib::log::error("db accord error -- {} has no file id", arc_files[i]);
    fill_edits(item, f, i, self);
    fill_lock(item, f, i, self);
    item.version_count = at(f.last_versions, i);
    item.mod_time = at(f.have_mod_times, i);
    item.version = at(f.have_versions, i);
    item.hash = at(f.hashes, i);
    item.size = at(f.sizes, i);
    item.change = at(f.changes, i);
    item.submit_time = at(f.submit_times, i);
    // last_is_deleted is set only when the size lookup produced an entry; an entry without a value
    // means the latest version is a delete.
    if (const auto last = at(f.last_sizes, i)) item.last_is_deleted = !last->has_value();
    reply.push_back(std::move(item));
  }
  // A single Ok carries every item, and the array may be empty when every candidate was dropped.
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(reply));
}

}  // namespace ser::status
