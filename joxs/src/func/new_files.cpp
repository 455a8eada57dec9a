// Storing new arc paths without marker collisions (see new_files.hpp).
#include "func/new_files.hpp"

#include <map>
#include <optional>
#include <string_view>

#include "joxlib/path.hpp"

namespace func::new_files {
namespace {

// The new paths of one request kept so far, each with its position, ordered
// by text: a collision of a further path with any of them is found with a
// few ordered look-ups instead of a comparison with each.
class NewPaths {
 public:
  void add(const std::string& path) { paths_.emplace(path, paths_.size()); }

  // The earliest kept path whose marker collides with `path`'s (the rule of
  // FileDB::marker_collision, between two new paths): one continues the
  // other with the component "v".
  std::optional<std::string> collision(const std::string& path) const {
    const Entry* first = nullptr;
    const auto take = [&](const Entry& e) {
      if (!first || e.second < first->second) first = &e;
    };
    // `path` continues a kept F: F is `path` cut before one of its "/v"
    // components.
    for (size_t at = path.find("/v"); at != std::string::npos; at = path.find("/v", at + 1)) {
      const size_t end = at + 2;
      if (end != path.size() && path[end] != '/') continue;
      if (const auto f = paths_.find(std::string_view(path).substr(0, at)); f != paths_.end()) take(*f);
    }
    // A kept path continues `path`: it is path + "/v" or lies below path + "/v/".
    const std::string v = path + "/v";
    if (const auto f = paths_.find(v); f != paths_.end()) take(*f);
    const std::string below = v + "/";
    for (auto f = paths_.lower_bound(below); f != paths_.end() && f->first.starts_with(below); ++f) take(*f);
    if (!first) return std::nullopt;
    return first->first;
  }

 private:
  using Entry = std::pair<const std::string, size_t>;
  std::map<std::string, size_t, std::less<>> paths_;
};

}  // namespace

Stored store(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths) {
  return repo.file->with([&](joxlib::db::FileDB& files) {
    Stored out;
    const auto known = files.query(paths);
    NewPaths added;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      std::optional<std::string> other;
      if (!known[i]) {
        other = files.marker_collision(path);
        if (!other) other = added.collision(path);
      }
      if (other) {
        out.refused.push_back(path + " -- collides with the arc-tree entry of " + *other + ", ignore");
        continue;
      }
      if (!known[i]) added.add(path);
      out.paths.push_back(path);
    }
    out.ids = files.add_if_not_exist(out.paths);
    return out;
  });
}

}  // namespace func::new_files
