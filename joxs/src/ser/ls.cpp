// The ls command (see ls.hpp).
#include "ser/ls.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "func/access.hpp"
#include "func/arc_walk.hpp"
#include "func/cvt.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/ls.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/record.hpp"
#include "joxlib/text.hpp"
#include "joxlib/workspace.hpp"

namespace ser::ls {
namespace {

namespace fs = std::filesystem;
using joxlib::JoxError;
using joxlib::LsHeader;
using joxlib::MappingItem;
using joxlib::MsgFlags;

// One listed path and what was found in it.
struct Listing {
  std::string path;
  std::vector<std::string> entries;
};

std::string info_fields(const LsHeader& h) {
  std::string paths;
  joxlib::render_list_lines(paths, h.path_list);
  return fmt::format("user:{}, host:{}, workspace:{}, path_list:{}, ls_dir:{}, recur:{}, indel:{}, rgx:{}", h.user,
                     h.host, h.workspace, paths, h.ls_dir, h.recur, h.indel, h.rgx);
}

// The reply: [[path, [entries...]], ...].
std::string render(const std::vector<Listing>& listings) {
  std::string out = "[";
  for (size_t i = 0; i < listings.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    out += joxlib::to_json(listings[i].path);
    out += ',';
    out += joxlib::to_json(listings[i].entries);
    out += ']';
  }
  out += ']';
  return out;
}

// A directory the caller may see: a grant for "ls" covers it, or some grant
// lies at or below it.
bool ls_or_below(const func::access::Access& acc, const std::string& path) {
  return acc.allows("ls", path) || joxlib::privilege_contains_arc(path, acc.grants());
}

bool mapped(const std::string& arc, const std::vector<MappingItem>& items) {
  return joxlib::convertor::arc_to_local_by_workspace(arc, items).is_mapped();
}

// A listed path as the directory its entries are joined to: with its "/".
std::string as_dir(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

// The entries of one directory of the arc tree, one level deep, in the order
// the directory read gives them; unreadable entries are passed over, and a
// directory reached through a link out of the arc root has none.
std::vector<fs::path> entries_of(const std::string& local_dir, const std::string& arc_root) {
  std::vector<fs::path> out;
  if (!func::arc_walk::inside_arc_root(local_dir, arc_root)) return out;
  std::error_code ec;
  fs::directory_iterator it(local_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

// A sub-directory that is not an arc file's entry: a real directory (not a
// link) in which "v", when present, is a directory.
bool is_plain_dir(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(entry, ec)) || ec) return false;
  const fs::file_status v = fs::symlink_status(entry / "v", ec);
  return !fs::exists(v) || fs::is_directory(v);
}

// The text after the last "/" of a normalised path.
std::string base_name(const std::string& path) {
  const std::string normal = joxlib::Normalize::normalize(path);
  const size_t slash = normal.rfind('/');
  return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

// The visibility pass: one transaction over file.db and file_size.db with
// both mutexes held; `keep(st, listing, name)` runs the statement for one
// name and says whether it stays.
template <class Keep>
void visibility_pass(joxlib::db::RepoDB& repo, std::vector<Listing>& listings, Keep&& keep) {
  auto held = joxlib::db::lock_in_order(*repo.file, *repo.file_size);
  auto& [file, file_size] = held.tables;
  joxlib::db::MultiFileRead tx(repo.read_views->view({&file, &file_size}));
  tx.begin();
  {
    joxlib::db::Statement st(tx.conn(), kVisibility);
    for (Listing& listing : listings) {
      std::vector<std::string> kept;
      for (std::string& name : listing.entries) {
        st.tryReset();
        st.clearBindings();
        if (keep(st, listing, name)) kept.push_back(std::move(name));
      }
      listing.entries = std::move(kept);
    }
    st.tryReset();
  }
  tx.commit();
}

// One row of the visibility statement.
struct Row {
  std::string path;
  std::optional<int64_t> size;
};

// Steps the statement once: false when it is done (or stepping fails);
// otherwise `row` holds the row, or none when the row cannot be read.
bool step(joxlib::db::Statement& st, std::optional<Row>& row) {
  try {
    if (!st.executeStep()) return false;
  } catch (const JoxError&) {
    return false;
  }
  try {
    row = Row{joxlib::db::col_text(st, 0), joxlib::db::col_opt_i64(st, 1)};
  } catch (const JoxError&) {
    row.reset();
  }
  return true;
}

// The request's paths as arc paths: an arc path only in its canonical
// spelling, a local path converted under the workspace root (whatever its
// separators) to a canonical arc path; every other path has no place in the
// arc and is reported.
std::vector<std::string> request_arcs(joxlib::JoxStreamExt& conn, const LsHeader& req,
                                      const joxlib::WorkspaceItem& workspace) {
  std::vector<std::string> arcs;
  for (const std::string& path : req.path_list) {
    if (path.size() >= 2 && path.starts_with("//")) {
      if (!joxlib::is_canonical_arc_path(path)) {
        conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(path));
        continue;
      }
      arcs.push_back(path);
      continue;
    }
    const std::optional<std::string> arc = joxlib::convertor::local_to_arc(path, workspace.root);
    if (!arc) {
      conn.send_mf(MsgFlags::Error, path + " -- invalid path, ignore.");
      continue;
    }
    if (!joxlib::is_canonical_arc_path(*arc)) {
      conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(*arc));
      continue;
    }
    arcs.push_back(*arc);
  }
  return arcs;
}

// The arc paths that list something: `listed` the request's paths (for the
// one-level listings), `expanded` what the workspace resolves them to (for
// the recursive one), each kept when its place in the arc tree exists and the
// caller may see it.
struct Places {
  std::vector<std::string> listed;
  std::vector<std::string> expanded;
};

Places resolve(joxlib::JoxStreamExt& conn, const std::vector<std::string>& arcs, const func::access::Access& acc,
               const std::string& arc_root) {
  Places out;
  for (const std::string& a : arcs) {
    // No arc path: the conversion has said why (or the path is excluded).
    std::vector<std::string> resolved = func::cvt::get_arc_list_in_workspace(conn, a, *acc.workspace());
    if (resolved.empty()) continue;
    std::vector<std::string> found;
    for (std::string& p : resolved) {
      const auto local = joxlib::convertor::arc_to_local(p, arc_root);
      if (!local) {
        conn.send_mf(MsgFlags::Error, a + " -- invalid path, ignore.");
        continue;
      }
      std::error_code ec;
      if (!fs::exists(*local, ec)) {
        conn.send_mf(MsgFlags::Error, a + " -- not exist, ignore");
        continue;
      }
      found.push_back(std::move(p));
    }
    if (found.empty()) {
      conn.send_mf(MsgFlags::Error, a + " -- invalid path, ignore");
      continue;
    }
    out.listed.push_back(a);
    out.expanded.insert(out.expanded.end(), found.begin(), found.end());
  }
  std::erase_if(out.listed, [&](const std::string& p) { return !ls_or_below(acc, p); });
  std::erase_if(out.expanded, [&](const std::string& p) { return !ls_or_below(acc, p); });
  return out;
}

// A recursive listing: every stored file below the expanded paths that the
// workspace maps, the filter passes and the caller may list, whose latest
// version is live (or any version, with `indel`), in one listing without a
// path.
Listing list_recursively(joxlib::db::RepoDB& repo, const std::vector<std::string>& expanded,
                         const std::vector<MappingItem>& items, const func::access::Access& acc, bool indel) {
  std::vector<std::string> files;
  for (auto& list : repo.file->lock()->list_files(expanded)) {
    if (!list) continue;
    for (std::string& f : *list) {
      if (mapped(f, items) && acc.passes(f) && acc.allows("ls", f)) files.push_back(std::move(f));
    }
  }
  const auto ids = repo.file->lock()->query(files);
  const auto sizes = repo.file_size->lock()->get_last_size_by_fid_opt(ids);
  Listing all{"", {}};
  for (size_t i = 0; i < files.size(); ++i) {
    if (i >= ids.size() || !ids[i]) {
      joxlib::log::error("{} -- no file id", files[i]);
      continue;
    }
    if (i >= sizes.size() || !sizes[i]) continue;
    if (!sizes[i]->has_value() && !indel) continue;
    all.entries.push_back(std::move(files[i]));
  }
  return all;
}

// The name one entry of a listed directory shows, or none when it does not
// show: with `ls_dir` a plain sub-directory that the workspace maps, by its
// own name; otherwise an arc file's entry that the workspace maps and the
// caller may list, by the base name of its arc path. The filter applies to
// the name.
std::optional<std::string> entry_name(const fs::path& entry, bool ls_dir, const std::vector<MappingItem>& items,
                                      const func::access::Access& acc, const std::string& arc_root) {
  if (ls_dir) {
    if (!is_plain_dir(entry)) return std::nullopt;
    const auto arc = joxlib::convertor::local_to_arc(joxlib::Normalize::normalize(entry.string()) + "/", arc_root);
    if (!arc || !mapped(*arc, items)) return std::nullopt;
    std::string name = entry.filename().string();
    if (joxlib::utf8_error(name) || !acc.passes(name)) return std::nullopt;
    return name;
  }
  if (!func::arc_walk::is_arc_file_entry(entry)) return std::nullopt;
  const auto arc = joxlib::convertor::local_to_arc(entry.string(), arc_root);
  if (!arc || !mapped(*arc, items) || !acc.allows("ls", *arc)) return std::nullopt;
  std::string name = base_name(*arc);
  if (!acc.passes(name)) return std::nullopt;
  return name;
}

// The one-level listing of each listed path, walked in the arc tree.
std::vector<Listing> list_one_level(const std::vector<std::string>& listed, bool ls_dir,
                                    const std::vector<MappingItem>& items, const func::access::Access& acc,
                                    const std::string& arc_root) {
  std::vector<Listing> listings;
  for (const std::string& a : listed) {
    const auto local = joxlib::convertor::arc_to_local(a, arc_root);
    if (!local) continue;
    Listing listing{a, {}};
    for (const fs::path& entry : entries_of(*local, arc_root)) {
      if (auto name = entry_name(entry, ls_dir, items, acc, arc_root)) listing.entries.push_back(std::move(*name));
    }
    listings.push_back(std::move(listing));
  }
  return listings;
}

// What the tables let the one-level listings show: a sub-directory stays
// when it may be seen and a visible file lies in it; a file, without
// `indel`, when its latest version is not a delete.
void keep_visible(joxlib::db::RepoDB& repo, std::vector<Listing>& listings, const LsHeader& req,
                  const std::vector<MappingItem>& items, const func::access::Access& acc) {
  if (req.ls_dir) {
    visibility_pass(repo, listings, [&](joxlib::db::Statement& st, const Listing& listing, const std::string& name) {
      const std::string dir = as_dir(listing.path) + name + "/";
      if (!ls_or_below(acc, dir)) return false;
      st.bind(1, joxlib::db::glob_escape(dir) + "*");
      std::optional<Row> row;
      while (step(st, row)) {
        if (!row) continue;
        joxlib::log::trace("debug any iter --> {} -- {}", row->path, joxlib::to_debug(row->size));
        if ((req.indel || row->size) && mapped(row->path, items) && acc.allows("ls", row->path)) return true;
      }
      return false;
    });
  } else if (!req.indel) {
    visibility_pass(repo, listings, [&](joxlib::db::Statement& st, const Listing& listing, const std::string& name) {
      st.bind(1, joxlib::db::glob_escape(as_dir(listing.path) + name));
      std::optional<Row> row;
      return step(st, row) && row && row->size.has_value();
    });
  }
}

}  // namespace

void ls(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
        const joxs::JoxConfig& config) {
  auto [req, acc] =
      func::access::open<LsHeader>(conn, request, *repo, config, joxlib::CmdFlags::Ls, {.info = info_fields});
  const joxlib::WorkspaceItem& workspace = *acc.workspace();
  if (req.path_list.empty()) throw JoxError("no path to list");

  const Places places = resolve(conn, request_arcs(conn, req, workspace), acc, config.arc_root);
  const auto items = joxlib::workspace::get_mapping_items(workspace);
  if (req.recur && req.ls_dir) throw JoxError("recur is invaild to list directory");

  std::vector<Listing> listings;
  if (req.recur) {
    listings.push_back(list_recursively(*repo, places.expanded, items, acc, req.indel));
  } else {
    listings = list_one_level(places.listed, req.ls_dir, items, acc, config.arc_root);
    keep_visible(*repo, listings, req, items, acc);
  }
  conn.send_mf(MsgFlags::Recv, render(listings));
}

}  // namespace ser::ls
