// The shelve commands (see shelve.hpp).
#include "ser/shelve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/new_files.hpp"
#include "func/upload.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/shelve.hpp"
#include "joxlib/json.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace ser::shelve {
namespace {

using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::ShelveHeader;
using joxlib::db::RepoDB;
using joxlib::db::ShelveItem;

// The multi-line debug form of a list of paths: "[]", or "[\n" followed by
// one quoted path and ",\n" per line, each indented, then "]".
std::string multi_line(const std::vector<std::string>& paths) {
  std::string out = "[";
  if (!paths.empty()) out.push_back('\n');
  for (const std::string& path : paths) {
    out += "    ";
    out += joxlib::debug_quote(path);
    out += ",\n";
  }
  out.push_back(']');
  return out;
}

// The info line of add, delete and get, after "{ip} -- shelve add -- ".
std::string list_fields(const ShelveHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}, arc_list:{}, rgx:{}, pending:{}", h.user, h.host, h.workspace,
                     multi_line(h.arc_list), h.rgx, h.pending);
}

std::string query_fields(const ShelveHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}, pending_list:{}", h.user, h.host, h.workspace,
                     joxlib::to_debug(h.pending_list));
}

// The filter every shelved path passes (see shelve.hpp).
class PathFilter {
 public:
  PathFilter(const func::access::Access& acc, std::string_view operation)
      : acc_(acc), operation_(operation), items_(joxlib::workspace::get_mapping_items(*acc.workspace())) {}

  // The workspace and the filter, without the grant (add splits on the grant).
  bool mapped(const std::string& path) const {
    return acc_.passes(path) &&
           joxlib::convertor::arc_to_local_by_workspace(path, items_).is_mapped();
  }
  bool granted(const std::string& path) const { return acc_.allows(operation_, path); }
  bool operator()(const std::string& path) const { return mapped(path) && granted(path); }

 private:
  const func::access::Access& acc_;
  std::string_view operation_;
  std::vector<joxlib::MappingItem> items_;
};

// Every entry of `arc_list`, trimmed and with "\" read as "/", must begin
// with "//".
void check_arc_list(const std::vector<std::string>& arc_list) {
  for (const std::string& entry : arc_list) {
    if (!joxlib::Normalize::normalize(entry).starts_with("//")) {
      throw JoxError("shelved paths should be start with //");
    }
  }
}

bool is_dir(const std::string& entry) { return !entry.empty() && entry.back() == '/'; }

// The shelf row ids of `pending` that the request's `arc_list` names: the
// named files first, in request order, then the shelved files below the named
// directories, in the order of the pending change's rows; each id once.
std::vector<int64_t> select_rows(const ShelveHeader& req, const PathFilter& filter, RepoDB& repo) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (const std::string& entry : req.arc_list) (is_dir(entry) ? dirs : files).push_back(entry);

  std::vector<std::optional<int64_t>> ids;
  std::vector<std::string> kept;
  for (const std::string& file : files) {
    if (filter(file)) kept.push_back(file);
  }
  if (!kept.empty()) {
    const auto file_ids = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(kept); });
    ids = repo.shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_id(req.pending, file_ids); });
  }

  if (!dirs.empty()) {
    const auto shelved =
        repo.shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_file_id_by_pending(req.pending); });
    const auto paths = repo.file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list(shelved); });
    std::vector<std::optional<int64_t>> taken;
    for (size_t i = 0; i < shelved.size() && i < paths.size(); ++i) {
      if (!paths[i]) continue;
      const bool below = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
        return joxlib::Normalize::starts_with_cnt(*paths[i], dir);
      });
      if (below && filter(*paths[i])) taken.emplace_back(shelved[i]);
    }
    if (!taken.empty()) {
      const auto more = repo.shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_id(req.pending, taken); });
      ids.insert(ids.end(), more.begin(), more.end());
    }
  }

  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const auto& id : ids) {
    if (id && seen.insert(*id).second) out.push_back(*id);
  }
  return out;
}

}  // namespace

void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<RepoDB>& repo,
           const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ShelveHeader>(conn, request, *repo, config, joxlib::CmdFlags::ShelveQuery,
                                                     {.info = query_fields});
  const PathFilter filter(acc, "shelve_query_path");

  const std::vector<bool> exists =
      repo->change_status->with([&](joxlib::db::ChangeStatusDB& t) { return t.pendinglist_exists(req.pending_list); });
  std::vector<int64_t> missing;
  for (size_t i = 0; i < req.pending_list.size(); ++i) {
    if (i >= exists.size() || !exists[i]) missing.push_back(req.pending_list[i]);
  }
  if (!missing.empty()) throw JoxError(fmt::format("pending {} doesn't exist", joxlib::to_debug(missing)));

  const auto file_ids =
      repo->shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_file_id_by_pending_list(req.pending_list); });
  const auto paths =
      repo->file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list_vec(file_ids); });

  std::vector<std::vector<std::string>> reply;
  for (const auto& list : paths) {
    std::vector<std::string> shown;
    for (const auto& path : list) {
      if (path && filter(*path)) shown.push_back(*path);
    }
    reply.push_back(std::move(shown));
  }
  conn.send_mf(MsgFlags::Recv, joxlib::to_json(reply));
}

