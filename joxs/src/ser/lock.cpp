// The lock command (see lock.hpp).
#include "ser/lock.hpp"

#include <fmt/format.h>
#include <fmt/chrono.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/lock.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"
#include "func/opened_choice.hpp"

namespace ser::lock {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::db::LockDB;

// The edit id holding the lock of each file, absent for an absent file id or
// a file without a lock row. Unlike LockDB's batch lookups, a failed read is
// an error and not "no lock": this answer decides whether a lock row is
// written, and a failure read as "no lock" would give a file a second holder.
std::vector<std::optional<int64_t>> read_holders(LockDB& lock, const std::vector<std::optional<int64_t>>& file_ids) {
  return joxlib::db::sql([&] {
    std::vector<std::optional<int64_t>> holders;
    holders.reserve(file_ids.size());
    joxlib::db::Statement st(lock.conn(), "select e_id from lock where f_id=(?1)");
    for (const auto& file_id : file_ids) {
      if (!file_id) {
        holders.emplace_back();
        continue;
      }
      st.reset();
      st.bind(1, *file_id);
      holders.push_back(st.executeStep() ? std::optional<int64_t>(joxlib::db::col_i64(st, 0)) : std::nullopt);
    }
    st.reset();
    return holders;
  });
}

// What the classification of the candidates decided.
struct Decision {
  std::vector<std::string> paths;                   // to lock, in candidate order
  std::vector<std::pair<int64_t, int64_t>> pairs;   // (edit id, file id) of each
  std::vector<std::string> foreign;                 // locks held through other host records
  std::vector<std::string> own;                     // locks the caller holds already
};

}  // namespace

void lock(joxlib::JoxStreamExt& conn, const std::string& text, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<joxlib::LockHeader>(
      conn, text, *repo, config, joxlib::CmdFlags::Lock,
      {.info = [](const joxlib::LockHeader& h) {
        return fmt::format("user:{}, host:{}, workspace:{}, path_list:{}, pending_list:{}, rgx:{}", h.user, h.host,
                           h.workspace, joxlib::to_debug(h.path_list), joxlib::to_debug(h.pending_list), h.rgx);
      }});
  if (req.path_list.empty() && req.pending_list.empty()) throw JoxError("no path to lock");
  const int64_t host_id = acc.host_id().value();

  const std::vector<std::string> candidates =
      func::opened_choice::choose(conn, *repo, acc, {req.path_list, req.pending_list},
                     {.path_operation = "lock_path",
                      .no_permission = " -- no lock permission",
                      .not_edited = MsgFlags::Warning,
                      .report_missing = false,
                      .any_host = false,
                      .filter_operation = "edit_in_pending"});
  const func::opened_choice::OwnEdits own = func::opened_choice::find_own_edits(*repo, host_id, candidates);

  Decision d;
  const auto start = std::chrono::steady_clock::now();
  {
    auto held = joxlib::db::lock_in_order(*repo->change_host, *repo->edit, *repo->host, *repo->lock);
    auto& [change_host, edit, host, lock_table] = held.tables;
    joxlib::log::trace("-- lock_db.query_by_file_id_opt_list start");
    const auto holders = read_holders(lock_table, own.file_ids);
    joxlib::log::trace("-- lock_db.query_by_file_id_opt_list end");
    const auto pendings = edit.query_pending_by_id_opt_list(holders);
    joxlib::log::trace("--");
    const auto owners = change_host.query_by_pending_opt_list(pendings);
    const auto hosts = host.query_by_host_id_opt_list(owners);

    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string& path = candidates[i];
      if (holders[i]) {
        if (!pendings[i]) {
          joxlib::log::error("lock edit id {} has no pending", *holders[i]);
        } else if (!owners[i]) {
          joxlib::log::error("lock edit id {} has no host id", *holders[i]);
        } else if (*owners[i] == host_id) {
          d.own.push_back(fmt::format("{} -- locked by self in pending {}, ignore.", path, *pendings[i]));
        } else if (hosts[i]) {
          d.foreign.push_back(fmt::format("{} -- locked by user:{}, workspace:{}, host:{}, pending:{}", path,
                                          hosts[i]->user, hosts[i]->workspace, hosts[i]->host, *pendings[i]));
        } else {
          joxlib::log::error("host id {} has no host item", *owners[i]);
        }
      } else if (!own.edit_ids[i]) {
        joxlib::log::error("{} -- no edit id", path);
      } else if (!own.file_ids[i]) {
        joxlib::log::error("{} -- no file id", path);
      } else {
        d.paths.push_back(path);
        d.pairs.emplace_back(*own.edit_ids[i], *own.file_ids[i]);
      }
    }
    if (d.foreign.empty()) {
      if (d.pairs.empty()) throw JoxError("no editing path to lock");
      lock_table.add_if_not_exist(d.pairs);
    }
  }

  if (!d.foreign.empty()) {
    // Nothing was locked: the other holders are all the client hears of.
    for (const std::string& message : d.foreign) conn.send_mf(MsgFlags::Error, message);
    return;
  }
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(d.paths));
  joxlib::log::trace("lock_db lock time --> {}", std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
  for (const std::string& message : d.own) conn.send_mf(MsgFlags::Warning, message);
  joxlib::log::trace("--");
}

}  // namespace ser::lock
