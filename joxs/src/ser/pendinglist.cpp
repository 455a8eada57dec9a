// The pendinglist query (see pendinglist.hpp).
#include "ser/pendinglist.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"
#include "func/change_report.hpp"

namespace ser::pendinglist {

using joxlib::JoxError;
using joxlib::PendingFileInfo;
using joxlib::PendinglistHeader;

void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<PendinglistHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::PendingListQuery, {.info = [](const PendinglistHeader& h) {
        return fmt::format("user:{}, host:{}, pending_list:{}", h.user, h.host, func::change_report::number_list(h.pending_list));
      }});
  const std::vector<int64_t>& pendings = req.pending_list;

  // Gives one flag per listed number. An index past the end of the result counts as not a pending
  // change, just like a false flag. Example: pendings [5, 7] and flags [true, false] leave unknown
  // = [7], so the query throws naming 7 and sends nothing.
  const std::vector<bool> pending =
      repo->change_status->with([&](joxlib::db::ChangeStatusDB& t) { return t.pendinglist_exists(pendings); });
  std::vector<int64_t> unknown;
  for (size_t i = 0; i < pendings.size(); ++i) {
    if (i >= pending.size() || !pending[i]) unknown.push_back(pendings[i]);
  }
  if (!unknown.empty()) throw JoxError(fmt::format("{} -- not exist", func::change_report::number_list(unknown)));

  // The heads, the opened file ids and their paths are read one table at a time, each under its
  // own mutex. They are not read in one transaction.
  const func::change_report::Heads heads = func::change_report::heads(*repo, pendings);
  const auto file_ids =
      repo->edit->with([&](joxlib::db::EditDB& t) { return t.query_file_id_list_by_pendinglist(pendings); });
  const auto paths =
      repo->file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list_opt_vec(file_ids); });

  std::vector<PendingFileInfo> infos;
  infos.reserve(pendings.size());
  // Every listed number gets an entry, even one with no opened files. Its head is filled from
  // index i of the heads.
  for (size_t i = 0; i < pendings.size(); ++i) {
    PendingFileInfo info;
    info.change = pendings[i];
    func::change_report::fill_head(info, heads, i);
    // An entry stays with an empty file_list when the change has no opened-file rows or no path
    // could be found for them.
    if (i < file_ids.size() && file_ids[i] && i < paths.size() && paths[i]) {
      for (const auto& path : *paths[i]) {
        // A file id without a path is skipped. So is a path the caller holds no grant on. A change
        // whose paths are all refused is still reported, with an empty list.
        if (path && acc.allows("pendinglist_query", *path)) info.file_list.push_back(*path);
      }
    }
    infos.push_back(std::move(info));
  }
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(infos));
}

}  // namespace ser::pendinglist