void delete_(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<RepoDB>& repo,
             const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ShelveHeader>(conn, request, *repo, config, joxlib::CmdFlags::ShelveDelete,
                                                     {.info = list_fields});
  if (req.pending == -1) throw JoxError("please offer valid pending.");
  joxlib::func::change::check_pending(req.pending, *acc.host_id(), *repo);
  check_arc_list(req.arc_list);

  const PathFilter filter(acc, "shelve_delete_path");
  const std::vector<int64_t> ids = select_rows(req, filter, *repo);

  const auto file_ids = repo->shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_file_id_by_ids(ids); });
  const auto paths =
      repo->file->with([&](joxlib::db::FileDB& t) { return t.query_file_by_file_id_opt_list(file_ids); });
  const auto deleted = repo->shelve->with([&](joxlib::db::ShelveDB& t) { return t.delete_by_ids(ids); });

  std::vector<std::string> reply;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::string> path = i < paths.size() ? paths[i] : std::nullopt;
    if (!path) {
      joxlib::log::error("failed to query file for shelve id: {}", ids[i]);
    } else if (i >= deleted.size() || !deleted[i]) {
      joxlib::log::error("failed to delete shelved file: id:{}, file:{}", ids[i], *path);
    } else {
      reply.push_back(*path);
    }
  }
  conn.send_mf(MsgFlags::Recv, joxlib::to_json(reply));
}

void get(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<RepoDB>& repo,
         const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ShelveHeader>(conn, request, *repo, config, joxlib::CmdFlags::ShelveGet,
                                                     {.info = list_fields});
  if (req.pending == -1) throw JoxError("please offer valid pending");
  const bool pending =
      repo->change_status->with([&](joxlib::db::ChangeStatusDB& t) { return t.pending_exists(req.pending); });
  if (!pending) throw JoxError(fmt::format("pending {} doesn't exist", req.pending));
  check_arc_list(req.arc_list);

  const PathFilter filter(acc, "shelve_get_path");
  const std::vector<int64_t> ids = select_rows(req, filter, *repo);

  const auto found = repo->shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_by_id(ids); });
  std::vector<ShelveItem> rows;
  std::vector<int64_t> file_ids;
  for (const auto& row : found) {
    if (!row) continue;
    rows.push_back(*row);
    file_ids.push_back(row->file_id);
  }
  const auto paths =
      repo->file->with([&](joxlib::db::FileDB& t) { return t.query_path_by_file_id_list(file_ids); });

  conn.send_mf(MsgFlags::Recv, joxlib::to_json(paths));
  const std::filesystem::path root(config.hash_data_root);
  for (size_t i = 0; i < rows.size() && i < paths.size(); ++i) {
    if (!paths[i]) continue;
    const std::string& path = *paths[i];
    joxlib::send_index_path(conn, static_cast<int64_t>(i), path);
    const std::filesystem::path content = joxlib::get_hash_path(rows[i].hash, root);
    if (!joxlib::path_exists(content)) {
      joxlib::log::error("missing hash file -- path:{}, hash:{}", path, rows[i].hash);
      throw JoxError("missing hash file on server for path " + path);
    }
    conn.send_file(content);
  }
}

namespace {

// The files a shelve add offers, each with its file id, in offer order.
struct Offer {
  std::vector<std::string> paths;
  std::vector<int64_t> file_ids;
};

// Choosing what is shelved: the named files, then the known files below the
// named directories, each once; through the workspace and the filter, then
// split on the "shelve_add_path" grant (the denied ones warned of in one
// message), then stored (a path whose marker would collide is warned of).
// A path not in its canonical spelling would shelve a second file at the
// same arc-tree entry and client path: it is refused with a warning.
Offer choose_offer(joxlib::JoxStreamExt& conn, const ShelveHeader& req, const func::access::Access& acc,
                   RepoDB& repo) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  for (const std::string& entry : req.arc_list) {
    const bool dir = is_dir(entry);
    if (!joxlib::is_canonical_arc_path(entry, dir ? joxlib::ArcKind::Any : joxlib::ArcKind::File)) {
      conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(entry));
      continue;
    }
    (dir ? dirs : files).push_back(entry);
  }
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    if (seen.insert(file).second) candidates.push_back(file);
  }
  if (!dirs.empty()) {
    const auto below = repo.file->with([&](joxlib::db::FileDB& t) { return t.list_files(dirs); });
    for (const auto& list : below) {
      if (!list) continue;
      for (const std::string& path : *list) {
        if (seen.insert(path).second) candidates.push_back(path);
      }
    }
  }
  const PathFilter filter(acc, "shelve_add_path");
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  for (const std::string& path : candidates) {
    if (filter.mapped(path)) (filter.granted(path) ? allowed : denied).push_back(path);
  }
  if (!denied.empty()) conn.send_mf(MsgFlags::Warning, joxlib::to_json(denied));
  func::new_files::Stored stored = func::new_files::store(repo, allowed);
  for (const std::string& text : stored.refused) conn.send_mf(MsgFlags::Warning, text);
  return Offer{std::move(stored.paths), std::move(stored.ids)};
}

