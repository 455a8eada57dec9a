// Workspace root normalisation and the mapping-text parser.
#include "joxlib/workspace.hpp"

#include <algorithm>
#include <set>

#include "joxlib/path.hpp"

namespace joxlib::workspace {
namespace {

constexpr std::string_view kArrow = "-->";

// Splits at every occurrence of sep; a text without sep is one part.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// A part of a mapping line: trimmed, then every "." at its end removed, so
// "//proj/..." reads as "//proj/".
std::string_view clean_part(std::string_view part) {
  part = trim_white_space(part);
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  return part;
}

}  // namespace

std::string normalize_root(std::string_view root) {
  std::string out = Normalize::normalize(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.push_back('/');
  return out;
}

std::vector<MappingItem> get_mapping_items(const WorkspaceItem& item) {
  std::vector<MappingItem> items;
  for (std::string_view raw : split(item.mapping, "\n")) {
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string_view> parts = split(line, kArrow);
    for (auto& part : parts) part = clean_part(part);

    std::optional<std::string> local;
    if (parts.size() >= 2) {
      std::string_view rest = parts[1];
      while (rest.starts_with("./")) rest.remove_prefix(2);
      local = item.root + Normalize::normalize(rest);
    }

    if (line.front() == '-') {
      // A line that starts with "-->" has no pattern at all: skipped.
      if (parts[0].empty()) continue;
      if (parts.size() > 2) continue;
      std::string arc = Normalize::normalize(parts[0].substr(1));
      items.push_back({std::move(arc), parts.size() == 2 ? std::move(local) : std::nullopt, false});
    } else {
      if (parts.size() != 2) continue;
      items.push_back({Normalize::normalize(parts[0]), std::move(local), true});
    }
  }

  // The last line naming a pattern wins; survivors keep their line order.
  std::set<std::string> seen;
  std::vector<MappingItem> kept;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (seen.insert(it->arc).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace joxlib::workspace
