// The steps of a submit (see submit.hpp).
#include "func/submit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "func/cvt.hpp"
#include "func/upload.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/file.hpp"
#include "joxlib/db/version.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/fault.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace func::submit {

namespace db = joxlib::db;
namespace log = joxlib::log;
using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::to_debug;

namespace {

constexpr const char* kDefaultDescription = "Default description.";

std::string shelved_refusal(int64_t pending) {
  return std::to_string(pending) + " contains shelved files, you should delete shelved files first";
}

bool has_shelved_files(db::RepoDB& repo, int64_t pending) {
  return repo.shelve->with([&](db::ShelveDB& t) { return t.query_pending_exists(pending); });
}

// Step 8: the named files, each through the first of its opened-file rows
// that belongs to one of the caller's pending changes.
std::vector<int64_t> select_named_files(joxlib::JoxStreamExt& stream, db::RepoDB& repo,
                                        const std::vector<std::string>& files, int64_t host_id) {
  std::vector<int64_t> selected;
  if (files.empty()) return selected;
  const auto file_ids = repo.file->with([&](db::FileDB& t) { return t.query(files); });
  const auto edit_rows = repo.edit->with([&](db::EditDB& t) { return t.query_item_by_file_id_opt_list(file_ids); });
  std::vector<std::optional<std::vector<int64_t>>> pendings;
  pendings.reserve(edit_rows.size());
  for (const auto& rows : edit_rows) {
    if (!rows) {
      pendings.emplace_back();
      continue;
    }
    std::vector<int64_t> list;
    for (const db::EditItem& row : *rows) list.push_back(row.pending);
    pendings.emplace_back(std::move(list));
  }
  const auto owners =
      repo.change_host->with([&](db::ChangeHostDB& t) { return t.query_by_pendinglist_opt_vec(pendings); });

  for (size_t i = 0; i < files.size(); ++i) {
    if (i >= file_ids.size() || !file_ids[i]) {
      stream.send_mf(MsgFlags::Warning, files[i] + " -- not exist, ignore");
      continue;
    }
    const std::optional<std::vector<db::EditItem>> rows = i < edit_rows.size() ? edit_rows[i] : std::nullopt;
    const auto hosts = i < owners.size() ? owners[i] : std::nullopt;
    std::optional<int64_t> chosen;
    if (hosts) {
      const std::vector<db::EditItem> none;
      const auto& list = rows ? *rows : none;
      for (size_t j = 0; j < list.size(); ++j) {
        const std::optional<int64_t> owner = j < hosts->size() ? (*hosts)[j] : std::nullopt;
        if (!owner) {
          log::error("db accord error -- edit_item edit_host_id not in accordance, edit_item:{}, edit_host_id:{}",
                     list[j].debug(), to_debug(owner));
          continue;
        }
        if (*owner == host_id) {
          chosen = list[j].id;
          break;
        }
      }
    } else {
      log::error(
          "db accord error -- edit_item_list edit_host_id_list not in accordance, edit_item_list:{}, "
          "edit_host_id_list:{}",
          to_debug(rows), to_debug(hosts));
    }
    if (chosen) {
      selected.push_back(*chosen);
    } else {
      stream.send_mf(MsgFlags::Error, files[i] + " -- currently not edited in pending, ignore");
    }
  }
  return selected;
}

// Step 9: every opened file of the caller's pending changes whose path begins
// with one of the directories.
std::vector<int64_t> select_below_dirs(db::RepoDB& repo, const std::vector<std::string>& dirs, int64_t host_id) {
  std::vector<int64_t> selected;
  if (dirs.empty()) return selected;
  const std::vector<int64_t> all = repo.change_status->with([](db::ChangeStatusDB& t) { return t.get_pendinglist(); });
  const auto owners = repo.change_host->with([&](db::ChangeHostDB& t) { return t.query_by_changelist(all); });
  std::vector<int64_t> mine;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::optional<int64_t> owner = i < owners.size() ? owners[i] : std::nullopt;
    if (!owner) {
      log::error("db accord error -- pending host_id not in accordance, pending:{}, host_id:{}", all[i],
                 to_debug(owner));
      continue;
    }
    if (*owner == host_id) mine.push_back(all[i]);
  }
  if (mine.empty()) return selected;

