// The changelist query (see changelist.hpp).
#include "ser/changelist.hpp"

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

namespace ser::changelist {

using joxlib::ChangeFileInfo;
using joxlib::ChangeFileItem;
using joxlib::ChangelistHeader;
using joxlib::JoxError;

// The query returns, for each requested change, its head fields and its file versions with their
// operation and path. Versions whose path the caller may not read are dropped.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ChangelistHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::ChangeListQuery, {.info = [](const ChangelistHeader& h) {
        return fmt::format("user:{}, host:{}, change_list:{}", h.user, h.host, func::change_report::number_list(h.change_list));
      }});
  const std::vector<int64_t>& changes = req.change_list;

  const std::vector<bool> submitted =
      repo->change_status->with([&](joxlib::db::ChangeStatusDB& t) { return t.changelist_exists(changes); });
  std::vector<int64_t> unknown;
  for (size_t i = 0; i < changes.size(); ++i) {
    // A number with no flag counts as unknown too. A single unknown number refuses the whole
    // request.
    if (i >= submitted.size() || !submitted[i]) unknown.push_back(changes[i]);
  }
  if (!unknown.empty()) throw JoxError(fmt::format("changelist {} -- not exist", func::change_report::number_list(unknown)));

  const func::change_report::Heads heads = func::change_report::heads(*repo, changes);
  const auto versions =
      repo->file_change->with([&](joxlib::db::FileChangeDB& t) { return t.get_fc_by_change_list(changes); });

  // file_ids and vs are parallel per change: row j of versions[i] fills file_ids[i][j] and
  // vs[i][j]. Ops and paths are then looked up with the same (i, j) layout, so entries match by
  // index.
  std::vector<std::vector<int64_t>> file_ids(versions.size());
  std::vector<std::vector<int64_t>> vs(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    for (const auto& row : versions[i]) {
      file_ids[i].push_back(row.f_id);
      vs[i].push_back(row.v);
    }
  }
  const auto ops =
      repo->file_op->with([&](joxlib::db::FileOpDB& t) { return t.get_op_list_by_fid_v_list_vec(file_ids, vs); });
  const auto paths =
      repo->file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list_vec(file_ids); });

  std::vector<ChangeFileInfo> infos;
  infos.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    ChangeFileInfo info;
    info.change = changes[i];
    func::change_report::fill_head(info, heads, i);
    // The `i < vs.size()` guard makes a change with no version rows produce an empty file list.
    for (size_t j = 0; i < vs.size() && j < vs[i].size(); ++j) {
      ChangeFileItem item;
      if (i < paths.size() && j < paths[i].size()) item.arc_file = paths[i][j];
      item.version = vs[i][j];
      // When the op lookup is shorter, op keeps its default and is null in the reply.
      if (i < ops.size() && j < ops[i].size()) item.op = ops[i][j];
      // A version whose file row is gone has no path to test; it stays.
      if (item.arc_file && !acc.allows("changelist_query", *item.arc_file)) continue;
      info.change_file_list.push_back(std::move(item));
    }
    // A change is listed even if the permission test drops all its files. Its change_file_list is
    // then empty.
    infos.push_back(std::move(info));
  }
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(infos));
}

}  // namespace ser::changelist
