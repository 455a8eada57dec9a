// The steps of a submit (see submit.hpp).
#include "func/submit.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "func/cvt.hpp"
#include "func/upload.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/multi_tx.hpp"
#include "joxlib/db/version.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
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

std::vector<Accepted> validate(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const std::vector<int64_t>& candidates,
                               const func::access::Access& access, bool ignore_version) {
  const int64_t host_id = access.host_id().value();
  std::vector<Accepted> accepted;
  std::vector<std::string> permission, version_status, local_status;

  if (!candidates.empty()) {
    // 13. Each read under its own table's mutex.
    const auto ops = repo.edit_op->with([&](db::EditOpDB& t) { return t.query_by_id_list(candidates); });
    const auto rows = repo.edit->with([&](db::EditDB& t) { return t.query_item_by_edit_id_list(candidates); });
    std::vector<std::optional<int64_t>> file_ids;
    for (const auto& row : rows) file_ids.push_back(row ? std::optional<int64_t>(row->file_id) : std::nullopt);
    const auto paths = repo.file->with([&](db::FileDB& t) { return t.query_file_by_file_id_opt_list(file_ids); });
    const auto lasts =
        repo.file_size->with([&](db::FileSizeDB& t) { return t.get_last_item_by_fid_opt_list(file_ids); });
    const auto locals =
        repo.local->with([&](db::LocalDB& t) { return t.query_version_by_fid_opt_host(file_ids, host_id); });

    // 14. The first row of the decision table that matches.
    for (size_t i = 0; i < candidates.size(); ++i) {
      const int64_t edit_id = candidates[i];
      const std::optional<std::string> op = i < ops.size() ? ops[i] : std::nullopt;
      const std::optional<db::EditItem> row = i < rows.size() ? rows[i] : std::nullopt;
      const std::optional<int64_t> file_id = i < file_ids.size() ? file_ids[i] : std::nullopt;
      const std::optional<int64_t> pending = row ? std::optional<int64_t>(row->pending) : std::nullopt;
      const std::optional<std::string> path = i < paths.size() ? paths[i] : std::nullopt;
      const std::optional<db::FileSizeItem> last = i < lasts.size() ? lasts[i] : std::nullopt;
      const std::optional<int64_t> last_version = last ? std::optional<int64_t>(last->v) : std::nullopt;
      const std::optional<int64_t> last_size = last ? last->size : std::nullopt;
      const std::optional<int64_t> local = i < locals.size() ? locals[i] : std::nullopt;

      if (!op) {
        log::error("db accord error -- edit_id edit_op not in accordance, edit_id:{}, edit_op:{}", edit_id,
                   to_debug(op));
        continue;
      }
      if (!file_id) {
        log::error("db accord error -- edit_id file_id not in accordance, edit_id:{}, file_id:{}", edit_id,
                   to_debug(file_id));
        continue;
      }
      if (!pending) {
        log::error("db accord error -- edit_id pending not in accordance, edit_id:{}, pending:{}", edit_id,
                   to_debug(pending));
        continue;
      }
      if (!path) {
        log::error("db accord error -- edit_id file not in accordance, edit_id:{}, file:{}", edit_id, to_debug(path));
        continue;
      }
      if (*op != "add" && !last_version) {
        log::error("db accord error -- edit_id file count not in accordance, edit_id:{}, count:{}, op:{}", edit_id,
                   to_debug(last_version), joxlib::debug_quote(*op));
        continue;
      }
      if (!access.allows(*op, *path)) {
        permission.push_back(*path + " -- no " + *op + " permission");
        continue;
      }
      bool ok = false;
      if (*op == "add") {
        if (last_size) {
          version_status.push_back(*path + " -- last version is not deleted");
        } else if (ignore_version || !local) {
          ok = true;
        } else {
          local_status.push_back(*path + " -- local version is not lastest");
        }
      } else if (*op == "edit" || *op == "delete") {
        if (!last_size) {
          version_status.push_back(*path + " -- last version is deleted");
        } else if (ignore_version || *op == "delete" || (local && local == last_version)) {
          ok = true;
        } else {
          local_status.push_back(*path + " -- local version is not lastest");
        }
      } else {
        log::error("unknown op {}", *op);
      }
      if (ok) accepted.push_back(Accepted{edit_id, *op, *file_id, *pending, *path, last_version, last_size, local});
    }
  }

  // 15. The first kind of rejection that occurred fails the submit.
  const std::pair<const std::vector<std::string>*, const char*> kinds[] = {
      {&permission, "permission error"},
      {&version_status, "version status error"},
      {&local_status, "local status error"},
  };
  for (const auto& [list, failure] : kinds) {
    if (list->empty()) continue;
    stream.send_mf(MsgFlags::Error, joxlib::to_json(*list));
    throw JoxError(failure);
  }
  // 16.
  if (accepted.empty()) throw JoxError("no path to submit");
  return accepted;
}

