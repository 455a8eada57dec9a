// The revert command and the choice of opened files (see revert.hpp).
#include "ser/revert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "func/opened_choice.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/commit_log.hpp"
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

// Whether a deletion changed exactly one row; none when it was not run.
using Outcome = std::optional<bool>;

// The opened files of `own` that are, under the caller's hold, still the
// caller's: the row of each edit id is there, of the same file, in a pending
// change of `host_id`. The others are dropped (absent).
std::vector<std::optional<int64_t>> still_own(joxlib::db::ChangeHostDB& ch, joxlib::db::ChangeStatusDB& cs,
                                              joxlib::db::EditDB& edit, const func::opened_choice::OwnEdits& own,
                                              int64_t host_id) {
  std::vector<int64_t> ids;
  for (const auto& id : own.edit_ids) {
    if (id) ids.push_back(*id);
  }
  const auto rows = edit.query_item_by_edit_id_list(ids);
  std::vector<std::optional<int64_t>> out(own.edit_ids.size());
  size_t next = 0;
  for (size_t i = 0; i < own.edit_ids.size(); ++i) {
    if (!own.edit_ids[i]) continue;
    const auto& row = rows.at(next++);
    if (row && own.file_ids[i] == row->file_id &&
        joxlib::func::change::is_own_pending(ch, cs, row->pending, host_id)) {
      out[i] = row->id;
    }
  }
  return out;
}

// Deletes the caller's opened-file rows of the candidates -- their lock, edit
// and edit_op rows -- and, for a reverted delete, the caller's have-list row
// of the file, as one commit record written holding the change_host,
// change_status, edit, edit_op, local and lock mutexes (field order): each
// opened file is tested again under that hold (it must still be the caller's,
// in one of its pending changes), and a revert never leaves the have-list
// forgetting a file that is still opened for delete, nor the other way round.
// Records each deletion's outcome: whether the row was there to delete.
void delete_openings(RepoDB& repo, int64_t host_id, const func::opened_choice::OwnEdits& candidates,
                     const std::vector<std::optional<std::string>>& ops, std::vector<Outcome>& lock_done,
                     std::vector<Outcome>& edit_done, std::vector<Outcome>& op_done) {
  namespace db = joxlib::db;
  const size_t n = candidates.edit_ids.size();
  auto held = db::lock_in_order(*repo.change_host, *repo.change_status, *repo.edit, *repo.edit_op, *repo.local,
                                *repo.lock);
  held.with([&](db::ChangeHostDB& ch, db::ChangeStatusDB& cs, db::EditDB& edit, db::EditOpDB& edit_op,
                db::LocalDB& local, db::LockDB& lock) {
    func::opened_choice::OwnEdits own{candidates.file_ids, still_own(ch, cs, edit, candidates, host_id)};
    for (size_t i = 0; i < n; ++i) {
      if (candidates.edit_ids[i] && !own.edit_ids[i]) lock_done[i] = edit_done[i] = op_done[i] = false;
    }
    db::CommitRecord record;
    db::sql([&] {
      // Each deletion is recorded where its row exists: one row, as a
      // deletion that changes exactly one row.
      const auto pass = [&](db::TableFile& table, const char* count, const char* remove,
                            std::vector<Outcome>& done) {
        db::Statement st(table.conn(), count);
        std::set<int64_t> deleted;  // an id named twice finds nothing the second time
        for (size_t i = 0; i < n; ++i) {
          if (!own.edit_ids[i]) continue;
          if (!deleted.insert(*own.edit_ids[i]).second) {
            done[i] = false;
            continue;
          }
          st.bind(1, *own.edit_ids[i]);
          db::first_row(st);
          done[i] = db::col_i64(st, 0) == 1;
          st.reset();
          record.add(table, remove, {*own.edit_ids[i]});
        }
      };
      pass(lock, "select count(*) from lock where e_id=(?1)", "delete from lock where e_id=(?1)", lock_done);
      pass(edit, "select count(*) from edit where id=(?1)", "delete from edit where id=(?1)", edit_done);
      pass(edit_op, "select count(*) from edit_op where e_id=(?1)", "delete from edit_op where e_id=(?1)", op_done);
    });
    // The have-list row goes only with a delete that was really reverted.
    for (size_t i = 0; i < n; ++i) {
      if (!own.file_ids[i] || edit_done[i] != true || op_done[i] != true || ops[i] != "delete") continue;
      record.add(local, "delete from local where f_id=(?1) and host_id=(?2)", {*own.file_ids[i], host_id});
    }
    if (!record.empty()) repo.commit_log->write(record);
  });
}

}  // namespace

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
      func::opened_choice::choose(conn, *repo, acc, {req.path_list, req.pending_list},
             {.path_operation = "revert_in_pending",
              .no_permission = " -- no revert permission",
              .not_edited = MsgFlags::Error,
              .report_missing = true,
              .any_host = false,
              .filter_operation = "revert_in_pending"});
  const func::opened_choice::OwnEdits own = func::opened_choice::find_own_edits(*repo, host_id, candidates);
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