  const auto per_pending = repo.edit->with([&](db::EditDB& t) { return t.query_item_by_pending_list(mine); });
  std::vector<db::EditItem> rows;
  for (const auto& list : per_pending) {
    if (list) rows.insert(rows.end(), list->begin(), list->end());
  }
  std::vector<int64_t> file_ids;
  file_ids.reserve(rows.size());
  for (const db::EditItem& row : rows) file_ids.push_back(row.file_id);
  const auto paths = repo.file->with([&](db::FileDB& t) { return t.query_path_by_file_id_list(file_ids); });

  for (size_t i = 0; i < rows.size(); ++i) {
    const std::optional<std::string> path = i < paths.size() ? paths[i] : std::nullopt;
    if (!path) {
      log::error("db accord error -- file_id file not in accordance, file_id:{}, file:{}", rows[i].file_id,
                 to_debug(path));
      continue;
    }
    for (const std::string& dir : dirs) {
      if (path->starts_with(dir)) {
        selected.push_back(rows[i].id);
        break;
      }
    }
  }
  return selected;
}

}  // namespace

// --- choosing -------------------------------------------------------------------

std::vector<int64_t> choose_candidates(joxlib::JoxStreamExt& stream, db::RepoDB& repo,
                                       const joxlib::SubmitHeader& request, const func::access::Access& access) {
  const int64_t host_id = access.host_id().value();
  const joxlib::WorkspaceItem& workspace = access.workspace().value();

  // 5, 6. The given change's opened files.
  std::vector<int64_t> ids;
  if (request.pending != -1) {
    joxlib::func::change::check_pending(request.pending, host_id, repo);
    if (has_shelved_files(repo, request.pending)) throw JoxError(shelved_refusal(request.pending));
    ids = repo.edit->with([&](db::EditDB& t) { return t.query_id_list_by_pending(request.pending); });
  }

  // 7. The request's paths as arc paths, files and directories apart.
  std::vector<std::string> arcs;
  for (const std::string& entry : request.path_list) {
    auto resolved = func::cvt::get_arc_list_in_workspace(stream, entry, workspace);
    arcs.insert(arcs.end(), std::make_move_iterator(resolved.begin()), std::make_move_iterator(resolved.end()));
  }
  const auto split = joxlib::convertor::partition_arc_paths(arcs);

  // 8, 9, 10. Each edit id once, at its first occurrence.
  const auto named = select_named_files(stream, repo, split.files, host_id);
  const auto below = select_below_dirs(repo, split.dirs, host_id);
  ids.insert(ids.end(), named.begin(), named.end());
  ids.insert(ids.end(), below.begin(), below.end());
  std::vector<int64_t> unique;
  {
    std::set<int64_t> seen;
    for (const int64_t id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  if (unique.empty()) return unique;

  // 11. Their files and paths; mismatches leave the candidate out.
  const auto file_ids = repo.edit->with([&](db::EditDB& t) { return t.query_file_id_list_by_id_list(unique); });
  const auto paths = repo.file->with([&](db::FileDB& t) { return t.query_file_by_file_id_opt_list(file_ids); });

  // 12. Only files the workspace maps and the filter passes.
  const auto items = joxlib::workspace::get_mapping_items(workspace);
  std::vector<int64_t> candidates;
  for (size_t i = 0; i < unique.size(); ++i) {
    const std::optional<int64_t> file_id = i < file_ids.size() ? file_ids[i] : std::nullopt;
    if (!file_id) {
      log::error("db accord error -- edit_id file_id not in accordance, edit_id:{}, file_id:{}", unique[i],
                 to_debug(file_id));
      continue;
    }
    const std::optional<std::string> path = i < paths.size() ? paths[i] : std::nullopt;
    if (!path) {
      log::error("db accord error -- file_id file not in accordance, file_id:{}, file:{}", *file_id, to_debug(path));
      continue;
    }
    if (!joxlib::convertor::arc_to_local_by_workspace(*path, items).is_mapped()) continue;
    if (!access.passes(*path)) continue;
    candidates.push_back(unique[i]);
  }
  return candidates;
}

// --- validating -------------------------------------------------------------------

namespace {

// What validate reads about one opened file (step 13).
struct OpenedFile {
  int64_t edit_id = 0;
  std::optional<std::string> op;
  std::optional<int64_t> file_id;
  std::optional<int64_t> pending;
  std::optional<std::string> path;
  std::optional<int64_t> last_version;  // newest version, none without one
  std::optional<int64_t> last_size;     // its size; none without a version or after a delete
  std::optional<int64_t> local;         // the version the caller's host has
};

// Step 13: the candidates' rows, each table read under its own mutex.
std::vector<OpenedFile> read_opened_files(db::RepoDB& repo, const std::vector<int64_t>& candidates,
                                          int64_t host_id) {
  const auto ops = repo.edit_op->with([&](db::EditOpDB& t) { return t.query_by_id_list(candidates); });
  const auto rows = repo.edit->with([&](db::EditDB& t) { return t.query_item_by_edit_id_list(candidates); });
  std::vector<std::optional<int64_t>> file_ids;
  for (const auto& row : rows) file_ids.push_back(row ? std::optional<int64_t>(row->file_id) : std::nullopt);
  const auto paths = repo.file->with([&](db::FileDB& t) { return t.query_file_by_file_id_opt_list(file_ids); });
  const auto lasts = repo.file_size->with([&](db::FileSizeDB& t) { return t.get_last_item_by_fid_opt_list(file_ids); });
  const auto locals =
      repo.local->with([&](db::LocalDB& t) { return t.query_version_by_fid_opt_host(file_ids, host_id); });

  const auto at = [](const auto& list, size_t i) { return i < list.size() ? list[i] : std::nullopt; };
  std::vector<OpenedFile> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    OpenedFile f;
    f.edit_id = candidates[i];
    f.op = at(ops, i);
    f.file_id = at(file_ids, i);
    const std::optional<db::EditItem> row = at(rows, i);
    if (row) f.pending = row->pending;
    f.path = at(paths, i);
    if (const std::optional<db::FileSizeItem> last = at(lasts, i)) {
      f.last_version = last->v;
      f.last_size = last->size;
    }
    f.local = at(locals, i);
    out.push_back(std::move(f));
  }
  return out;
}

// The first mismatch between the tables that leaves the file out, as the
// text of its "db accord error -- " log line; none when the rows agree.
std::optional<std::string> accord_error(const OpenedFile& f) {
  if (!f.op) return fmt::format("edit_id edit_op not in accordance, edit_id:{}, edit_op:{}", f.edit_id, to_debug(f.op));
  if (!f.file_id) {
    return fmt::format("edit_id file_id not in accordance, edit_id:{}, file_id:{}", f.edit_id, to_debug(f.file_id));
  }
  if (!f.pending) {
    return fmt::format("edit_id pending not in accordance, edit_id:{}, pending:{}", f.edit_id, to_debug(f.pending));
  }
  if (!f.path) return fmt::format("edit_id file not in accordance, edit_id:{}, file:{}", f.edit_id, to_debug(f.path));
  if (*f.op != "add" && !f.last_version) {
    return fmt::format("edit_id file count not in accordance, edit_id:{}, count:{}, op:{}", f.edit_id,
                       to_debug(f.last_version), joxlib::debug_quote(*f.op));
  }
  return std::nullopt;
}

// The kinds of rejection, in the order in which they fail a submit.
enum Rejection { kPermission, kVersionStatus, kLocalStatus, kRejections };
constexpr const char* kFailure[kRejections] = {"permission error", "version status error", "local status error"};

// Step 14, the decision table of one file whose rows agree: accepted (none),
// or the kind of its rejection and its text. REQUIRES: accord_error(f) is none.
struct Verdict {
  std::optional<Rejection> rejection;
  std::string text;
};

Verdict judge(const OpenedFile& f, const func::access::Access& access, bool ignore_version) {
  const std::string& op = *f.op;
  const std::string& path = *f.path;
  if (!access.allows(op, path)) return {kPermission, path + " -- no " + op + " permission"};
  if (op == "add") {
    if (f.last_size) return {kVersionStatus, path + " -- last version is not deleted"};
    if (ignore_version || !f.local) return {};
  } else {
    if (!f.last_size) return {kVersionStatus, path + " -- last version is deleted"};
    if (ignore_version || op == "delete" || (f.local && f.local == f.last_version)) return {};
  }
  return {kLocalStatus, path + " -- local version is not lastest"};
}

}  // namespace

std::vector<Accepted> validate(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const std::vector<int64_t>& candidates,
                               const func::access::Access& access, bool ignore_version) {
  std::vector<Accepted> accepted;
  std::vector<std::string> rejected[kRejections];
  if (!candidates.empty()) {
    for (const OpenedFile& f : read_opened_files(repo, candidates, access.host_id().value())) {
      if (const auto error = accord_error(f)) {
        log::error("db accord error -- {}", *error);
        continue;
      }
      if (*f.op != "add" && *f.op != "edit" && *f.op != "delete") {
        // Refused for permission like any file, otherwise only logged.
        if (!access.allows(*f.op, *f.path)) {
          rejected[kPermission].push_back(*f.path + " -- no " + *f.op + " permission");
        } else {
          log::error("unknown op {}", *f.op);
        }
        continue;
      }
      const Verdict verdict = judge(f, access, ignore_version);
      if (verdict.rejection) {
        rejected[*verdict.rejection].push_back(verdict.text);
        continue;
      }
      accepted.push_back(
          Accepted{f.edit_id, *f.op, *f.file_id, *f.pending, *f.path, f.last_version, f.last_size, f.local});
    }
  }
  // 15. The first kind of rejection that occurred fails the submit.
  for (int kind = 0; kind < kRejections; ++kind) {
    if (rejected[kind].empty()) continue;
    stream.send_mf(MsgFlags::Error, joxlib::to_json(rejected[kind]));
    throw JoxError(kFailure[kind]);
  }
  // 16.
  if (accepted.empty()) throw JoxError("no path to submit");
  return accepted;
}

// --- locking ----------------------------------------------------------------------

LockRows lock_files(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const std::vector<Accepted>& files) {
  std::vector<int64_t> file_ids;
  std::vector<std::string> paths;
  for (const Accepted& f : files) {
    file_ids.push_back(f.file_id);
    paths.push_back(f.path);
  }
  // The test and the write under one hold of the mutex; the reply goes out
  // after it is released, so a slow client delays no other user of locks.
  std::vector<std::string> locked_by_others;
  LockRows written;
  repo.lock->with([&](db::LockDB& t) {
    const auto holders = t.holders(file_ids);
    std::set<int64_t> locked_now;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::optional<int64_t> holder = holders[i];
      if (holder && *holder != files[i].edit_id) {
        locked_by_others.push_back(files[i].path + " -- locked by others");
      } else if (!holder && locked_now.insert(files[i].file_id).second) {
        // A file already locked through its own opened file keeps its row.
        written.emplace_back(files[i].edit_id, files[i].file_id);
      }
    }
    if (!locked_by_others.empty() || written.empty()) {
      written.clear();
      return;
    }
    std::vector<int64_t> e_ids, f_ids;
    for (const auto& [e_id, f_id] : written) {
      e_ids.push_back(e_id);
      f_ids.push_back(f_id);
    }
    // These rows live only while the submit runs: the commit deletes them, a
    // failure removes them, so they need no sync of their own.
    db::UnsyncedCommits unsynced(t.conn());
    t.add(e_ids, f_ids);
  });
  if (!locked_by_others.empty()) {
    stream.send_mf(MsgFlags::Error, joxlib::to_json(locked_by_others));
    throw JoxError("lock error");
  }
  try {
    stream.send_mf(MsgFlags::Info, joxlib::to_json(paths));
  } catch (const JoxError&) {
    unlock_files(repo, written);
    throw;
  }
  return written;
}