// --- locking ----------------------------------------------------------------------

void lock_files(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const std::vector<Accepted>& files) {
  std::vector<int64_t> edit_ids, file_ids;
  std::vector<std::string> paths;
  for (const Accepted& f : files) {
    edit_ids.push_back(f.edit_id);
    file_ids.push_back(f.file_id);
    paths.push_back(f.path);
  }
  // The test and the write under one hold of the mutex; the reply goes out
  // after it is released, so a slow client delays no other user of locks.
  std::vector<std::string> locked_by_others;
  repo.lock->with([&](db::LockDB& t) {
    const auto holders = t.query(file_ids);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::optional<int64_t> holder = i < holders.size() ? holders[i] : std::nullopt;
      if (holder && *holder != files[i].edit_id) locked_by_others.push_back(files[i].path + " -- locked by others");
    }
    if (locked_by_others.empty()) t.add(edit_ids, file_ids);
  });
  if (!locked_by_others.empty()) {
    stream.send_mf(MsgFlags::Error, joxlib::to_json(locked_by_others));
    throw JoxError("lock error");
  }
  stream.send_mf(MsgFlags::Info, joxlib::to_json(paths));
}

// --- commit -------------------------------------------------------------------------

namespace {

// The number the submitted change gets, and what became of its files'
// pending changes.
struct ChangeNumber {
  int64_t change = 0;
  std::vector<int64_t> pendings;  // the files' pending changes, first appearance order
  bool retained = false;          // the one pending change keeps its number
};

ChangeNumber decide_change(db::RepoDB& repo, const std::vector<Accepted>& files, const SubmitContext& context) {
  ChangeNumber out;
  for (const Accepted& f : files) {
    if (std::find(out.pendings.begin(), out.pendings.end(), f.pending) == out.pendings.end()) {
      out.pendings.push_back(f.pending);
    }
  }
  if (out.pendings.size() != 1) {
    out.change = joxlib::func::change::create_pending(context.desc, context.host_id, repo);
    log::trace("current_pending list len>1, create new pending " + std::to_string(out.change));
    return out;
  }

  const int64_t cur = out.pendings.front();
  const int64_t current = repo.counter->with([](db::CounterDB& c) { return c.current(); });
  const bool shelved = has_shelved_files(repo, cur);
  // Submitted changes are numbered in the order of their submission: the
  // pending change keeps its number only while no later number exists.
  out.retained = current == cur + 1 && (!shelved || context.path_list_empty || context.pending_given);
  log::trace(std::string("debug -- current_pending + 1 != current_available || (is_submit_path && shelve_exists) -- ") +
             (out.retained ? "false" : "true"));
  if (out.retained) {
    if (has_shelved_files(repo, cur)) throw JoxError(shelved_refusal(cur));
    log::trace("current_pending+1 == current_available pending " + std::to_string(cur));
    repo.change_desc->with([&](db::ChangeDescDB& t) { return t.update(cur, context.desc); });
    out.change = cur;
    return out;
  }
  std::string description = context.desc;
  if (description.empty()) {
    try {
      description = repo.change_desc->with([&](db::ChangeDescDB& t) { return t.query_desc(cur); });
    } catch (const JoxError&) {
      description = kDefaultDescription;
    }
  }
  out.change = joxlib::func::change::create_pending(description, context.host_id, repo);
  log::trace("current_pending+1 != current_available, create new pending " + std::to_string(out.change));
  return out;
}

// One accepted file with what the commit writes for it.
struct Version {
  const Accepted* file;
  int64_t v;
  std::optional<std::string> hash;
  std::optional<int64_t> size;
  std::optional<int64_t> modified;
  std::string marker;
};

void run(db::Statement& st) { (void)st.exec(); }

// The edit ids still opened in a pending change, read inside the transaction.
std::vector<int64_t> remaining_in(db::Connection& conn, int64_t pending) {
  try {
    db::Statement st(conn, "select id from edit.edit where pending=(?1)");
    st.bind(1, pending);
    std::vector<int64_t> ids;
    while (st.executeStep()) ids.push_back(db::col_i64(st, 0));
    return ids;
  } catch (const JoxError&) {
    throw JoxError("failed to query item in pending " + std::to_string(pending));
  }
}

void delete_change_rows(db::Connection& conn, int64_t change) {
  for (const char* text : {"delete from change_status.cs where change=(?1)", "delete from change_desc.cd where change=(?1)",
                           "delete from change_host.ch where change=(?1)", "delete from change_time.ct where change=(?1)"}) {
    db::Statement st(conn, text);
    st.bind(1, change);
    run(st);
  }
}

}  // namespace

