// The unlock command (see unlock.hpp).
#include "ser/unlock.hpp"

#include <fmt/format.h>
#include <fmt/chrono.h>

#include <chrono>
#include <optional>
#include <vector>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/lock.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"
#include "func/opened_choice.hpp"

namespace ser::unlock {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;

// What the reading of the locks decided.
struct Decision {
  std::vector<std::string> paths;      // released, in candidate order
  std::vector<int64_t> edit_ids;       // the holding edit id of each
  std::vector<std::string> elsewhere;  // locks held through other host records
  std::vector<std::string> unlocked;   // chosen files without a lock
};

}  // namespace

void unlock(joxlib::JoxStreamExt& conn, const std::string& text, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<joxlib::UnlockHeader>(
      conn, text, *repo, config, joxlib::CmdFlags::Unlock,
      {.info = [](const joxlib::UnlockHeader& h) {
        return fmt::format("user:{}, host:{}, workspace:{}, force:{}, path_list:{}, pending_list:{}, rgx:{}", h.user,
                           h.host, h.workspace, h.force, joxlib::to_debug(h.path_list),
                           joxlib::to_debug(h.pending_list), h.rgx);
      }});
  // `force` from a caller without the admin grant is ignored, silently.
  const bool forced = req.force && acc.allows("admin", "");
  if (req.path_list.empty() && req.pending_list.empty()) throw JoxError("no path to unlock");
  const int64_t host_id = acc.host_id().value();

  const std::vector<std::string> candidates =
      func::opened_choice::choose(conn, *repo, acc, {req.path_list, req.pending_list},
                     {.path_operation = "unlock_path",
                      .no_permission = " -- no unlock permission",
                      .not_edited = MsgFlags::Warning,
                      .report_missing = false,
                      .any_host = forced,
                      .filter_operation = "unlock_path"});
  const auto file_ids = repo->file->lock()->query(candidates);

  Decision d;
  {
    auto held = joxlib::db::lock_in_order(*repo->change_host, *repo->edit, *repo->host, *repo->lock);
    auto& [change_host, edit, host, lock_table] = held.tables;
    const auto start = std::chrono::steady_clock::now();
    const auto holders = lock_table.query_by_file_id_opt_list(file_ids);
    joxlib::log::trace("--");
    joxlib::log::trace("lock db time --> {}", std::chrono::duration<double>(std::chrono::steady_clock::now() - start));

    auto release = [&](size_t i) {
      d.paths.push_back(candidates[i]);
      d.edit_ids.push_back(*holders[i]);
    };
    auto not_locked = [&](size_t i) { d.unlocked.push_back(candidates[i] + " -- not locked, ignore."); };

    if (forced) {
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (!file_ids[i]) {
          joxlib::log::error("{} -- no file id", candidates[i]);
          not_locked(i);
        } else if (holders[i]) {
          release(i);
        } else {
          not_locked(i);
        }
      }
    } else {
      const auto pendings = edit.query_pending_by_id_opt_list(holders);
      const auto owners = change_host.query_by_pending_opt_list(pendings);
      const auto hosts = host.query_by_host_id_opt_list(owners);
      for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& path = candidates[i];
        if (!file_ids[i]) {
          joxlib::log::error("{} -- no file id", path);
        } else if (!holders[i]) {
          not_locked(i);
        } else if (!pendings[i]) {
          joxlib::log::error("edit_id {} -- no pending", *holders[i]);
        } else if (!owners[i]) {
          joxlib::log::error("pending {} -- no host_id", *pendings[i]);
        } else if (*owners[i] == host_id) {
          release(i);
        } else if (hosts[i]) {
          d.elsewhere.push_back(fmt::format("{} -- locked by {} in host:{}, workspace:{}, pending:{}, ignore.", path,
                                            hosts[i]->user, hosts[i]->host, hosts[i]->workspace, *pendings[i]));
        } else {
          d.elsewhere.push_back(fmt::format("{} -- locked by unknown host in pending:{}, host_id:{}, ignore", path,
                                            *pendings[i], *owners[i]));
          joxlib::log::error("host id {} -- no host item", *owners[i]);
        }
      }
    }
    if (!d.edit_ids.empty()) lock_table.delete_by_edit_id_list(d.edit_ids);
  }

  // Sent only now that the four mutexes are released: a client that stops
  // reading must not keep other requests from the lock tables.
  if (!d.elsewhere.empty()) conn.send_mf(MsgFlags::Error, joxlib::to_json(d.elsewhere));
  if (d.edit_ids.empty()) throw JoxError("no path to unlock");
  if (!d.unlocked.empty()) conn.send_mf(MsgFlags::Warning, joxlib::to_json(d.unlocked));
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(d.paths));
}

}  // namespace ser::unlock
