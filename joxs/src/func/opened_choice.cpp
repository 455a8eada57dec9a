// The choice of opened files (see opened_choice.hpp).
#include "func/opened_choice.hpp"

#include <algorithm>
#include <utility>

#include "func/cvt.hpp"
#include "func/opening.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/workspace.hpp"

namespace func::opened_choice {
namespace {

using joxlib::MsgFlags;
using joxlib::db::RepoDB;

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Step 3: every request path resolved through the workspace into arc paths,
// each kept only with the rules' path operation.
std::vector<std::string> resolve_paths(joxlib::JoxStreamExt& conn, const func::access::Access& access,
                                       const std::vector<std::string>& path_list, const ChoiceRules& rules) {
  std::vector<std::string> kept;
  for (const std::string& entry : path_list) {
    // Paths that the workspace does not map were already reported inside the resolver, so only
    // resolved arc paths reach the permission test here.
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, entry, *access.workspace())) {
      if (!access.allows(rules.path_operation, arc)) {
        // A denied arc path is reported with the rules' own text and left out, and the other paths
        // go on.
        conn.send_mf(MsgFlags::Error, arc + std::string(rules.no_permission));
        continue;
      }
      kept.push_back(std::move(arc));
    }
  }
  return kept;
}

// Step 5: the named files that are opened through the caller's host record
// (through any, for a forced unlock).
std::vector<std::string> named_files(joxlib::JoxStreamExt& conn, RepoDB& repo, int64_t host_id,
                                     const std::vector<std::string>& files, const ChoiceRules& rules) {
  std::vector<std::string> named;
  if (files.empty()) return named;
  const auto file_ids = repo.file->lock()->query(files);
  const auto pendings = repo.edit->lock()->query_pendinglist_by_file_id_opt_list(file_ids);
  std::vector<std::optional<std::vector<std::optional<int64_t>>>> owners;
  // The owners are read only when ownership is checked. For any_host the list stays empty and is
  // never indexed, because that branch is taken instead.
  if (!rules.any_host) owners = repo.change_host->lock()->query_by_pendinglist_opt_vec(pendings);

  const std::string not_edited =
      rules.any_host ? " -- not edited in pending, ignore" : " -- not edited in current user's pendinglist, ignore";
  for (size_t i = 0; i < files.size(); ++i) {
    bool opened = false;
    if (!file_ids[i]) {
      // Without report_missing, a path with no file id is only logged. It then falls through with
      // opened false and gets the not-edited message below.
      if (rules.report_missing) {
        conn.send_mf(MsgFlags::Error, files[i] + " -- not exist, ignore");
        continue;
      }
      joxlib::log::error("{} -- no file id", files[i]);
    } else if (rules.any_host) {
      opened = pendings[i] && !pendings[i]->empty();
    } else {
      // owners[i] holds one host id per pending change that the file is opened in. Example:
      // pendings [7, 9] owned by hosts [3, 5] with host_id 5 counts as opened.
      opened = owners[i] && contains(*owners[i], std::optional<int64_t>(host_id));
    }
    if (opened) {
      named.push_back(files[i]);
    } else {
      conn.send_mf(rules.not_edited, files[i] + not_edited);
    }
  }
  return named;
}

// The file ids opened in the given pending changes, in their order (a change
// whose lookup failed adds nothing), with their arc paths; a file id without
// a path is logged and left out.
std::vector<std::string> opened_paths(RepoDB& repo, const std::vector<int64_t>& pendings) {
  std::vector<int64_t> ids;
  for (const auto& list : repo.edit->lock()->query_file_id_list_by_pendinglist(pendings)) {
    if (list) ids.insert(ids.end(), list->begin(), list->end());
  }
  // The paths answer the ids position by position, so `paths[i]` belongs to `ids[i]`.
  const auto paths = repo.file->lock()->query_path_by_file_id_list(ids);
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!paths[i]) {
      joxlib::log::error("file id {} -- no file", ids[i]);
      continue;
    }
    out.push_back(*paths[i]);
  }
  return out;
}