joxlib::submit::InfoHeader commit(joxlib::JoxStreamExt& stream, db::RepoDB& repo, const joxs::JoxConfig& config,
                                  const std::vector<Accepted>& files, const SubmitContext& context) {
  // 5. The contents of the added and edited files.
  std::vector<int64_t> upload_ids;
  std::vector<std::string> upload_paths;
  for (const Accepted& f : files) {
    if (f.op == "add" || f.op == "edit") {
      upload_ids.push_back(f.edit_id);
      upload_paths.push_back(f.path);
    }
  }
  const func::upload::Transferred received = func::upload::transfer_editing_list(
      stream, config.hash_data_root, context.host_id, upload_ids, upload_paths, repo);

  // 6. Hashes and times back onto the files, in order.
  std::vector<Version> versions;
  versions.reserve(files.size());
  size_t next = 0;
  for (const Accepted& f : files) {
    Version version{&f, f.last_version.value_or(0) + 1, std::nullopt, std::nullopt, std::nullopt, {}};
    if (f.op != "delete") {
      const bool has_hash = next < received.hashes.size();
      const bool has_time = next < received.modified.size();
      if (!has_time) throw JoxError(f.path + (has_hash ? " -- failed to get modified time" : " -- failed to get hash"));
      if (!has_hash) throw JoxError(f.path + " -- failed to get hash");
      version.hash = received.hashes[next];
      version.modified = received.modified[next];
      ++next;
    }
    versions.push_back(std::move(version));
  }

  // 7, 8, 9.
  const ChangeNumber number = decide_change(repo, files, context);
  const int64_t change = number.change;

  // 10 to 13. Sizes, reply texts and marker paths, before anything is written.
  std::vector<std::string> replies;
  for (Version& version : versions) {
    if (version.hash) version.size = static_cast<int64_t>(joxlib::get_len_from_hash(*version.hash));
    replies.push_back(version.file->path + " -- " + version.file->op);
    const auto marker = joxlib::convertor::arcfile_to_version(version.file->path, config.arc_root);
    if (!marker) throw JoxError("failed to convert arc to version. file: " + version.file->path);
    version.marker = *marker;
  }

  // 14 to 19. One transaction over every table the submit changes.
  {
    auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time,
                                  *repo.counter, *repo.edit, *repo.edit_op, *repo.file_change, *repo.file_op,
                                  *repo.file_size, *repo.hash, *repo.local, *repo.lock, *repo.pending_writing);
    held.with([&](db::ChangeDescDB& change_desc, db::ChangeHostDB& change_host, db::ChangeStatusDB& change_status,
                  db::ChangeTimeDB& change_time, db::CounterDB& counter, db::EditDB& edit, db::EditOpDB& edit_op,
                  db::FileChangeDB& file_change, db::FileOpDB& file_op, db::FileSizeDB& file_size, db::HashDB& hash,
                  db::LocalDB& local, db::LockDB& lock, db::PendingWritingDB& pending_writing) {
      if (has_shelved_files(repo, change)) throw JoxError(shelved_refusal(change));

      // SQLite attaches at most ten files to one connection, so the thirteen
      // files are written through two transactions, every statement of both
      // run before either commits: the change side (the change rows, the
      // opened files, their locks and the pending_writing row) commits
      // first, then the versions and the have-list. Should the process stop
      // between the two commits, the change is submitted without versions
      // and its files are no longer opened, but no version ever names a
      // change that is still pending.
      db::MultiTx versions_tx(repo.tx_main_path);
      db::Connection& conn = versions_tx.conn();
      file_change.attach(conn);
      file_op.attach(conn);
      file_size.attach(conn);
      hash.attach(conn);
      local.attach(conn);
      db::MultiTx changes_tx(repo.tx_main_path);
      db::Connection& cconn = changes_tx.conn();
      change_desc.attach(cconn);
      change_host.attach(cconn);
      change_status.attach(cconn);
      change_time.attach(cconn);
      edit.attach(cconn);
      edit_op.attach(cconn);
      lock.attach(cconn);
      pending_writing.attach(cconn);
      versions_tx.begin();
      changes_tx.begin();

      db::sql([&] {
        {
          db::Statement st(conn, "insert into hash.hash values (?1, ?2, ?3)");
          for (const Version& ver : versions) {
            st.bind(1, ver.file->file_id);
            st.bind(2, ver.v);
            st.bind(3, ver.hash);
            run(st);
          }
        }
        {
          db::Statement st(conn, "insert into file_change.change values (?1, ?2, ?3)");
          for (const Version& ver : versions) {
            st.bind(1, ver.file->file_id);
            st.bind(2, ver.v);
            st.bind(3, change);
            run(st);
          }
        }
        {
          db::Statement st(conn, "insert into file_op.file_op values (?1, ?2, ?3)");
          for (const Version& ver : versions) {
            st.bind(1, ver.file->file_id);
            st.bind(2, ver.v);
            st.bind(3, ver.file->op);
            run(st);
          }
        }
        {
          db::Statement st(conn, "insert into file_size.size values (?1, ?2, ?3)");
          for (const Version& ver : versions) {
            st.bind(1, ver.file->file_id);
            st.bind(2, ver.v);
            st.bind(3, ver.size);
            run(st);
          }
        }
        {
          // The caller's have-list: the new version for contents it sent,
          // no row for a file it deleted.
          db::Statement find(conn, "select v from local.local where f_id=(?1) and host_id=(?2)");
          db::Statement update(conn, "update local.local set v=(?2), mod_time=(?4) where f_id=(?1) and host_id=(?3)");
          db::Statement insert(conn, "insert into local.local values (?1, ?2, ?3, ?4)");
          db::Statement remove(conn, "delete from local.local where f_id=(?1) and host_id=(?2)");
          for (const Version& ver : versions) {
            if (ver.file->op == "delete") continue;
            find.reset();
            find.bind(1, ver.file->file_id);
            find.bind(2, context.host_id);
            const bool exists = find.executeStep();
            find.reset();
            db::Statement& write = exists ? update : insert;
            write.bind_all(ver.file->file_id, ver.v, context.host_id, ver.modified);
            run(write);
          }
          for (const Version& ver : versions) {
            if (ver.file->op != "delete") continue;
            remove.bind(1, ver.file->file_id);
            remove.bind(2, context.host_id);
            run(remove);
          }
        }
      });
      db::sql([&] {
        {
          // Each file must still be opened: a second submit of the same
          // opened files that ran alongside this one and committed first
          // would otherwise give a file the same version twice.
          db::Statement st(cconn, "delete from edit.edit where id=(?1)");
          for (const Accepted& f : files) {
            st.bind(1, f.edit_id);
            if (st.exec() != 1) throw JoxError(f.path + " -- no longer opened, submit again");
          }
        }
        for (const char* text : {"delete from edit_op.edit_op where e_id=(?1)", "delete from lock.lock where e_id=(?1)"}) {
          db::Statement st(cconn, text);
          for (const Accepted& f : files) {
            st.bind(1, f.edit_id);
            run(st);
          }
        }
        {
          db::Statement st(cconn, "update change_status.cs set status=1 where change=(?1)");
          st.bind(1, change);
          run(st);
        }
        {
          db::Statement st(cconn, "update change_time.ct set time=(?2) where change=(?1)");
          st.bind(1, change);
          st.bind(2, context.submit_time);
          run(st);
        }
      });

      // 17. The pending changes the files came from.
      if (number.pendings.size() == 1) {
        const int64_t cur = number.pendings.front();
        const std::vector<int64_t> remaining = remaining_in(cconn, cur);
        if (!number.retained) {
          const bool shelved = has_shelved_files(repo, cur);
          const bool drop = remaining.empty() && !shelved;
          log::trace(std::string("debug -- items.len() == 0 && !shelve_exists -- ") + (drop ? "true" : "false"));
          if (drop) {
            db::sql([&] { delete_change_rows(cconn, cur); });
            log::trace("no items in pending " + std::to_string(cur) + ", delete");
          }
        } else if (!remaining.empty()) {
          // The retained number is now the submitted change; what the caller
          // left in it moves to a fresh pending change with its description.
          db::sql([&] {
            db::Statement read(cconn, "select desc from change_desc.cd where change=(?1)");
            read.bind(1, cur);
            db::first_row(read);
            std::string description = db::col_text(read, 0);
            read.reset();
            if (description.empty()) description = kDefaultDescription;
            const int64_t moved_to = counter.get();
            const int64_t now = joxlib::get_utc_time();
            db::Statement cs(cconn, "insert into change_status.cs values (?1, ?2)");
            cs.bind(1, moved_to);
            cs.bind(2, int64_t{0});
            run(cs);
            db::Statement cd(cconn, "insert into change_desc.cd values (?1, ?2)");
            cd.bind(1, moved_to);
            cd.bind(2, description);
            run(cd);
            db::Statement ch(cconn, "insert into change_host.ch values (?1, ?2)");
            ch.bind(1, moved_to);
            ch.bind(2, context.host_id);
            run(ch);
            db::Statement ct(cconn, "insert into change_time.ct values (?1, ?2)");
            ct.bind(1, moved_to);
            ct.bind(2, now);
            run(ct);
            db::Statement move(cconn, "update edit.edit set pending=(?2) where id=(?1)");
            for (const int64_t id : remaining) {
              move.bind(1, id);
              move.bind(2, moved_to);
              run(move);
            }
            log::trace("left items in pending " + std::to_string(cur) + " move to new pending " +
                       std::to_string(moved_to));
          });
        }
      } else {
        const std::vector<bool> shelved =
            repo.shelve->with([&](db::ShelveDB& t) { return t.query_pending_list_exists(number.pendings); });
        for (size_t i = 0; i < number.pendings.size(); ++i) {
          const int64_t p = number.pendings[i];
          const std::vector<int64_t> remaining = remaining_in(cconn, p);
          if (remaining.empty() && !(i < shelved.size() && shelved[i])) {
            db::sql([&] { delete_change_rows(cconn, p); });
            log::trace("no items in pending " + std::to_string(p) + ", delete");
          }
        }
      }

      db::sql([&] {
        db::Statement st(cconn, "insert into pending_writing.pending_writing values (?1)");
        st.bind(1, change);
        run(st);
      });
      changes_tx.commit();
      versions_tx.commit();
    });
  }

  // 20. The version markers, then the end of the change's writing.
  repo.pending_writing->with([&](db::PendingWritingDB& t) {
    for (const Version& ver : versions) db::VersionDB(ver.marker, config.arc_root);
    t.delete_(change);
  });

  return joxlib::submit::InfoHeader{change, "submit", std::move(replies)};
}

}  // namespace func::submit