void unlock_files(db::RepoDB& repo, const LockRows& rows) noexcept {
  if (rows.empty()) return;
  try {
    repo.lock->with([&](db::LockDB& t) { t.remove_pairs(rows); });
  } catch (const std::exception& e) {
    log::error("failed to remove the locks of a failed submit, err:{}", e.what());
  }
}

// --- commit -------------------------------------------------------------------------

namespace {

// One file of the change with what the commit writes for it. A file the
// caller had opened more than once (an older build let racing opens do that)
// gets one version, and every one of its opened files is removed.
struct Version {
  const Accepted* file;
  std::vector<int64_t> edit_ids;
  int64_t v = 0;
  std::optional<std::string> hash;
  std::optional<int64_t> size;
  std::optional<int64_t> modified;
  std::string marker;
};

std::vector<Version> one_version_per_file(const std::vector<Accepted>& files) {
  std::vector<Version> versions;
  for (const Accepted& f : files) {
    auto same = std::find_if(versions.begin(), versions.end(),
                             [&](const Version& v) { return v.file->file_id == f.file_id; });
    if (same != versions.end()) {
      same->edit_ids.push_back(f.edit_id);
      continue;
    }
    versions.push_back(Version{&f, {f.edit_id}, f.last_version.value_or(0) + 1, {}, {}, {}, {}});
  }
  return versions;
}

// The contents of the added and edited files, received into the store, and
// their hashes, sizes and times put back onto the versions in order.
void receive_contents(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const joxs::JoxConfig& config,
                      std::vector<Version>& versions, const SubmitContext& context) {
  std::vector<int64_t> upload_ids;
  std::vector<std::string> upload_paths;
  for (const Version& ver : versions) {
    if (ver.file->op == "add" || ver.file->op == "edit") {
      upload_ids.push_back(ver.file->edit_id);
      upload_paths.push_back(ver.file->path);
    }
  }
  const func::upload::Transferred received = func::upload::transfer_editing_list(
      stream, config.hash_data_root, context.host_id, upload_ids, upload_paths, repo);

  size_t next = 0;
  for (Version& ver : versions) {
    if (ver.file->op == "delete") continue;
    const bool has_hash = next < received.hashes.size();
    const bool has_time = next < received.modified.size();
    if (!has_time) throw JoxError(ver.file->path + (has_hash ? " -- failed to get modified time" : " -- failed to get hash"));
    if (!has_hash) throw JoxError(ver.file->path + " -- failed to get hash");
    ver.hash = received.hashes[next];
    ver.modified = received.modified[next];
    ver.size = static_cast<int64_t>(joxlib::get_len_from_hash(*ver.hash));
    ++next;
  }
}

void find_markers(std::vector<Version>& versions, const std::string& arc_root) {
  for (Version& ver : versions) {
    const auto marker = joxlib::convertor::arcfile_to_version(ver.file->path, arc_root);
    if (!marker) throw JoxError("failed to convert arc to version. file: " + ver.file->path);
    ver.marker = *marker;
  }
}

// Every table the commit reads or writes, held together from the re-read of
// the last versions to the end of the apply.
struct Tables {
  db::ChangeDescDB& change_desc;
  db::ChangeHostDB& change_host;
  db::ChangeStatusDB& change_status;
  db::ChangeTimeDB& change_time;
  db::CounterDB& counter;
  db::EditDB& edit;
  db::EditOpDB& edit_op;
  db::FileChangeDB& file_change;
  db::FileOpDB& file_op;
  db::FileSizeDB& file_size;
  db::HashDB& hash;
  db::LocalDB& local;
  db::LockDB& lock;
  db::PendingWritingDB& pending_writing;
};

// The paths whose newest version is no longer the one validated: another
// submit of the same file committed in between.
std::vector<std::string> stale_files(Tables& t, const std::vector<Version>& versions) {
  std::vector<int64_t> file_ids;
  for (const Version& ver : versions) file_ids.push_back(ver.file->file_id);
  const std::vector<std::optional<int64_t>> lasts = t.file_size.last_versions(file_ids);
  std::vector<std::string> stale;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (lasts[i] != versions[i].file->last_version) stale.push_back(versions[i].file->path + " -- local version is not lastest");
  }
  return stale;
}