// Step 6: the files opened under the named directories in any pending change
// of the caller (of anyone, for a forced unlock).
std::vector<std::string> directory_files(RepoDB& repo, int64_t host_id, const std::vector<std::string>& dirs,
                                         const ChoiceRules& rules) {
  std::vector<std::string> found;
  if (dirs.empty()) return found;
  const std::vector<int64_t> pendings = repo.change_status->lock()->get_pendinglist();
  const auto owners = repo.change_host->lock()->query_by_changelist(pendings);
  std::vector<int64_t> mine;
  for (size_t i = 0; i < pendings.size(); ++i) {
    // A change whose owner lookup gave no host never equals host_id, so it is taken only for
    // any_host.
    if (rules.any_host || owners[i] == host_id) mine.push_back(pendings[i]);
  }
  for (std::string& path : opened_paths(repo, mine)) {
    const bool under = std::any_of(dirs.begin(), dirs.end(), [&](const std::string& dir) {
      // This is a plain text prefix test with no component check: the directory "//a/" takes both
      // "//a/x" and "//a/x/y".
      return std::string_view(path).starts_with(dir);
    });
    if (under) found.push_back(std::move(path));
  }
  return found;
}

}  // namespace

std::vector<std::string> choose(joxlib::JoxStreamExt& conn, RepoDB& repo, const func::access::Access& access,
                                const ChoiceRequest& request, const ChoiceRules& rules) {
  // A host record is required here: value() throws std::bad_optional_access when the access has
  // none.
  const int64_t host_id = access.host_id().value();
  // Every listed pending change is checked against the caller's host before any path is resolved
  // or any message is sent.
  for (int64_t pending : request.pending_list) joxlib::func::change::check_pending(pending, host_id, repo);

  const std::vector<std::string> arcs = resolve_paths(conn, access, request.path_list, rules);
  const joxlib::convertor::FilesAndDirs split = joxlib::convertor::partition_arc_paths(arcs);
  const std::vector<std::string> named = named_files(conn, repo, host_id, split.files, rules);
  const std::vector<std::string> in_dirs = directory_files(repo, host_id, split.dirs, rules);
  std::vector<std::string> candidates;
  // Candidates come in this order: the files of the listed changes, then those under the named
  // directories, then the named files. A file reached in two ways is not de-duplicated here.
  if (!request.pending_list.empty()) candidates = opened_paths(repo, request.pending_list);
  candidates.insert(candidates.end(), in_dirs.begin(), in_dirs.end());
  candidates.insert(candidates.end(), named.begin(), named.end());

  // The whole candidate list is filtered once through the workspace mapping with the rules' filter
  // operation.
  candidates = func::opening::mapping_filter(
      candidates, joxlib::workspace::get_mapping_items(*access.workspace()), access, rules.filter_operation);
  joxlib::log::trace("arc_file_list--{}", candidates.size());
  return candidates;
}

OwnEdits find_own_edits(RepoDB& repo, int64_t host_id, const std::vector<std::string>& candidates) {
  OwnEdits own;
  own.file_ids = repo.file->lock()->query(candidates);
  const auto items = repo.edit->lock()->query_item_by_file_id_opt_list(own.file_ids);
  std::vector<std::optional<std::vector<int64_t>>> pendings;
  pendings.reserve(items.size());
  for (const auto& rows : items) {
    if (!rows) {
      // An empty entry keeps `pendings` aligned with `candidates`, so the owner lookup stays
      // position by position.
      pendings.emplace_back();
      continue;
    }
    std::vector<int64_t> list;
    for (const auto& row : *rows) list.push_back(row.pending);
    pendings.emplace_back(std::move(list));
  }
  const auto owners = repo.change_host->lock()->query_by_pendinglist_opt_vec(pendings);

  // Each position keeps its default value unless one of the candidate's edit rows belongs to
  // host_id.
  own.edit_ids.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!items[i]) continue;
    if (!owners[i]) {
      joxlib::log::error("edit item list has no host id list");
      continue;
    }
    for (size_t j = 0; j < items[i]->size(); ++j) {
      // owners[i] parallels the rows of items[i]: entry j is the host of row j's pending change.
      const auto& owner = (*owners[i])[j];
      if (!owner) {
        joxlib::log::error("edit id {} -- no host id", (*items[i])[j].id);
        continue;
      }
      if (*owner == host_id) {
        own.edit_ids[i] = (*items[i])[j].id;
        // The first row owned by host_id, in row order, is taken. Any later own row of the same
        // file is ignored.
        break;
      }
    }
  }
  return own;
}

}  // namespace func::opened_choice
