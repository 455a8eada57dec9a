// FreshEntries: which notes a settle syncs and forgets, seen through a
// stand-in for the sync calls.
#include "joxlib/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using joxlib::FreshEntries;
using joxlib::SyncScope;

// A fresh directory, removed at the end.
struct TempDir {
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / "fresh-XXXXXX").string();
    if (const char* made = ::mkdtemp(pattern.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// Every sync asked for, in order.
struct Call {
  fs::path path;
  SyncScope scope;
};

// A stand-in that records each call, runs `during` once inside the first
// call (what another thread does while a sync runs), and reports success.
struct Recorder {
  std::vector<Call> calls;
  std::function<void()> during;
  FreshEntries::Syncer syncer() {
    return [this](const fs::path& path, SyncScope scope) {
      calls.push_back(Call{path, scope});
      if (during) std::exchange(during, nullptr)();
      return true;
    };
  }
  size_t count(SyncScope scope) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.scope == scope;
    return n;
  }
};

// Makes `n` content-like folders `root/dN/sub` through `fresh`: 2n names in
// n + 1 directories.
std::vector<fs::path> make_folders(FreshEntries& fresh, const fs::path& root, int n) {
  std::vector<fs::path> made;
  for (int i = 0; i < n; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i)) / "sub";
    fresh.make_dirs(dir);
    made.push_back(dir);
  }
  return made;
}

TEST(FreshEntries, FewDirectoriesAreSyncedOneByOneFromTheTopAndForgotten) {
  TempDir root;
  Recorder rec;
  FreshEntries fresh(rec.syncer());
  const auto made = make_folders(fresh, root.path, 2);

  fresh.settle(made, root.path);
  // The root (for d0 and d1), then each dN for its sub; nothing twice.
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.count(SyncScope::Path), 3u);
  EXPECT_EQ(rec.calls[0].path, root.path);
  for (const fs::path& dir : made) {
    EXPECT_FALSE(fresh.noted(dir));
    EXPECT_FALSE(fresh.noted(dir.parent_path()));
  }
  // Nothing noted: a second settle syncs nothing.
  fresh.settle(made, root.path);
  EXPECT_EQ(rec.calls.size(), 3u);
}

// A name removed and made again while its directory is being synced is a new
// note, which the sync that began before it must not forget: in the branch
// that syncs directories one by one and in the one that runs a syncfs.
TEST(FreshEntries, ANameNotedAgainDuringTheSyncStaysNoted) {
  for (const int folders : {2, 12}) {
    SCOPED_TRACE(folders);
    TempDir root;
    Recorder rec;
    FreshEntries fresh(rec.syncer());
    const auto made = make_folders(fresh, root.path, folders);
    const fs::path again = made.front();
    rec.during = [&] { fresh.make(again, [] { return true; }); };

    fresh.settle(made, root.path);
    EXPECT_EQ(rec.count(SyncScope::FileSystem), folders > 8 ? 1u : 0u);
    EXPECT_TRUE(fresh.noted(again));
    EXPECT_FALSE(fresh.noted(made.back()));
    EXPECT_FALSE(fresh.noted(again.parent_path()));
  }
}

// A syncfs of one root's file system says nothing of another root's names:
// the content store may lie on its own disk.
TEST(FreshEntries, ASyncfsForgetsNothingUnderAnotherRoot) {
  TempDir arc;
  TempDir store;
  Recorder rec;
  FreshEntries fresh(rec.syncer());
  const auto waiting = make_folders(fresh, store.path, 1);  // an upload under way
  const auto markers = make_folders(fresh, arc.path, 12);

  fresh.settle(markers, arc.path);
  ASSERT_EQ(rec.count(SyncScope::FileSystem), 1u);
  EXPECT_EQ(rec.calls.front().path, arc.path);
  EXPECT_FALSE(fresh.noted(markers.back()));
  EXPECT_TRUE(fresh.noted(waiting.front()));
  EXPECT_TRUE(fresh.noted(waiting.front().parent_path()));

  // The store's own settle then syncs them.
  rec.calls.clear();
  fresh.settle(waiting, store.path);
  EXPECT_EQ(rec.count(SyncScope::Path), 2u);
  EXPECT_FALSE(fresh.noted(waiting.front()));
}

// Under the root, a folder that leads to another file system (here a
// symbolic link to /dev/shm) is not covered by the root's syncfs: its names
// are synced on their own, and only then forgotten.
TEST(FreshEntries, ANameOnAnotherDeviceUnderTheRootIsSyncedOnItsOwn) {
  TempDir root;
  TempDir elsewhere("/dev/shm");
  struct stat a {};
  struct stat b {};
  ASSERT_EQ(::stat(root.path.c_str(), &a), 0);
  if (elsewhere.path.empty() || ::stat(elsewhere.path.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fs::create_directory_symlink(elsewhere.path, root.path / "linked");
  Recorder rec;
  FreshEntries fresh(rec.syncer());
  auto made = make_folders(fresh, root.path, 10);
  const fs::path away = root.path / "linked" / "x";
  fresh.make_dir(away);
  made.push_back(away);

  fresh.settle(made, root.path);
  EXPECT_EQ(rec.count(SyncScope::FileSystem), 1u);
  ASSERT_EQ(rec.count(SyncScope::Path), 1u);
  EXPECT_EQ(rec.calls.back().path, root.path / "linked");
  EXPECT_FALSE(fresh.noted(away));
  EXPECT_FALSE(fresh.noted(made.front()));
}

TEST(FreshEntries, AFailedSyncForgetsNothing) {
  TempDir root;
  FreshEntries fresh([](const fs::path&, SyncScope) -> bool { throw joxlib::os_error(EIO); });
  const auto made = make_folders(fresh, root.path, 12);
  EXPECT_THROW(fresh.settle(made, root.path), joxlib::JoxError);
  EXPECT_THROW(fresh.settle({made.front()}, root.path), joxlib::JoxError);
  for (const fs::path& dir : made) EXPECT_TRUE(fresh.noted(dir));
}

}  // namespace
