// Conversions between arc paths and paths under a root directory, and
// through a workspace's mapping list.
//
// An arc path is "//" followed by the path relative to the arc root, with "/"
// separators; a trailing "/" names a directory. These conversions are pure text
// work: they never touch the file system and refuse by returning none (plain
// conversions) or an unmapped outcome (conversions through a mapping list).
// Every path argument is normalised (Normalize::normalize) first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "joxlib/workspace.hpp"

namespace joxlib::convertor {

// The path under root that an arc path stands for: //a/b.txt under /w/ gives
// /w/a/b.txt, // gives /w/. None when the arc path does not begin with "//".
// An arc path with a "." or ".." component is refused (none), so no arc path
// can name anything outside the root.
std::optional<std::string> arc_to_local(std::string_view arc, std::string_view root);

// The arc path of a local path under root: /w/a/b under /w gives //a/b. None
// when the local path does not lie under root.
std::optional<std::string> local_to_arc(std::string_view local, std::string_view root);

// The version marker of an arc file in the arc tree: the empty file "v" in the
// directory at the file's place, e.g. //a/b.txt under /srv/arc gives
// /srv/arc/a/b.txt/v. None when arc_to_local gives none.
std::optional<std::string> arcfile_to_version(std::string_view arc, std::string_view arc_root);

// What a conversion through a mapping list found for one path.
struct MapOutcome {
  enum class Kind : uint8_t {
    Unmapped,  // no item covers the path
    Excluded,  // the deciding item is an exclusion line
    Mapped,    // the deciding item is an inclusion line; `path` is the result
  };
  Kind kind = Kind::Unmapped;
  std::string path;  // the converted path when mapped, empty otherwise

  static MapOutcome unmapped() { return {}; }
  static MapOutcome excluded() { return {Kind::Excluded, {}}; }
  static MapOutcome mapped(std::string path) { return {Kind::Mapped, std::move(path)}; }
  bool is_mapped() const { return kind == Kind::Mapped; }
  bool is_excluded() const { return kind == Kind::Excluded; }
  bool is_unmapped() const { return kind == Kind::Unmapped; }
  bool operator==(const MapOutcome&) const = default;
};

// Whether a mapping side (an arc pattern or a local) covers a path: the
// normalised path equals the side, or the side ends in "/" and the path begins
// with it. A side without a trailing "/" covers only itself; an empty side
// covers only the empty path.
bool side_covers(std::string_view side, std::string_view path);

// The local path of an arc path through a mapping list. The items are walked
// from the last line to the first, so the last line whose arc pattern covers
// the path decides: an exclusion gives excluded, an inclusion gives its local
// followed by the rest of the path after the pattern (plain concatenation: the
// line //a/ --> a maps //a/x to <root>ax). With the lines //a/ --> a/ and then
// -//a/b/, //a/b/c is excluded and //a/c mapped.
MapOutcome arc_to_local_by_workspace(std::string_view arc, const std::vector<MappingItem>& items);

// The mirror image on the local side: the last item that has a local covering
// the path decides; an inclusion gives its arc pattern followed by the rest of
// the local path after its local, an exclusion gives excluded. An exclusion
// line without a local part never acts on a local path.
MapOutcome local_to_arc_by_workspace(std::string_view local, const std::vector<MappingItem>& items);

// The arc patterns of the inclusion lines at or below a directory, in line
// order. A path longer than "/" that begins with "//" is an arc path and is
// compared with the items' arc patterns; any other path is a local path and
// is compared with the items' locals. The path covers a side as side_covers
// does with the roles swapped (equal, or the path ends in "/" and the side
// begins with it). Exclusion lines are never collected.
std::vector<std::string> list_child_arc_in_workspace(std::string_view path, const std::vector<MappingItem>& items);

// Arc paths split by kind, each list in input order.
struct FilesAndDirs {
  std::vector<std::string> files;  // paths not ending in "/" (an empty text too)
  std::vector<std::string> dirs;   // paths ending in "/"
};

// Splits arc paths into files and directories.
FilesAndDirs partition_arc_paths(const std::vector<std::string>& paths);

}  // namespace joxlib::convertor
