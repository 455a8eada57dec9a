// Workspaces: the row record of the workspace table and its mapping text.
//
// A workspace is a named, server-side description of one client directory
// tree: its root on the client machine and a mapping text saying which arc
// paths appear where below that root and which are left out. Every command
// that works in a workspace loads the row by name and parses its mapping text
// here into an ordered list of mapping items; the path conversions work on
// that list. The parsed list is never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// One row of the workspace table. Its JSON form (workspace query and list)
// has the keys in field order.
struct WorkspaceItem {
  int64_t id = 0;
  std::string name;         // as the client sent it
  std::string root;         // client directory, stored ending in exactly one "/"
  std::string mapping;      // the mapping text, as the client sent it
  std::string description;
  int64_t lock = 0;         // stored and returned, never tested
  std::string user;         // who last wrote the row
  std::string host;         // from which client host
  int64_t time = 0;         // when, milliseconds since the Unix epoch (UTC)

  static constexpr std::string_view record_name = "WorkspaceItem";
  static constexpr auto fields = std::tuple{
      field("id", &WorkspaceItem::id),
      field("name", &WorkspaceItem::name),
      field("root", &WorkspaceItem::root),
      field("mapping", &WorkspaceItem::mapping),
      field("description", &WorkspaceItem::description),
      field("lock", &WorkspaceItem::lock),
      field("user", &WorkspaceItem::user),
      field("host", &WorkspaceItem::host),
      field("time", &WorkspaceItem::time),
  };
};

// One parsed mapping line.
struct MappingItem {
  std::string arc;                   // normalised arc pattern; ending in "/" it names a directory
  std::optional<std::string> local;  // root + the line's local part; none for "-pattern" alone
  bool include = true;               // false for an exclusion line ("-" first)

  bool operator==(const MappingItem&) const = default;
};

namespace workspace {

// The stored form of a workspace root: trimmed, every "\" turned into "/",
// every trailing "/" removed and exactly one appended ("C:\ws\" and "C:/ws"
// both give "C:/ws/"; a root of slashes only gives "/").
std::string normalize_root(std::string_view root);

// Parses the item's mapping text under its stored root. Lines of the form
//   [-]arc-pattern [--> local-part]
// one per "\n"; blank lines and lines starting with "#" are skipped, and so is
// any line of no known form (an inclusion needs exactly two parts, an exclusion
// one or two). Each part is trimmed and loses its trailing dots ("//p/..." is
// "//p/"); the local part also loses its leading "./". When several lines name
// the same arc pattern the last one wins; items keep the order of their lines.
// Never fails.
std::vector<MappingItem> get_mapping_items(const WorkspaceItem& item);

}  // namespace workspace
}  // namespace joxlib
