// The history command (see history.hpp).
#include "ser/history.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/history.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace ser::history {
namespace {

using joxlib::FileHistoryVersion;
using joxlib::HistoryHeader;
using joxlib::HistoryInfo;
using joxlib::JoxError;

// Renders the request's fields as text for the opening, which receives it as its `.info` function.
std::string info_fields(const HistoryHeader& h) {
  return fmt::format("user:{}, host:{}, file:{}, max_number:{}, offset:{}, descending:{}", h.user, h.host, h.file,
                     h.max_number, h.offset, h.descending);
}

}  // namespace

void history(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  // The opening tests "access_path" on the request's file.
  auto [req, acc] = func::access::open<HistoryHeader>(conn, request, *repo, config, joxlib::CmdFlags::History,
                                                      {.info = info_fields});
  // Built once because two different failures report it: an unknown canonical path and a page with
  // no rows.
  const std::string not_found = req.file + " -- file doesn't exist";

  // A file is looked up under its canonical spelling, or under the exact
  // text of a file that an older build stored under another one.
  int64_t file_id = 0;
  try {
    // When the lookup throws, the path decides the message. Text that is not a canonical file path
    // becomes the invalid-path text. Anything else becomes `not_found`.
    file_id = repo->file->lock()->query_file_id(req.file);
  } catch (const JoxError&) {
    if (!joxlib::is_canonical_arc_path(req.file, joxlib::ArcKind::File)) {
      throw JoxError(joxlib::invalid_path_text(req.file));
    }
    throw JoxError(not_found);
  }

  // The page holds one row per version, limited by `max_number`, `offset` and `descending`. An
  // offset past the last version gives an empty page, which is reported as a missing file.
  const auto page =
      repo->file_size->lock()->query_file_items(file_id, req.max_number, req.offset, req.descending);
  if (page.empty()) throw JoxError(not_found);

  // These two lists act as paired keys: position i holds the file id and version of page row i for
  // every batched lookup below.
  std::vector<int64_t> file_ids;
  std::vector<int64_t> versions;
  for (const auto& row : page) {
    file_ids.push_back(row.f_id);
    versions.push_back(row.v);
  }

  // Each lookup holds its table's mutex only for its own statement. The lookups chain: the change
  // numbers feed the time, description and host-id lookups, and the host ids feed the host
  // records.
  const auto ops = repo->file_op->lock()->get_op_list_by_fid_v(file_ids, versions);
  const auto sizes = repo->file_size->lock()->get_size_list_by_fid_v(file_ids, versions);
  const auto changes = repo->file_change->lock()->get_change_list_by_fid_v(file_ids, versions);
  const auto times = repo->change_time->lock()->query_time_by_change_opt_list(changes);
  const auto descs = repo->change_desc->lock()->query_desc_list_by_change_opt(changes);
  const auto host_ids = repo->change_host->lock()->query_by_pending_opt_list(changes);
  const auto hosts = repo->host->lock()->query_by_host_id_opt_list(host_ids);

  // Every list runs over the page, position for position; a shorter list (a
  // table operation that stopped early) leaves the remaining keys null.
  const auto at = [](const auto& list, size_t i) {
    using V = typename std::decay_t<decltype(list)>::value_type;
    // For example, with a five-row page and only three operations returned, positions 3 and 4 read
    // as a default-constructed (null) value.
    return i < list.size() ? list[i] : V{};
  };
  HistoryInfo info{req.file, {}};
  info.history_version.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    FileHistoryVersion version;
    version.version = page[i].v;
    version.op = at(ops, i);
    version.time = at(times, i);
    // A host record is present only when the whole chain from change to host id to host resolved.
    // Otherwise the three submitted fields keep their defaults.
    if (const auto host = at(hosts, i)) {
      version.submitted_user = host->user;
      version.submitted_host = host->host;
      version.submitted_workspace = host->workspace;
    }
    version.size = at(sizes, i);
    version.change = at(changes, i);
    version.desc = at(descs, i);
    info.history_version.push_back(std::move(version));
  }
  // Sent only after every lookup has finished, so nothing reaches the client if any step throws.
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(info));
}

}  // namespace ser::history
