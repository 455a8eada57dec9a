// The routines of the sync command (see sync.hpp).
#include "func/sync.hpp"

#include <fmt/format.h>

#include <utility>

#include "joxlib/error.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/record.hpp"
#include "joxlib/text.hpp"

namespace func::sync {
namespace {

using joxlib::JoxError;
using joxlib::SyncFile;
using joxlib::db::LocalItem;
using joxlib::db::RepoDB;

// The stored file ids of arc paths, under the file table's mutex. A sync only
// reads: a path whose row has gone (erased meanwhile) stays without an id
// rather than being stored again.
std::vector<std::optional<int64_t>> file_ids(RepoDB& repo, const std::vector<std::string>& paths) {
  // An empty list returns at once, so the file table's mutex is not taken at all.
  if (paths.empty()) return {};
  return repo.file->with([&](joxlib::db::FileDB& files) { return files.query(paths); });
}

std::string debug_ids(const std::vector<int64_t>& ids) { return joxlib::to_debug(ids); }

}  // namespace

std::vector<std::vector<std::string>> get_submit_files_under_path(const std::vector<std::string>& arc_paths,
                                                                  RepoDB& repo) {
  // The result is sized to the request up front, so a path with nothing listed, or one beyond the
  // end of the listing, keeps an empty list at its own position.
  std::vector<std::vector<std::string>> result(arc_paths.size());
  if (arc_paths.empty()) return result;
  const auto listed = repo.file->with([&](joxlib::db::FileDB& files) { return files.list_files(arc_paths); });
  for (size_t i = 0; i < arc_paths.size() && i < listed.size(); ++i) {
    if (!listed[i] || listed[i]->empty()) continue;
    const std::vector<std::string>& paths = *listed[i];
    // The ids are read in a second hold of the file table's mutex, separate from the listing. A
    // file erased in between comes back without an id and is passed over.
    const auto ids = file_ids(repo, paths);
    // Only the paths that still have an id are asked for their sizes; the
    // answers are matched back by position.
    std::vector<int64_t> known;
    std::vector<size_t> where;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k]) {
        known.push_back(*ids[k]);
        where.push_back(k);
      }
    }
    if (known.empty()) continue;
    // Each path is kept only where get_last_size gives a value, and this is how a file row without
    // any version drops out. For example, listed paths a, b, c with ids 5, none, 7 give known [5,
    // 7] and where [0, 2]; sizes [some, none] then keep only a.
    const auto sizes = repo.file_size->with([&](joxlib::db::FileSizeDB& size) { return size.get_last_size(known); });
    for (size_t k = 0; k < where.size() && k < sizes.size(); ++k) {
      if (sizes[k].has_value()) result[i].push_back(paths[where[k]]);
    }
  }
  return result;
}

std::vector<FileVersion> path_to_file_version(const std::vector<VersionRequest>& requests, RepoDB& repo) {
  std::vector<std::string> arcs;
  arcs.reserve(requests.size());
  for (const VersionRequest& r : requests) arcs.push_back(r.arc);
  const auto expanded = get_submit_files_under_path(arcs, repo);

  // The three groups, each in request order.
  std::vector<std::string> at_paths, hash_paths, latest_paths;
  std::vector<std::optional<int64_t>> at_changes;
  std::vector<int64_t> hash_versions;
  for (size_t i = 0; i < requests.size() && i < expanded.size(); ++i) {
    for (const std::string& path : expanded[i]) {
      // Each file below a request takes that request's marker. With '@' the change number goes on
      // as it stands, possibly none, to get_v_from_change. With '#' a missing number becomes 0.
      if (requests[i].marker == '@') {
        at_paths.push_back(path);
        at_changes.push_back(requests[i].number);
      } else if (requests[i].marker == '#') {
        hash_paths.push_back(path);
        hash_versions.push_back(requests[i].number.value_or(0));
      } else {
        latest_paths.push_back(path);
      }
    }
  }

  // The groups are appended in the fixed order '@', '#', then latest, so across groups the result
  // does not follow request order.
  std::vector<FileVersion> result;
  {
    // at_changes runs parallel to at_paths, so the filter on ids carries each change along through
    // the same index k.
    const auto ids = file_ids(repo, at_paths);
    std::vector<int64_t> known;
    std::vector<std::optional<int64_t>> changes;
    std::vector<size_t> where;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!ids[k]) continue;
      known.push_back(*ids[k]);
      changes.push_back(at_changes[k]);
      where.push_back(k);
    }
    std::vector<std::optional<int64_t>> versions;
    if (!known.empty()) {
      versions =
          repo.file_change->with([&](joxlib::db::FileChangeDB& fc) { return fc.get_v_from_change(known, changes); });
    }
    for (size_t k = 0; k < where.size(); ++k) {
      // A file whose version is none, or lies beyond the length of the answer, goes out with no
      // version rather than being dropped.
      result.push_back({at_paths[where[k]], k < versions.size() ? versions[k] : std::nullopt});
    }
  }
  // '#' versions are passed through without any table lookup, so a version number the file never
  // had still appears here.
  for (size_t k = 0; k < hash_paths.size(); ++k) result.push_back({hash_paths[k], hash_versions[k]});
  {
    const auto ids = file_ids(repo, latest_paths);
    std::vector<int64_t> known;
    std::vector<size_t> where;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!ids[k]) continue;
      known.push_back(*ids[k]);
      where.push_back(k);
    }
    std::vector<std::optional<int64_t>> versions;
    if (!known.empty()) {
      versions = repo.file_size->with([&](joxlib::db::FileSizeDB& size) { return size.get_last_version(known); });
    }
    for (size_t k = 0; k < where.size(); ++k) {
      result.push_back({latest_paths[where[k]], k < versions.size() ? versions[k] : std::nullopt});
    }
  }
  return result;
}

