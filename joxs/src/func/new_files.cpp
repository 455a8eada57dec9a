// Storing new arc paths without marker collisions (see new_files.hpp).
#include "func/new_files.hpp"

#include <optional>

#include "joxlib/path.hpp"

namespace func::new_files {
namespace {

// The same rule as FileDB::marker_collision, between two texts.
bool collide(const std::string& a, const std::string& b) {
  auto continues = [](const std::string& p, const std::string& f) {
    const std::string v = f + "/v";
    return p == v || p.starts_with(v + "/");
  };
  return continues(a, b) || continues(b, a);
}

}  // namespace

Stored store(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths) {
  return repo.file->with([&](joxlib::db::FileDB& files) {
    Stored out;
    const auto known = files.query(paths);
    std::vector<std::string> added;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      std::optional<std::string> other;
      if (!known[i]) {
        other = files.marker_collision(path);
        for (size_t j = 0; !other && j < added.size(); ++j) {
          if (collide(path, added[j])) other = added[j];
        }
      }
      if (other) {
        out.refused.push_back(path + " -- collides with the arc-tree entry of " + *other + ", ignore");
        continue;
      }
      if (!known[i]) added.push_back(path);
      out.paths.push_back(path);
    }
    out.ids = files.add_if_not_exist(out.paths);
    return out;
  });
}

}  // namespace func::new_files
