// The storing of new arc paths: a new path whose arc-tree entry would collide
// with a stored file's, or with an earlier new path's of the same list, is
// refused naming the other path; the rest are stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "func/new_files.hpp"
#include "joxlib/db/repo.hpp"

using joxlib::db::RepoDB;

namespace {

class NewFiles : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  RepoDB repo = RepoDB::open([this](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
};

std::string refusal(const std::string& path, const std::string& other) {
  return path + " -- collides with the arc-tree entry of " + other + ", ignore";
}

TEST_F(NewFiles, CollisionsWithStoredAndEarlierNewPaths) {
  repo.file->lock()->add_if_not_exist({"//s/f", "//s/g/v/x"});
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"below a stored file's marker", {"//s/f/v", "//s/f/v/deep", "//s/f/vx", "//s/f/w/v"},
       {"//s/f/vx", "//s/f/w/v"}, {refusal("//s/f/v", "//s/f"), refusal("//s/f/v/deep", "//s/f")}},
      {"a stored file below the new path's marker", {"//s/g", "//s/g/v"}, {"//s/g/v"}, {refusal("//s/g", "//s/g/v/x")}},
      {"a stored path is kept as it is", {"//s/f", "//s/g/v/x"}, {"//s/f", "//s/g/v/x"}, {}},
      {"a later new path continues an earlier one", {"//n/a", "//n/a/v", "//n/a/v/b", "//n/a/vv"},
       {"//n/a", "//n/a/vv"}, {refusal("//n/a/v", "//n/a"), refusal("//n/a/v/b", "//n/a")}},
      {"a later new path is continued by earlier ones: the earliest is named",
       {"//m/a/v/y", "//m/a/v/x", "//m/a/v", "//m/a"},
       {"//m/a/v/y", "//m/a/v/x", "//m/a/v"}, {refusal("//m/a", "//m/a/v/y")}},
      {"continued at two depths: the earliest is named", {"//k/a/v/b", "//k/a", "//k/a/v/b/v/c"},
       {"//k/a/v/b"}, {refusal("//k/a", "//k/a/v/b"), refusal("//k/a/v/b/v/c", "//k/a/v/b")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const func::new_files::Stored stored = func::new_files::store(repo, k.paths);
    EXPECT_EQ(stored.paths, k.kept);
    EXPECT_EQ(stored.refused, k.refused);
    EXPECT_EQ(stored.ids, repo.file->lock()->add_if_not_exist(k.kept));
  }
}

// A long list of new paths, with a colliding pair every thousand paths, is
// stored whole but for the refused ones.
TEST_F(NewFiles, ALongListIsStoredWhole) {
  std::vector<std::string> paths;
  std::vector<std::string> refused;
  for (int i = 0; i < 5000; ++i) {
    paths.push_back("//big/d" + std::to_string(i % 100) + "/f" + std::to_string(i));
    if (i % 1000 == 0) {
      paths.push_back(paths.back() + "/v/x");
      refused.push_back(refusal(paths.back(), paths[paths.size() - 2]));
    }
  }
  const func::new_files::Stored stored = func::new_files::store(repo, paths);
  EXPECT_EQ(stored.paths.size(), 5000u);
  EXPECT_EQ(stored.refused, refused);
  EXPECT_EQ(stored.ids.size(), 5000u);
}

}  // namespace
