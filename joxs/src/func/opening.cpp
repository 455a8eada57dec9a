// Opening files in a pending change (see opening.hpp).
#include "func/opening.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "func/cvt.hpp"
#include "func/new_files.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/change_host.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/db/edit.hpp"
#include "joxlib/db/edit_op.hpp"
#include "joxlib/db/file_change.hpp"
#include "joxlib/db/lock.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace func::opening {
namespace {

using joxlib::MsgFlags;
using joxlib::db::HostItem;

// A list of n absent values, the answer for inputs that were all absent.
template <class T>
std::vector<std::optional<T>> absent(size_t n) {
  return std::vector<std::optional<T>>(n);
}

// Whether any entry is present: a batch whose inputs are all absent needs no
// query (and no mutex).
template <class T>
bool any(const std::vector<std::optional<T>>& list) {
  for (const auto& v : list) {
    if (v) return true;
  }
  return false;
}

// Step 1 of the checks. Gives false when the candidate is skipped.
bool check_lock(const CandidateState& s, const Caller& caller, const Notify& notify) {
  if (!s.lock_pending) return true;
  if (!s.lock_host_id || !s.lock_host) {
    joxlib::log::error("db accord error -- lock pending host not in accordance, pending:{}, host_id:{}, host_item:{}",
                       *s.lock_pending, joxlib::to_debug(s.lock_host_id), joxlib::to_debug(s.lock_host));
    return true;
  }
  if (*s.lock_host_id != caller.host_id) {
    const HostItem& h = *s.lock_host;
    notify(MsgFlags::Warning, fmt::format("{} -- locked by {} pending {} in workspace {} host {}, ignore.", s.path,
                                          h.user, *s.lock_pending, h.workspace, h.host));
    return false;
  }
  notify(MsgFlags::Warning, fmt::format("{} -- locked by self in pending {}, ignore.", s.path, *s.lock_pending));
  return true;
}

// Step 2 of the checks. Gives false when the caller's host has the file opened.
bool check_openings(const CandidateState& s, const Caller& caller, const Notify& notify) {
  if (!s.pendings) return true;
  const std::vector<int64_t>& pendings = *s.pendings;
  if (!s.owner_ids || !s.owners) {
    joxlib::log::error("db accord error -- edit pending host not in accordance, pending:{}, host_id:{}, host_item:{}",
                       joxlib::to_debug(pendings), joxlib::to_debug(s.owner_ids), joxlib::to_debug(s.owners));
    return true;
  }
  bool own = false;
  for (size_t i = 0; i < pendings.size(); ++i) {
    const std::optional<int64_t> id = i < s.owner_ids->size() ? (*s.owner_ids)[i] : std::nullopt;
    const std::optional<HostItem> host = i < s.owners->size() ? (*s.owners)[i] : std::nullopt;
    if (!id || !host) {
      joxlib::log::error(
          "db accord error -- edit pending host not in accordance, pending:{}, host_id:{}, host_item:{}", pendings[i],
          joxlib::to_debug(id), joxlib::to_debug(host));
      continue;
    }
    if (*id == caller.host_id) {
      notify(MsgFlags::Warning, fmt::format("{} -- currently edited in pending {}, ignore.", s.path, pendings[i]));
      own = true;
    } else {
      notify(MsgFlags::Warning, fmt::format("{} -- also edited by {} pending {} in workspace {} host {}.", s.path,
                                            host->user, pendings[i], host->workspace, host->host));
    }
  }
  return !own;
}

// Whether the last version is live (a row with a size), or a delete (a row
// with a NULL size); a missing row is neither.
bool last_is_live(const CandidateState& s) { return s.last_size && s.last_size->has_value(); }
bool last_is_deleted(const CandidateState& s) { return s.last_size && !s.last_size->has_value(); }

// Step 3, the version rule of add: a new file, or a re-add of a deleted one
// that the caller's workspace does not still hold.
bool rule_add(const CandidateState& s, const Caller& caller, const Notify& notify) {
  if (!s.last_version) return true;
  if (last_is_live(s)) {
    notify(MsgFlags::Warning, s.path + " -- exists, ignore.");
    return false;
  }
  if (s.local && s.local->v) {
    notify(MsgFlags::Warning,
           fmt::format("{} -- not latest version in {} {}, ignore", s.path, caller.workspace, caller.host));
    return false;
  }
  return true;
}

// Step 3, the version rule of edit and delete: the file must have a version,
// and its last one must not be a delete.
bool rule_existing(const CandidateState& s, const Notify& notify) {
  if (!s.last_version) {
    notify(MsgFlags::Warning, s.path + " -- not exist, ignore.");
    return false;
  }
  if (last_is_deleted(s)) {
    notify(MsgFlags::Warning, s.path + " -- last version is deleted, ignore.");
    return false;
  }
  return true;
}

// The texts of one operation.
std::string no_path(Op op) { return fmt::format("no path to {}", op_name(op)); }
std::string_view path_operation(Op op) {
  switch (op) {
    case Op::Add:
      return "add_to_pending";
    case Op::Edit:
      return "edit_in_pending";
    case Op::Delete:
      return "delete_in_pending";
  }
  return "";
}

// The candidates of add: the request's arc paths in their canonical file
// spelling (any other gets the invalid-path notice), through the mapping
// filter without a path operation, then the path operation with a notice.
std::vector<std::string> add_candidates(joxlib::JoxStreamExt& conn, const func::access::Access& access,
                                        const std::vector<joxlib::MappingItem>& mapping,
                                        const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // The path is stored as sent, so it must be the one canonical spelling
    // of its file: a blank around it or a "\" would be a second file at the
    // same arc-tree entry and client path.
    if (!joxlib::is_canonical_arc_path(path, joxlib::ArcKind::File)) {
      conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(path));
      continue;
    }
    if (!keeps(path, mapping, access)) continue;
    if (!access.allows("add_to_pending", path)) {
      conn.send_mf(MsgFlags::Warning, path + " -- no add permission, ignore");
      continue;
    }
    out.push_back(path);
  }
  return out;
}