void check_still_opened(Tables& t, const std::vector<Version>& versions) {
  std::vector<int64_t> ids;
  std::vector<const Version*> owners;
  for (const Version& ver : versions) {
    for (const int64_t id : ver.edit_ids) {
      ids.push_back(id);
      owners.push_back(&ver);
    }
  }
  const auto rows = t.edit.query_item_by_edit_id_list(ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!rows[i]) throw JoxError(owners[i]->file->path + " -- no longer opened, submit again");
  }
}

// The number the submitted change gets, and what becomes of its files'
// pending changes.
struct Numbering {
  int64_t change = 0;
  bool retained = false;          // the one pending change keeps its number
  std::string desc;               // the submitted change's description
  std::vector<int64_t> pendings;  // the files' pending changes, first appearance order
};

Numbering number_change(db::RepoDB& repo, Tables& t, const std::vector<Version>& versions,
                        const SubmitContext& context) {
  Numbering out;
  for (const Version& ver : versions) {
    if (std::find(out.pendings.begin(), out.pendings.end(), ver.file->pending) == out.pendings.end()) {
      out.pendings.push_back(ver.file->pending);
    }
  }
  if (out.pendings.size() != 1) {
    out.change = t.counter.get();
    out.desc = context.desc.empty() ? kDefaultDescription : context.desc;
    log::trace("current_pending list len>1, create new pending " + std::to_string(out.change));
    return out;
  }
  const int64_t cur = out.pendings.front();
  const bool shelved = has_shelved_files(repo, cur);
  // Submitted changes are numbered in the order of their submission: the
  // pending change keeps its number only while no later number exists.
  out.retained = t.counter.current() == cur + 1 && (!shelved || context.path_list_empty || context.pending_given);
  if (out.retained) {
    if (shelved) throw JoxError(shelved_refusal(cur));
    log::trace("current_pending+1 == current_available pending " + std::to_string(cur));
    out.change = cur;
    out.desc = context.desc;
    return out;
  }
  out.desc = context.desc;
  if (out.desc.empty()) {
    try {
      out.desc = t.change_desc.query_desc(cur);
    } catch (const JoxError&) {
      out.desc = kDefaultDescription;
    }
  }
  out.change = t.counter.get();
  log::trace("current_pending+1 != current_available, create new pending " + std::to_string(out.change));
  return out;
}

