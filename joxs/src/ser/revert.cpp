// The revert command and the choice of opened files (see revert.hpp).
#include "ser/revert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "func/opened_choice.hpp"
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

// Whether a deletion changed exactly one row; none when it was not run.
using Outcome = std::optional<bool>;

// Deletes the caller's opened-file rows of the candidates -- their lock, edit
// and edit_op rows, pass by pass -- and, for a reverted delete, the caller's
// have-list row of the file, all in one transaction holding the edit,
// edit_op, local and lock mutexes (field order): a revert never leaves the
// have-list forgetting a file that is still opened for delete, nor the other
// way round. Records each deletion's outcome.
// multi-file write
void delete_openings(RepoDB& repo, int64_t host_id, const func::opened_choice::OwnEdits& own,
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