// Per path its file id and whether the sizes know a version of it.
struct Stored {
  std::vector<std::optional<int64_t>> ids;
  std::vector<std::optional<int64_t>> versions;
};

Stored stored(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths) {
  Stored out;
  out.ids = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(paths); });
  out.versions =
      repo.file_size->with([&](joxlib::db::FileSizeDB& t) { return t.get_last_version_by_fid_opt(out.ids); });
  return out;
}

// The candidates of edit and delete: each request path resolved through the
// workspace (an unresolvable one is reported there), each arc path tested
// with the path operation (a refusal reported); named files must be stored
// with a version (reported otherwise), directories stand for the stored files
// below them that have a version (the others only logged). Named files come
// first, then the files under directories, then the mapping filter with the
// path operation.
std::vector<std::string> existing_candidates(joxlib::JoxStreamExt& conn, joxlib::db::RepoDB& repo,
                                             const func::access::Access& access,
                                             const std::vector<joxlib::MappingItem>& mapping, Op op,
                                             const std::vector<std::string>& paths) {
  const std::string_view operation = path_operation(op);
  std::vector<std::string> arcs;
  for (const std::string& entry : paths) {
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, entry, *access.workspace())) {
      if (!access.allows(operation, arc)) {
        conn.send_mf(MsgFlags::Error, fmt::format("{} -- no {} permission", arc, op_name(op)));
        continue;
      }
      arcs.push_back(std::move(arc));
    }
  }
  const auto split = joxlib::convertor::partition_arc_paths(arcs);

  std::vector<std::string> candidates;
  if (!split.files.empty()) {
    const Stored s = stored(repo, split.files);
    for (size_t i = 0; i < split.files.size(); ++i) {
      const std::string& path = split.files[i];
      if (!s.ids.at(i)) joxlib::log::error("{} -- no file id", path);
      if (!s.versions.at(i)) {
        conn.send_mf(MsgFlags::Error, path + " -- not exist, ignore");
        continue;
      }
      candidates.push_back(path);
    }
  }
  if (!split.dirs.empty()) {
    const auto listings = repo.file->with([&](joxlib::db::FileDB& t) { return t.list_files(split.dirs); });
    std::vector<std::string> below;
    for (const auto& listing : listings) {
      if (listing) below.insert(below.end(), listing->begin(), listing->end());
    }
    if (!below.empty()) {
      const Stored s = stored(repo, below);
      for (size_t i = 0; i < below.size(); ++i) {
        if (!s.ids.at(i)) joxlib::log::error("{} -- no file id", below[i]);
        if (!s.versions.at(i)) {
          joxlib::log::error("{} -- not exist, ignore", below[i]);
          continue;
        }
        candidates.push_back(below[i]);
      }
    }
  }
  return mapping_filter(candidates, mapping, access, operation);
}

}  // namespace

std::string_view op_name(Op op) {
  switch (op) {
    case Op::Add:
      return "add";
    case Op::Edit:
      return "edit";
    case Op::Delete:
      return "delete";
  }
  return "";
}

bool keeps(std::string_view arc, const std::vector<joxlib::MappingItem>& mapping,
           const func::access::Access& access, std::string_view operation) {
  if (!joxlib::convertor::arc_to_local_by_workspace(arc, mapping).is_mapped()) return false;
  if (!access.passes(arc)) return false;
  return operation.empty() || access.allows(operation, arc);
}