void record_change_rows(db::CommitRecord& rec, Tables& t, int64_t change, const std::string& desc, int64_t host_id,
                        int64_t status, int64_t time) {
  joxlib::func::change::record_change_rows(rec, t.change_desc, t.change_host, t.change_status, t.change_time, change,
                                           desc, host_id, status, time);
}

void record_change_deletion(db::CommitRecord& rec, Tables& t, int64_t change) {
  joxlib::func::change::record_change_deletion(rec, t.change_desc, t.change_host, t.change_status, t.change_time,
                                               change);
}

// The versions, the caller's have-list and the release of the opened files.
void record_versions(db::CommitRecord& rec, Tables& t, const std::vector<Version>& versions, int64_t change,
                     int64_t host_id) {
  for (const Version& ver : versions) {
    const int64_t f_id = ver.file->file_id;
    rec.add(t.hash, "insert into hash values (?1, ?2, ?3)", {f_id, ver.v, db::opt_value(ver.hash)});
    rec.add(t.file_change, "insert into change values (?1, ?2, ?3)", {f_id, ver.v, change});
    rec.add(t.file_op, "insert into file_op values (?1, ?2, ?3)", {f_id, ver.v, ver.file->op});
    rec.add(t.file_size, "insert into size values (?1, ?2, ?3)", {f_id, ver.v, db::opt_value(ver.size)});
    // The caller's have-list: the new version for contents it sent, no row
    // for a file it deleted.
    if (ver.file->op == "delete") {
      rec.add(t.local, "delete from local where f_id=(?1) and host_id=(?2)", {f_id, host_id});
    } else {
      rec.add(t.local, "update local set v=(?2), mod_time=(?4) where f_id=(?1) and host_id=(?3)",
              {f_id, ver.v, host_id, db::opt_value(ver.modified)});
      rec.add(t.local,
              "insert into local select ?1, ?2, ?3, ?4 "
              "where not exists (select 1 from local where f_id=(?1) and host_id=(?3))",
              {f_id, ver.v, host_id, db::opt_value(ver.modified)});
    }
    for (const int64_t edit_id : ver.edit_ids) {
      rec.add(t.edit, "delete from edit where id=(?1)", {edit_id});
      rec.add(t.edit_op, "delete from edit_op where e_id=(?1)", {edit_id});
      rec.add(t.lock, "delete from lock where e_id=(?1)", {edit_id});
    }
  }
}

