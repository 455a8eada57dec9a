// Conversions between arc paths and paths under a root directory, and
// through a workspace's mapping list.
#include "joxlib/convertor.hpp"

#include <utility>

#include "joxlib/path.hpp"

namespace joxlib::convertor {
namespace {

// Cuts a text at every "/", keeping empty pieces.
template <typename F>
void for_each_piece(std::string_view s, F&& f) {
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> arc_to_local(std::string_view arc_text, std::string_view root_text) {
  const std::string arc = Normalize::normalize(arc_text);
  std::string out = Normalize::normalize(root_text);
  if (arc.find('/') == std::string::npos) return std::nullopt;
  if (arc == "/") return out;
  if (arc.size() < 2 || arc[0] != '/' || arc[1] != '/') return std::nullopt;

  // Every piece after the leading "//" is appended the way a file-system path
  // is extended; an empty piece adds only the "/". A "." or ".." piece would
  // let an arc path name something outside the root, so it is refused.
  bool refused = false;
  for_each_piece(std::string_view(arc).substr(2), [&](std::string_view piece) {
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) refused = true;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(piece);
  });
  if (refused) return std::nullopt;
  return Normalize::normalize(out);
}

std::optional<std::string> local_to_arc(std::string_view local_text, std::string_view root_text) {
  const std::string local = Normalize::normalize(local_text);
  std::string root = Normalize::normalize(root_text);
  while (!root.empty() && root.back() == '/') root.pop_back();

  // Each piece of the trimmed root must equal the local path's piece at the
  // same place, so /home/u/ws matches /home/u/ws/a but not /home/u/wsx/a.
  size_t pos = 0;
  bool matched = true;
  for_each_piece(root, [&](std::string_view piece) {
    if (!matched) return;
    if (pos > local.size()) {
      matched = false;
      return;
    }
    const size_t end = std::min(local.find('/', pos), local.size());
    if (std::string_view(local).substr(pos, end - pos) != piece) {
      matched = false;
      return;
    }
    pos = end + 1;
  });
  if (!matched) return std::nullopt;
  const std::string rest = pos <= local.size() ? local.substr(pos - 1) : std::string();
  return Normalize::normalize("/" + rest);
}

std::optional<std::string> arcfile_to_version(std::string_view arc, std::string_view arc_root) {
  auto local = arc_to_local(arc, arc_root);
  if (!local) return std::nullopt;
  return *local + "/v";
}

namespace {

// Whether the (normalised) arc path of a request is an arc path rather than a
// local one: longer than "/" and beginning with "//".
bool looks_like_arc(std::string_view s) { return s.size() > 1 && s.starts_with("//"); }

bool covers_normalised(std::string_view side, std::string_view path) {
  if (path == side) return true;
  return !side.empty() && side.back() == '/' && path.starts_with(side);
}

}  // namespace

bool side_covers(std::string_view side, std::string_view path) {
  return covers_normalised(side, Normalize::normalize(path));
}

MapOutcome arc_to_local_by_workspace(std::string_view arc_text, const std::vector<MappingItem>& items) {
  const std::string arc = Normalize::normalize(arc_text);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!covers_normalised(it->arc, arc)) continue;
    if (!it->include) return MapOutcome::excluded();
    // The parser never makes an inclusion without a local; should one appear,
    // it cannot decide and an earlier line may.
    if (!it->local) continue;
    return MapOutcome::mapped(*it->local + arc.substr(it->arc.size()));
  }
  return MapOutcome::unmapped();
}

MapOutcome local_to_arc_by_workspace(std::string_view local_text, const std::vector<MappingItem>& items) {
  const std::string local = Normalize::normalize(local_text);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!it->local || !covers_normalised(*it->local, local)) continue;
    if (!it->include) return MapOutcome::excluded();
    return MapOutcome::mapped(it->arc + local.substr(it->local->size()));
  }
  return MapOutcome::unmapped();
}

std::vector<std::string> list_child_arc_in_workspace(std::string_view path_text,
                                                     const std::vector<MappingItem>& items) {
  const std::string path = Normalize::normalize(path_text);
  const bool arc = looks_like_arc(path);
  std::vector<std::string> out;
  for (const MappingItem& item : items) {
    if (!item.include) continue;
    if (arc) {
      if (covers_normalised(path, item.arc)) out.push_back(item.arc);
    } else if (item.local && covers_normalised(path, *item.local)) {
      out.push_back(item.arc);
    }
  }
  return out;
}

FilesAndDirs partition_arc_paths(const std::vector<std::string>& paths) {
  FilesAndDirs out;
  for (const std::string& path : paths) {
    if (!path.empty() && path.back() == '/') {
      out.dirs.push_back(path);
    } else {
      out.files.push_back(path);
    }
  }
  return out;
}

}  // namespace joxlib::convertor