std::vector<std::string> mapping_filter(const std::vector<std::string>& paths,
                                        const std::vector<joxlib::MappingItem>& mapping,
                                        const func::access::Access& access, std::string_view operation) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (keeps(path, mapping, access, operation)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> drop_repeats(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    if (seen.insert(path).second) out.push_back(path);
  }
  return out;
}

std::vector<CandidateState> gather(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths,
                                   const std::vector<std::optional<int64_t>>& file_ids, int64_t host_id) {
  const size_t n = paths.size();
  if (file_ids.size() != n) throw std::logic_error("gather: one file id per path");
  std::vector<CandidateState> states(n);
  for (size_t i = 0; i < n; ++i) {
    states[i].path = paths[i];
    states[i].file_id = file_ids[i];
  }
  if (n == 0) return states;

  // The openings of each file and their owners.
  const auto pendings = repo.edit->with(
      [&](joxlib::db::EditDB& t) { return t.query_pendinglist_by_file_id_opt_list(file_ids); });
  const auto owner_ids =
      repo.change_host->with([&](joxlib::db::ChangeHostDB& t) { return t.query_by_pendinglist_opt_vec(pendings); });
  const auto owners =
      repo.host->with([&](joxlib::db::HostDB& t) { return t.query_by_host_id_opt_list_opt_vec(owner_ids); });

  // The lock of each file and its holder.
  const auto lock_edits =
      repo.lock->with([&](joxlib::db::LockDB& t) { return t.query_by_file_id_opt_list(file_ids); });
  auto lock_pendings = absent<int64_t>(n);
  auto lock_host_ids = absent<int64_t>(n);
  auto lock_hosts = absent<HostItem>(n);
  if (any(lock_edits)) {
    lock_pendings = repo.edit->with([&](joxlib::db::EditDB& t) { return t.query_pending_by_id_opt_list(lock_edits); });
    lock_host_ids =
        repo.change_host->with([&](joxlib::db::ChangeHostDB& t) { return t.query_by_pending_opt_list(lock_pendings); });
    lock_hosts = repo.host->with([&](joxlib::db::HostDB& t) { return t.query_by_host_id_opt_list(lock_host_ids); });
  }

  // The versions, the caller's have-list and the size of the last version.
  const auto last_versions =
      repo.file_change->with([&](joxlib::db::FileChangeDB& t) { return t.get_last_version(file_ids); });
  const auto locals =
      repo.local->with([&](joxlib::db::LocalDB& t) { return t.query_item_list_by_fid_opt_host(file_ids, host_id); });
  const auto sizes = repo.file_size->with(
      [&](joxlib::db::FileSizeDB& t) { return t.get_size_list_by_fid_v_opt(file_ids, last_versions); });

  for (size_t i = 0; i < n; ++i) {
    CandidateState& s = states[i];
    s.pendings = pendings.at(i);
    if (owner_ids.at(i)) s.owner_ids = owner_ids[i];
    if (owners.at(i)) s.owners = owners[i];
    s.lock_pending = lock_pendings.at(i);
    s.lock_host_id = lock_host_ids.at(i);
    s.lock_host = lock_hosts.at(i);
    s.last_version = last_versions.at(i);
    s.local = locals.at(i);
    s.last_size = sizes.at(i);
  }
  return states;
}

Accepted check(Op op, const std::vector<CandidateState>& states, const Caller& caller, const Notify& notify) {
  Accepted accepted;
  for (const CandidateState& s : states) {
    if (!s.file_id) {
      joxlib::log::error("db accord error -- failed to query file id, arc_file:{}, file_id:{}", s.path,
                         joxlib::to_debug(s.file_id));
      continue;
    }
    if (!check_lock(s, caller, notify)) continue;
    if (!check_openings(s, caller, notify)) continue;
    const bool passes = op == Op::Add ? rule_add(s, caller, notify) : rule_existing(s, notify);
    if (!passes) continue;
    accepted.paths.push_back(s.path);
    accepted.file_ids.push_back(*s.file_id);
    accepted.mod_times.push_back(s.local ? s.local->mod_time : std::nullopt);
  }
  return accepted;
}

namespace {

// The files of `ids` that the host already has opened, with their pending
// change, read under the caller's hold of the change and edit tables.
std::vector<std::optional<int64_t>> opened_by_host(joxlib::db::ChangeHostDB& change_host, joxlib::db::EditDB& edit,
                                                   const std::vector<int64_t>& ids, int64_t host_id) {
  std::vector<std::optional<int64_t>> file_ids(ids.begin(), ids.end());
  const auto pendings = edit.query_pendinglist_by_file_id_opt_list(file_ids);
  const auto owners = change_host.query_by_pendinglist_opt_vec(pendings);
  std::vector<std::optional<int64_t>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!pendings[i]) throw joxlib::JoxError("failed to query the openings of file " + std::to_string(ids[i]));
    for (size_t j = 0; j < pendings[i]->size(); ++j) {
      const bool mine = owners[i] && j < owners[i]->size() && (*owners[i])[j] == host_id;
      if (mine) {
        out[i] = (*pendings[i])[j];
        break;
      }
    }
  }
  return out;
}

}  // namespace