// The submitted change itself, and the pending changes its files came from.
void record_changes(db::CommitRecord& rec, db::RepoDB& repo, Tables& t, const std::vector<Version>& versions,
                    const Numbering& number, const SubmitContext& context) {
  if (number.retained) {
    rec.add(t.change_desc, "update cd set desc=(?2) where change=(?1)", {number.change, number.desc});
    rec.add(t.change_status, "update cs set status=1 where change=(?1)", {number.change});
    rec.add(t.change_time, "update ct set time=(?2) where change=(?1)", {number.change, context.submit_time});
  } else {
    record_change_rows(rec, t, number.change, number.desc, context.host_id, 1, context.submit_time);
  }

  std::set<int64_t> submitted;
  for (const Version& ver : versions) submitted.insert(ver.edit_ids.begin(), ver.edit_ids.end());
  const std::vector<bool> shelved =
      repo.shelve->with([&](db::ShelveDB& s) { return s.query_pending_list_exists(number.pendings); });
  for (size_t i = 0; i < number.pendings.size(); ++i) {
    const int64_t p = number.pendings[i];
    std::vector<int64_t> remaining;
    try {
      for (const int64_t id : t.edit.query_id_list_by_pending(p)) {
        if (!submitted.count(id)) remaining.push_back(id);
      }
    } catch (const JoxError&) {
      throw JoxError("failed to query item in pending " + std::to_string(p));
    }
    if (number.retained) {
      if (remaining.empty()) continue;
      // The retained number is now the submitted change; what the caller
      // left in it moves to a fresh pending change with its description.
      const int64_t moved_to = t.counter.get();
      record_change_rows(rec, t, moved_to, number.desc.empty() ? kDefaultDescription : number.desc, context.host_id,
                         0, joxlib::get_utc_time());
      for (const int64_t id : remaining) rec.add(t.edit, "update edit set pending=(?2) where id=(?1)", {id, moved_to});
      log::trace("left items in pending " + std::to_string(p) + " move to new pending " + std::to_string(moved_to));
    } else if (remaining.empty() && !(i < shelved.size() && shelved[i])) {
      record_change_deletion(rec, t, p);
      log::trace("no items in pending " + std::to_string(p) + ", delete");
    }
  }
  rec.add(t.pending_writing, "insert into pending_writing values (?1)", {number.change});
}