std::vector<std::vector<FileVersion>> change_to_file_version(const std::vector<int64_t>& changes, RepoDB& repo) {
  std::vector<std::vector<FileVersion>> result(changes.size());
  if (changes.empty()) return result;
  const auto rows =
      repo.file_change->with([&](joxlib::db::FileChangeDB& fc) { return fc.get_fc_by_change_list(changes); });
  // ids[i] holds the file ids of change i's rows in row order, so paths[i][k] below lines up with
  // rows[i][k].
  std::vector<std::vector<int64_t>> ids(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const auto& row : rows[i]) ids[i].push_back(row.f_id);
  }
  const auto paths =
      repo.file->with([&](joxlib::db::FileDB& files) { return files.query_path_by_file_id_list_vec(ids); });
  for (size_t i = 0; i < rows.size() && i < result.size(); ++i) {
    for (size_t k = 0; k < rows[i].size(); ++k) {
      // A row whose file id has no stored path is skipped, so change i's list can be shorter than
      // its rows.
      if (i < paths.size() && k < paths[i].size() && paths[i][k]) result[i].push_back({*paths[i][k], rows[i][k].v});
    }
  }
  return result;
}

std::vector<std::optional<std::vector<EditContent>>> path_is_edit(const std::vector<std::string>& arc_paths,
                                                                  int64_t host_id, RepoDB& repo) {
  std::vector<std::optional<std::vector<EditContent>>> result(arc_paths.size());
  if (arc_paths.empty()) return result;
  const auto ids = file_ids(repo, arc_paths);
  // A path without a file row (erased while the sync runs) is opened nowhere.
  std::vector<int64_t> known;
  std::vector<size_t> where;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    known.push_back(*ids[i]);
    where.push_back(i);
  }
  // When no path has an id, every entry stays none and the three lookups that follow are skipped.
  if (known.empty()) return result;
  // Each lookup keeps the shape of the one before it: per known file a list of pending changes,
  // then per list the owners' host ids, then per owner list the host records. Index k therefore
  // means known[k] throughout, and where[k] maps it back to the request.
  const auto pendings =
      repo.edit->with([&](joxlib::db::EditDB& edit) { return edit.query_pendinglist_by_file_id_list(known); });
  const auto owners =
      repo.change_host->with([&](joxlib::db::ChangeHostDB& ch) { return ch.query_by_pendinglist_opt_vec(pendings); });
  const auto records =
      repo.host->with([&](joxlib::db::HostDB& host) { return host.query_by_host_id_opt_list_opt_vec(owners); });

  for (size_t k = 0; k < where.size() && k < pendings.size(); ++k) {
    if (!pendings[k] || pendings[k]->empty()) continue;
    const std::vector<int64_t>& pending_list = *pendings[k];
    // A file with pending changes but no readable owner list fails the whole call, not just its
    // own path.
    if (k >= owners.size() || !owners[k]) {
      throw JoxError(fmt::format("db error -- pending host_id not in accordance, pendinglist:{}, host_id:None",
                                 debug_ids(pending_list)));
    }
    const auto& owner_list = *owners[k];
    if (k >= records.size() || !records[k]) {
      throw JoxError(
          fmt::format("db error -- host_id host_item not in accordance, host_id_list:{}, host_item_list:None",
                      joxlib::to_debug(owner_list)));
    }
    const auto& record_list = *records[k];
    std::vector<EditContent> contents;
    for (size_t p = 0; p < pending_list.size(); ++p) {
      EditContent c;
      c.pending = pending_list[p];
      const std::optional<int64_t> owner = p < owner_list.size() ? owner_list[p] : std::nullopt;
      // The caller's own pending changes only set own_host and leave the record fields empty.
      // Another host's record fills them, and a missing record leaves them empty as well.
      if (owner && *owner == host_id) {
        c.own_host = true;
      } else if (p < record_list.size() && record_list[p]) {
        c.user = record_list[p]->user;
        c.host = record_list[p]->host;
        c.workspace = record_list[p]->workspace;
      }
      contents.push_back(std::move(c));
    }
    result[where[k]] = std::move(contents);
  }
  return result;
}

