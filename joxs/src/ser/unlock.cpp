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

  void release(const std::string& path, int64_t edit_id) {
    paths.push_back(path);
    edit_ids.push_back(edit_id);
  }
  void not_locked(const std::string& path) { unlocked.push_back(path + " -- not locked, ignore."); }
};

// The chosen files and the edit id holding the lock of each, if any.
struct Locks {
  const std::vector<std::string>& paths;
  const std::vector<std::optional<int64_t>>& file_ids;
  const std::vector<std::optional<int64_t>>& holders;
};

// A forced unlock releases every lock of the chosen files, whoever holds it.
void decide_forced(Decision& d, const Locks& l) {
  for (size_t i = 0; i < l.paths.size(); ++i) {
    if (!l.file_ids[i]) {
      joxlib::log::error("{} -- no file id", l.paths[i]);
      d.not_locked(l.paths[i]);
    } else if (l.holders[i]) {
      d.release(l.paths[i], *l.holders[i]);
    } else {
      d.not_locked(l.paths[i]);
    }
  }
}

// An unlock of one's own releases the locks held through the caller's host
// record; a lock held elsewhere is named with its holder.
void decide_own(Decision& d, const Locks& l, joxlib::db::ChangeHostDB& change_host, joxlib::db::EditDB& edit,
                joxlib::db::HostDB& host, int64_t host_id) {
  const auto pendings = edit.query_pending_by_id_opt_list(l.holders);
  const auto owners = change_host.query_by_pending_opt_list(pendings);
  const auto hosts = host.query_by_host_id_opt_list(owners);
  for (size_t i = 0; i < l.paths.size(); ++i) {
    const std::string& path = l.paths[i];
    if (!l.file_ids[i]) {
      joxlib::log::error("{} -- no file id", path);
    } else if (!l.holders[i]) {
      d.not_locked(path);
    } else if (!pendings[i]) {
      joxlib::log::error("edit_id {} -- no pending", *l.holders[i]);
    } else if (!owners[i]) {
      joxlib::log::error("pending {} -- no host_id", *pendings[i]);
    } else if (*owners[i] == host_id) {
      d.release(path, *l.holders[i]);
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

// Reads the locks of the chosen files and deletes those the decision
// releases, under one hold of the change_host, edit, host and lock mutexes.
Decision release_locks(joxlib::db::RepoDB& repo, const std::vector<std::string>& candidates, bool forced,
                       int64_t host_id) {
  const auto file_ids = repo.file->lock()->query(candidates);
  Decision d;
  auto held = joxlib::db::lock_in_order(*repo.change_host, *repo.edit, *repo.host, *repo.lock);
  auto& [change_host, edit, host, lock_table] = held.tables;
  const auto start = std::chrono::steady_clock::now();
  const auto holders = lock_table.query_by_file_id_opt_list(file_ids);
  joxlib::log::trace("--");
  joxlib::log::trace("lock db time --> {}", std::chrono::duration<double>(std::chrono::steady_clock::now() - start));
  const Locks locks{candidates, file_ids, holders};
  if (forced) {
    decide_forced(d, locks);
  } else {
    decide_own(d, locks, change_host, edit, host, host_id);
  }
  if (!d.edit_ids.empty()) lock_table.delete_by_edit_id_list(d.edit_ids);
  return d;
}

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

  const std::vector<std::string> candidates =
      func::opened_choice::choose(conn, *repo, acc, {req.path_list, req.pending_list},
                                  {.path_operation = "unlock_path",
                                   .no_permission = " -- no unlock permission",
                                   .not_edited = MsgFlags::Warning,
                                   .report_missing = false,
                                   .any_host = forced,
                                   .filter_operation = "unlock_path"});
  const Decision d = release_locks(*repo, candidates, forced, acc.host_id().value());

  // Sent only now that the four mutexes are released: a client that stops
  // reading must not keep other requests from the lock tables.
  if (!d.elsewhere.empty()) conn.send_mf(MsgFlags::Error, joxlib::to_json(d.elsewhere));
  if (d.edit_ids.empty()) throw JoxError("no path to unlock");
  if (!d.unlocked.empty()) conn.send_mf(MsgFlags::Warning, joxlib::to_json(d.unlocked));
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(d.paths));
}

}  // namespace ser::unlock