Written write(joxlib::db::RepoDB& repo, Op op, int64_t requested, int64_t host_id, const Accepted& files) {
  namespace db = joxlib::db;
  const int64_t now = joxlib::get_utc_time();
  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time,
                                *repo.counter, *repo.edit, *repo.edit_op);
  return held.with([&](db::ChangeDescDB& cd, db::ChangeHostDB& ch, db::ChangeStatusDB& cs, db::ChangeTimeDB& ct,
                       db::CounterDB& counter, db::EditDB& edit, db::EditOpDB& edit_op) {
    Written out;
    // The requested change is tested again under the hold that writes into
    // it: a change deleted since the request's first check takes no file.
    if (requested != -1) joxlib::func::change::check_pending_held(ch, cs, requested, host_id);
    const auto opened = opened_by_host(ch, edit, files.file_ids, host_id);
    for (size_t i = 0; i < files.paths.size(); ++i) {
      if (opened[i]) {
        out.already_opened.emplace_back(files.paths[i], *opened[i]);
        continue;
      }
      out.files.paths.push_back(files.paths[i]);
      out.files.file_ids.push_back(files.file_ids[i]);
      out.files.mod_times.push_back(files.mod_times[i]);
    }
    if (out.files.empty()) return out;

    db::CommitRecord record;
    out.pending = requested;
    if (requested == -1) {
      out.pending = counter.get();
      joxlib::func::change::record_change_rows(record, cd, ch, cs, ct, out.pending, "Default description.", host_id,
                                               0, now);
    }
    // The record names the edit ids it creates: no other writer of the edit
    // table runs until it is applied.
    int64_t edit_id = db::next_row_id(edit.conn(), "edit");
    const std::string op_text(op_name(op));
    for (const int64_t file_id : out.files.file_ids) {
      record.add(edit, "insert into edit values (?1, ?2, ?3)", {edit_id, file_id, out.pending});
      record.add(edit_op, "insert into edit_op values (?1, ?2)", {edit_id, op_text});
      ++edit_id;
    }
    repo.commit_log->write(record);
    return out;
  });
}

Opened open_files(joxlib::JoxStreamExt& conn, joxlib::db::RepoDB& repo, const func::access::Access& access, Op op,
                  int64_t pending, const std::vector<std::string>& paths, const std::string& host) {
  const int64_t host_id = access.host_id().value();
  const joxlib::WorkspaceItem& workspace = access.workspace().value();
  if (pending != -1) joxlib::func::change::check_pending(pending, host_id, repo);
  if (paths.empty()) throw joxlib::JoxError(no_path(op));

  Opened out;
  out.mapping = joxlib::workspace::get_mapping_items(workspace);
  const std::vector<std::string> candidates =
      drop_repeats(op == Op::Add ? add_candidates(conn, access, out.mapping, paths)
                                 : existing_candidates(conn, repo, access, out.mapping, op, paths));
  if (candidates.empty()) throw joxlib::JoxError(no_path(op));

  // Query 1: add stores the paths it has not seen yet; edit and delete only
  // look them up. A new path whose arc-tree entry would collide with a stored
  // file's is refused.
  std::vector<std::string> kept = candidates;
  std::vector<std::optional<int64_t>> file_ids;
  if (op == Op::Add) {
    func::new_files::Stored stored = func::new_files::store(repo, candidates);
    for (const std::string& text : stored.refused) conn.send_mf(MsgFlags::Warning, text);
    kept = std::move(stored.paths);
    for (const int64_t id : stored.ids) file_ids.emplace_back(id);
  } else {
    file_ids = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(candidates); });
  }
  const std::vector<CandidateState> states = gather(repo, kept, file_ids, host_id);

  const Caller caller{host_id, workspace.name, host};
  out.files = check(op, states, caller, [&](MsgFlags mf, const std::string& text) { conn.send_mf(mf, text); });
  if (out.files.empty()) throw joxlib::JoxError(no_path(op));

  Written written = write(repo, op, pending, host_id, out.files);
  for (const auto& [path, holder] : written.already_opened) {
    conn.send_mf(MsgFlags::Warning, fmt::format("{} -- currently edited in pending {}, ignore.", path, holder));
  }
  if (written.files.empty()) throw joxlib::JoxError(no_path(op));
  out.pending = written.pending;
  out.files = std::move(written.files);
  return out;
}

}  // namespace func::opening