std::vector<Candidate> drop_held_versions(std::vector<Candidate> candidates, int64_t host_id, RepoDB& repo) {
  if (candidates.empty()) return candidates;
  std::vector<std::string> paths;
  for (const Candidate& c : candidates) paths.push_back(c.arc);
  const auto ids = file_ids(repo, paths);
  const auto held =
      repo.local->with([&](joxlib::db::LocalDB& local) { return local.query_version_by_fid_opt_host(ids, host_id); });
  std::vector<Candidate> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::optional<int64_t> have = i < held.size() ? held[i] : std::nullopt;
    // The comparison is on optionals. Version none against held none drops the candidate. Version
    // 4 against held 3 keeps it, and so does version 4 against no held row, including a row beyond
    // the length of the answer.
    if (candidates[i].version != have) kept.push_back(std::move(candidates[i]));
  }
  return kept;
}

Plan build_plan(const std::vector<Candidate>& candidates, int64_t host_id, RepoDB& repo) {
  std::vector<std::string> paths;
  std::vector<std::optional<int64_t>> versions;
  for (const Candidate& c : candidates) {
    paths.push_back(c.arc);
    versions.push_back(c.version);
  }
  const auto ids = file_ids(repo, paths);
  // These three lookups each run parallel to the candidates; a candidate without an id goes in as
  // none.
  const auto times =
      repo.local->with([&](joxlib::db::LocalDB& local) { return local.query_mod_time_by_fid_opt_host(ids, host_id); });
  const auto hashes =
      repo.hash->with([&](joxlib::db::HashDB& hash) { return hash.get_hash_list_by_f_v_opt_list(ids, versions); });
  const auto sizes = repo.file_size->with(
      [&](joxlib::db::FileSizeDB& size) { return size.get_size_list_by_fid_v_opt(ids, versions); });

  // Deletions first, so that the client removes files before it writes new
  // ones (a file may give way to a directory of the same name).
  std::vector<size_t> order;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A record counts as a deletion when its hash entry is present but holds no hash. An entry
    // that is absent goes into the second pass. Both passes keep candidate order, so hashes [h,
    // empty, none, empty] give order [1, 3, 0, 2].
    if (i < hashes.size() && hashes[i] && !*hashes[i]) order.push_back(i);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!(i < hashes.size() && hashes[i] && !*hashes[i])) order.push_back(i);
  }

  Plan plan;
  plan.files.reserve(order.size());
  for (size_t i : order) {
    // Because the loop follows `order`, the missing texts come out in plan order, not candidate
    // order.
    if (i >= ids.size() || !ids[i]) {
      plan.missing.push_back(candidates[i].arc + " -- not exist");
      continue;
    }
    // A chosen version without a size row is one the file never had.
    if (candidates[i].version && !(i < sizes.size() && sizes[i])) {
      plan.missing.push_back(fmt::format("{}#{} -- not exist", candidates[i].arc, *candidates[i].version));
      continue;
    }
    SyncFile f;
    f.id = *ids[i];
    f.arc_file = candidates[i].arc;
    f.cli_file = candidates[i].local;
    f.version = candidates[i].version;
    f.mod_time = i < times.size() ? times[i] : std::nullopt;
    if (i < sizes.size()) f.size = sizes[i];
    if (i < hashes.size()) f.hash = hashes[i];
    plan.files.push_back(std::move(f));
  }
  return plan;
}

void recv_local_item_thread(joxlib::JoxStreamExt reader, Channel<PlanSlot>& plan, Channel<LocalItem>& entries,
                            int64_t host_id) {
  // A JoxError is held rather than rethrown at once so that the cleanup below runs in its normal
  // order first. Any other exception does its own cleanup and rethrows, and the clone ends as the
  // stack unwinds.
  std::optional<JoxError> failure;
  {
    joxlib::JoxStreamExt clone = std::move(reader);
    try {
      while (true) {
        std::optional<PlanSlot> slot = plan.recv();
        // The loop ends on either the plan channel's close (no value) or the end marker (a slot
        // with no record).
        if (!slot || !*slot) break;
        const SyncFile& f = **slot;
        if (f.has_content()) {
          // Exactly one message is awaited per record with content, and in plan order, so the
          // client's acknowledgements must arrive in the order the records were announced.
          const joxlib::JoxMsg ack = clone.recv_mf();
          const int64_t mod_time = joxlib::parse_i64(ack.detail);
          entries.send(LocalItem{f.id, f.version, host_id, mod_time});
        } else {
          // A record without content is answered at once with no version and no time, without
          // reading from the client.
          entries.send(LocalItem{f.id, std::nullopt, host_id, std::nullopt});
        }
      }
    } catch (const JoxError& e) {
      failure = e;
    } catch (...) {
      // The plan receiver is dropped before rethrowing so that the connection thread's later sends
      // fail rather than queue without end.
      plan.drop_receiver();
      entries.close();
      throw;
    }
    // Dropping the receiver also clears any records still queued, and after it every send of the
    // connection thread returns false.
    plan.drop_receiver();
  }  // the reading clone is closed here
  // entries is closed only after the clone's block has ended. Its consumer still gets every queued
  // entry before recv gives none.
  entries.close();
  // The held error is thrown only once both channels have been dealt with, so whoever waits on
  // them is never left blocked.
  if (failure) throw *failure;
}

}  // namespace func::sync