// The outcome of the commit step: the change's number, or the files found
// stale under the version tables' mutexes (nothing written then).
struct Committed {
  int64_t change = 0;
  std::vector<std::string> stale;
};

// Re-reads, numbers, writes the commit record and applies it, under one hold
// of every table it touches: no other submit can add a version in between,
// and no request sees the change half applied.
Committed commit_change(db::RepoDB& repo, const std::vector<Version>& versions, const SubmitContext& context) {
  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time,
                                *repo.counter, *repo.edit, *repo.edit_op, *repo.file_change, *repo.file_op,
                                *repo.file_size, *repo.hash, *repo.local, *repo.lock, *repo.pending_writing);
  return held.with([&](auto&... tables) {
    Tables t{tables...};
    Committed out;
    check_still_opened(t, versions);
    out.stale = stale_files(t, versions);
    if (!out.stale.empty()) return out;
    const Numbering number = number_change(repo, t, versions, context);
    db::CommitRecord rec;
    record_versions(rec, t, versions, number.change, context.host_id);
    record_changes(rec, repo, t, versions, number, context);
    repo.commit_log->write(rec);
    out.change = number.change;
    return out;
  });
}

// The version markers, then the end of the change's writing. The change is
// committed: a marker that cannot be made is logged, never a failure. The
// `pending_writing` row goes only once the markers' entries are durable: it
// is what lets the start-up repair make a marker a power cut took away.
void make_markers(db::RepoDB& repo, const std::vector<Version>& versions, int64_t change, const std::string& arc_root) {
  std::vector<std::filesystem::path> made;
  for (const Version& ver : versions) {
    try {
      const db::VersionMarker marker(ver.marker, arc_root);
      made.emplace_back(marker.path());
    } catch (const JoxError& e) {
      log::error("failed to create version marker {} of {}, err:{}", ver.marker, ver.file->path, e.detail);
    }
  }
  joxlib::fault::point("submit-markers-made");
  try {
    joxlib::FreshEntries::of_process().settle(made, arc_root);
  } catch (const JoxError& e) {
    // The row stays: the next start makes the markers again.
    log::error("failed to sync the version markers of change {}, err:{}", change, e.detail);
    return;
  }
  try {
    repo.pending_writing->with([&](db::PendingWritingDB& t) {
      // A row that comes back after a power loss only makes the repair
      // look at markers that exist: no sync needed.
      db::UnsyncedCommits unsynced(t.conn());
      t.delete_(change);
    });
  } catch (const JoxError& e) {
    log::error("failed to end the writing of change {}, err:{}", change, e.detail);
  }
}

}  // namespace

joxlib::submit::InfoHeader receive_commit_and_mark(joxlib::JoxStreamExt& stream, db::RepoDB& repo,
                                                   const joxs::JoxConfig& config, const std::vector<Accepted>& files,
                                                   const SubmitContext& context) {
  std::vector<Version> versions = one_version_per_file(files);
  receive_contents(stream, repo, config, versions, context);
  find_markers(versions, config.arc_root);
  joxlib::fault::point("submit-received");

  const Committed committed = commit_change(repo, versions, context);
  if (!committed.stale.empty()) {
    stream.send_mf(MsgFlags::Error, joxlib::to_json(committed.stale));
    throw JoxError("local status error");
  }
  make_markers(repo, versions, committed.change, config.arc_root);

  std::vector<std::string> replies;
  for (const Version& ver : versions) replies.push_back(ver.file->path + " -- " + ver.file->op);
  return joxlib::submit::InfoHeader{committed.change, "submit", std::move(replies)};
}

}  // namespace func::submit
