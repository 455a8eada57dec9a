// The clean-up of erased files' arc-tree entries (see erasing.hpp).
#include "func/erasing.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/logger.hpp"

namespace func::erasing {
namespace {

namespace fs = std::filesystem;

// The entry directory of a "v" location when it lies strictly below the arc
// root once symbolic links and "." or ".." are resolved; none otherwise.
std::optional<fs::path> entry_dir_below_root(const fs::path& version, const std::string& arc_root) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::path(arc_root), ec);
  if (ec) return std::nullopt;
  const fs::path dir = fs::weakly_canonical(version.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return dir;
}

// Removes the entry directory when it exists and is empty. A failure is only
// logged: the directory of //a/b also holds the entry of //a/b/c, and that
// one must stay.
void remove_entry_dir(const fs::path& dir, const std::string& shown) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  if (!fs::remove(dir, ec) && ec) {
    joxlib::log::error("failed to remove dir {}, err:{}", shown, joxlib::os_error(ec.value()).detail);
  }
}

}  // namespace

std::set<std::string> live_queued_paths(joxlib::db::RepoDB& repo) {
  const std::vector<std::string> queued =
      repo.erasing->with([](joxlib::db::ErasingDB& t) { return t.get_path_list(); });
  std::set<std::string> live;
  if (queued.empty()) return live;
  const auto ids = repo.file->with([&](joxlib::db::FileDB& t) { return t.query(queued); });
  for (size_t i = 0; i < queued.size() && i < ids.size(); ++i) {
    if (ids[i]) live.insert(queued[i]);
  }
  return live;
}

std::vector<std::string> cleanup_erasing(const std::string& arc_root,
                                         joxlib::db::Guarded<joxlib::db::ErasingDB>& erasing,
                                         const std::set<std::string>& live) {
  return erasing.with([&](joxlib::db::ErasingDB& queue) {
    const std::vector<std::string> queued = queue.get_path_list();
    std::vector<std::string> cleaned;
    std::vector<std::string> failed;
    for (const std::string& path : queued) {
      if (live.count(path) != 0) {
        // The entry belongs to the file stored at this path now.
        cleaned.push_back(path);
        continue;
      }
      const std::optional<std::string> version = joxlib::convertor::arcfile_to_version(path, arc_root);
      if (!version) {
        // Nothing in the arc tree can belong to it: keeping it queued would
        // only carry it through every later clean-up.
        joxlib::log::error("erasing queue path {} has no arc-tree entry, dropped", path);
        cleaned.push_back(path);
        continue;
      }
      const fs::path shown_dir = fs::path(*version).parent_path();
      const std::optional<fs::path> dir = entry_dir_below_root(*version, arc_root);
      if (!dir) {
        joxlib::log::error("refuse to clean up {} -- its entry is not below the arc root", path);
        continue;
      }
      const fs::path marker = *dir / "v";
      std::error_code ec;
      if (fs::is_regular_file(marker, ec)) {
        fs::remove(marker, ec);
        if (ec) {
          failed.push_back(path);
          continue;
        }
      }
      remove_entry_dir(*dir, shown_dir.string());
      cleaned.push_back(path);
    }
    if (!cleaned.empty()) queue.delete_(cleaned);
    return failed;
  });
}

}  // namespace func::erasing
