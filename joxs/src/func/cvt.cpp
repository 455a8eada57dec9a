// Resolution of request paths through the caller's workspace (see cvt.hpp).
#include "func/cvt.hpp"

#include <string>

#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"

namespace func::cvt {
namespace {

namespace convertor = joxlib::convertor;
using joxlib::MsgFlags;

// Keeps the arc paths in their canonical spelling and reports each of the
// others to the client: an arc path with a "." or ".." component could name
// something outside the arc once it becomes an arc-tree or local path.
std::vector<std::string> keep_valid(joxlib::JoxStreamExt& conn, std::vector<std::string> arcs) {
  std::vector<std::string> out;
  out.reserve(arcs.size());
  for (std::string& arc : arcs) {
    if (joxlib::is_canonical_arc_path(arc)) {
      out.push_back(std::move(arc));
    } else {
      conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(arc));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> get_arc_list_in_workspace(joxlib::JoxStreamExt& conn, std::string_view path,
                                                   const joxlib::WorkspaceItem& workspace) {
  const std::string s = joxlib::Normalize::normalize(path);
  const std::vector<joxlib::MappingItem> items = joxlib::workspace::get_mapping_items(workspace);
  const bool is_arc = s.size() > 1 && s.starts_with("//");
  // An arc path is taken only as it is spelled: a blank around it or a "\"
  // in it would be a second name of the same file. A local path is
  // normalised and converted, whatever its separators.
  if (is_arc && !joxlib::is_canonical_arc_path(path)) {
    conn.send_mf(MsgFlags::Warning, joxlib::invalid_path_text(path));
    return {};
  }

  const convertor::MapOutcome outcome =
      is_arc ? convertor::arc_to_local_by_workspace(s, items) : convertor::local_to_arc_by_workspace(s, items);
  if (outcome.is_excluded()) return {};
  if (outcome.is_mapped()) return keep_valid(conn, {is_arc ? s : outcome.path});

  // Not covered by any line: a directory still stands for the inclusion lines
  // at or below it.
  if (s.ends_with('/')) {
    std::vector<std::string> children = convertor::list_child_arc_in_workspace(s, items);
    if (!children.empty()) return keep_valid(conn, std::move(children));
  }
  conn.send_mf(MsgFlags::Error, s + std::string(kNotMapped));
  return {};
}

}  // namespace func::cvt