// The client's answer to the offer: per file its hash (null leaves the file
// out), and whether the store holds that content already (null for no hash).
struct Answer {
  std::vector<std::optional<std::string>> hashes;
  std::vector<std::optional<bool>> stored;
  joxlib::MemoryCharge charge;  // the hash list's, held while the shelve runs
};

// Offers the paths and takes the client's hashes.
Answer take_hashes(joxlib::JoxStreamExt& conn, const Offer& offer, const std::filesystem::path& root) {
  conn.send_mf(MsgFlags::Recv, joxlib::to_json(offer.paths));
  Answer out;
  const joxlib::JoxMsg answer = conn.recv_mf(&out.charge);
  if (answer.mf != MsgFlags::Send) {
    joxlib::log::error("unknown MsgFlags");
    throw JoxError("unknown MsgFlags.");
  }
  out.hashes = joxlib::from_json<std::vector<std::optional<std::string>>>(answer.detail);
  for (const auto& hash : out.hashes) {
    out.stored.push_back(hash ? std::optional<bool>(func::upload::content_stored(*hash, root)) : std::nullopt);
  }
  return out;
}

// The receiving phase: the stored flags, then each content the store lacks
// (after its IndexPath), all stored together and their registrations handed
// to the clean-up thread; then the shelf rows, written while the change is
// still the caller's pending change, tested under the hold that writes them.
// Gives the shelved paths.
std::vector<std::string> receive_and_shelve(joxlib::JoxStreamExt& conn, RepoDB& repo, const ShelveHeader& req,
                                            int64_t host_id, const Offer& offer, const Answer& answer,
                                            const func::upload::Registration& registered,
                                            const std::filesystem::path& root) {
  conn.send_mf(MsgFlags::Recv, joxlib::to_json(answer.stored));
  std::vector<std::string> shelved;
  std::vector<ShelveItem> rows;
  {
    func::upload::Cleanup cleanup(repo.hash_writing);
    func::upload::Contents contents(root);
    const size_t n = std::min({offer.paths.size(), offer.file_ids.size(), answer.hashes.size()});
    for (size_t i = 0; i < n; ++i) {
      if (!answer.hashes[i]) continue;
      const std::string& hash = *answer.hashes[i];
      if (*answer.stored[i]) {
        joxlib::log::info("file-hash-already-exists: {} -- {}", offer.paths[i], hash);
        contents.keep(hash);
      } else {
        joxlib::recv_index_path(conn, static_cast<int64_t>(i));
        func::upload::recv_content(conn, hash, root, "file is changing during shelving.", contents);
        joxlib::log::info("file-hash: {} -- {}", offer.paths[i], hash);
      }
      shelved.push_back(offer.paths[i]);
      rows.push_back(ShelveItem{0, req.pending, offer.file_ids[i], hash});
    }
    contents.store();
    for (size_t i = 0; i < n; ++i) {
      if (answer.hashes[i]) cleanup.done(*answer.hashes[i], registered[i]);
    }
    cleanup.finish();
  }
  auto held = joxlib::db::lock_in_order(*repo.change_host, *repo.change_status, *repo.shelve);
  held.with([&](joxlib::db::ChangeHostDB& owner, joxlib::db::ChangeStatusDB& status, joxlib::db::ShelveDB& shelf) {
    joxlib::func::change::check_pending_held(owner, status, req.pending, host_id);
    shelf.add_or_update_items(rows);
  });
  return shelved;
}

}  // namespace

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<RepoDB>& repo,
         const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ShelveHeader>(conn, request, *repo, config, joxlib::CmdFlags::ShelveAdd,
                                                     {.info = list_fields});
  if (req.pending == -1) throw JoxError("please offer valid pending.");
  const int64_t host_id = *acc.host_id();
  joxlib::func::change::check_pending(req.pending, host_id, *repo);
  check_arc_list(req.arc_list);

  const Offer offer = choose_offer(conn, req, acc, *repo);
  const std::filesystem::path root(config.hash_data_root);
  const Answer answer = take_hashes(conn, offer, root);
  const func::upload::Registration registered =
      func::upload::register_upload(conn, *repo, host_id, offer.paths, answer.hashes);
  try {
    conn.send_mf(MsgFlags::Ok, "");
  } catch (const JoxError&) {
    func::upload::unregister(*repo, registered);
    throw;
  }

  try {
    const std::vector<std::string> shelved =
        receive_and_shelve(conn, *repo, req, host_id, offer, answer, registered, root);
    conn.send_mf(MsgFlags::Recv, joxlib::to_json(shelved));
  } catch (const JoxError& e) {
    func::upload::unregister(*repo, registered);
    throw JoxError("failed to receive files, error:" + e.detail);
  }
}

}  // namespace ser::shelve
