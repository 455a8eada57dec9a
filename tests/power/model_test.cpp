// The power-cut model on logs written by hand: what survives a cut, and what
// the write-back states may add.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "power/model.hpp"
#include "power/oplog.hpp"

namespace {

namespace fs = std::filesystem;
using powerlog::Kind;
using powerlog::Record;
using Tree = std::map<std::string, std::string>;  // path -> bytes, "<dir>" for a directory

fs::path scratch(const std::string& tag) {
  static std::mt19937_64 rng(std::random_device{}());
  const fs::path dir = fs::temp_directory_path() / ("joxs-power-model-" + tag + "-" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

Tree read_tree(const fs::path& dir) { return power::read_tree(dir); }

// A log written by hand against a starting directory.
class Log {
 public:
  explicit Log(const fs::path& dir) : dir_(dir) {}
  // The inode of a file of the starting directory.
  uint64_t ino(const std::string& rel) const {
    struct stat st {};
    if (::lstat((dir_ / rel).c_str(), &st) != 0) throw std::runtime_error("no " + rel);
    return st.st_ino;
  }
  Log& create(uint64_t ino, const std::string& rel) { return put(Record(Kind::Create).u64(ino).text(rel)); }
  Log& mkdir(uint64_t ino, const std::string& rel) { return put(Record(Kind::Mkdir).u64(ino).text(rel)); }
  Log& write(uint64_t ino, uint64_t offset, const std::string& bytes) {
    return put(Record(Kind::Write).u64(ino).u64(offset).raw(bytes.data(), bytes.size()));
  }
  Log& truncate(uint64_t ino, uint64_t size) { return put(Record(Kind::Truncate).u64(ino).u64(size)); }
  Log& rename(const std::string& from, const std::string& to) { return put(Record(Kind::Rename).text(from).text(to)); }
  Log& unlink(const std::string& rel) { return put(Record(Kind::Unlink).text(rel)); }
  // An fsync of `ino` (0 with `whole`: a syncfs) that began now...
  Log& begin(uint64_t ino, bool whole = false) {
    begun_.push_back(bytes_.size());
    return put(Record(Kind::SyncBegin).u64(ino).u8(static_cast<uint8_t>(whole ? powerlog::Scope::FileSystem
                                                                                  : powerlog::Scope::File)));
  }
  // ... and returns now (the latest begun first).
  Log& end() {
    const uint64_t at = begun_.back();
    begun_.pop_back();
    return put(Record(Kind::SyncEnd).u64(at));
  }
  Log& sync(uint64_t ino) { return begin(ino).end(); }
  Log& syncfs() { return begin(0, true).end(); }
  // A syncfs through a descriptor in tree `tree` (powerlog::kEveryTree: a
  // sync()).
  Log& syncfs_of(uint64_t ino, uint8_t tree) {
    begun_.push_back(bytes_.size());
    put(Record(Kind::SyncBegin).u64(ino).u8(static_cast<uint8_t>(powerlog::Scope::FileSystem)).u8(tree));
    return end();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Log& put(Record& rec) {
    bytes_ += rec.bytes();
    return *this;
  }
  fs::path dir_;
  std::string bytes_;
  std::vector<uint64_t> begun_;
};

struct Case {
  const char* name;
  Tree start;
  std::function<void(Log&)> ops;
  Tree durable;  // what the durable-only state holds
};

TEST(PowerModel, DurableStateKeepsOnlyWhatWasSynced) {
  const uint64_t kNew = 900000001, kNewDir = 900000002;
  const Case cases[] = {
      {"an unsynced write is lost", {{"f", "old"}},
       [](Log& l) { l.write(l.ino("f"), 0, "new"); },
       {{"f", "old"}}},
      {"a synced write stays, a later one is lost", {{"f", "old"}},
       [](Log& l) { l.write(l.ino("f"), 0, "new").sync(l.ino("f")).write(l.ino("f"), 3, "er"); },
       {{"f", "new"}}},
      {"a sync covers only what came before it began", {{"f", "old"}},
       [](Log& l) { l.begin(l.ino("f")).write(l.ino("f"), 0, "new").end(); },
       {{"f", "old"}}},
      {"a truncate is data of the file", {{"f", "old bytes"}},
       [](Log& l) { l.truncate(l.ino("f"), 3).sync(l.ino("f")).truncate(l.ino("f"), 0); },
       {{"f", "old"}}},
      {"a new name needs its directory synced", {},
       [&](Log& l) { l.create(kNew, "n").write(kNew, 0, "data").sync(kNew); },
       {}},
      {"a new name with unsynced data is empty", {},
       [&](Log& l) { l.create(kNew, "n").write(kNew, 0, "data").sync(l.ino("")); },
       {{"n", ""}}},
      {"a name under a directory whose entry is not durable is lost", {},
       [&](Log& l) { l.mkdir(kNewDir, "d").create(kNew, "d/n").write(kNew, 0, "x").sync(kNew).sync(kNewDir); },
       {}},
      {"the whole chain synced", {},
       [&](Log& l) {
         l.mkdir(kNewDir, "d").create(kNew, "d/n").write(kNew, 0, "x").sync(kNew).sync(kNewDir).sync(l.ino(""));
       },
       {{"d", "<dir>"}, {"d/n", "x"}}},
      {"a rename is not durable before its directory's sync", {{"a.saving", "c"}},
       [](Log& l) { l.sync(l.ino("a.saving")).rename("a.saving", "a"); },
       {{"a.saving", "c"}}},
      {"a rename after its directory's sync", {{"a.saving", "c"}},
       [](Log& l) { l.rename("a.saving", "a").sync(l.ino("")); },
       {{"a", "c"}}},
      {"an unlink is not durable before its directory's sync", {{"g", "x"}},
       [](Log& l) { l.unlink("g"); },
       {{"g", "x"}}},
      {"a syncfs makes everything durable that came before it", {{"f", "old"}},
       [&](Log& l) {
         l.mkdir(kNewDir, "d").create(kNew, "d/n").write(kNew, 0, "x").write(l.ino("f"), 0, "new").unlink("f");
         l.syncfs().write(kNew, 0, "y");
       },
       {{"d", "<dir>"}, {"d/n", "x"}}},
      {"operations below a skipped name are ignored", {{"log/l", "a"}},
       [&](Log& l) { l.create(kNew, "log/m").write(kNew, 0, "b").write(l.ino("log/l"), 0, "c").syncfs(); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path start = scratch("start");
    for (const auto& [rel, bytes] : c.start) {
      fs::create_directories((start / rel).parent_path());
      std::ofstream(start / rel, std::ios::binary) << bytes;
    }
    Log log(start);
    c.ops(log);
    power::Model model = power::Model::from_directory(start, {"log"});
    model.replay(log.bytes(), log.bytes().size());
    const fs::path out = scratch("out");
    model.materialize(out, std::nullopt);
    EXPECT_EQ(read_tree(out), c.durable);
    fs::remove_all(start);
    fs::remove_all(out);
  }
}

TEST(PowerModel, ReplayStopsAtTheCutAndGoesOnFromThere) {
  const fs::path start = scratch("start");
  std::ofstream(start / "f", std::ios::binary) << "old";
  Log log(start);
  log.write(log.ino("f"), 0, "one").sync(log.ino("f"));
  const uint64_t cut = log.bytes().size();
  log.write(log.ino("f"), 0, "two").sync(log.ino("f"));
  power::Model model = power::Model::from_directory(start, {});
  const fs::path out = scratch("out");
  model.replay(log.bytes(), cut);
  model.materialize(out, std::nullopt);
  EXPECT_EQ(read_tree(out), (Tree{{"f", "one"}}));
  model.replay(log.bytes(), log.bytes().size());
  model.materialize(out, std::nullopt);
  EXPECT_EQ(read_tree(out), (Tree{{"f", "two"}}));
  EXPECT_THROW(model.replay(log.bytes() + "garbage-garbage-garbage", UINT64_MAX), std::runtime_error);
  fs::remove_all(start);
  fs::remove_all(out);
}

// Write-back may add any unsynced page as after any write that touched it,
// and a prefix of the unsynced name operations; across seeds both the
// durable and the newest forms turn up, and nothing else.
TEST(PowerModel, WriteBackStatesMixPagesAndTakeAPrefixOfNames) {
  const fs::path start = scratch("start");
  const std::string page_a(4096, 'a'), page_b(4096, 'b');
  std::ofstream(start / "f", std::ios::binary) << page_a << page_a;
  Log log(start);
  const uint64_t f = log.ino("f"), n1 = 900000011, n2 = 900000012;
  log.write(f, 0, page_b).write(f, 4096, page_b).write(f, 8192, "tail");
  log.create(n1, "n1").create(n2, "n2");
  power::Model model = power::Model::from_directory(start, {});
  model.replay(log.bytes(), log.bytes().size());
  EXPECT_EQ(model.unsynced_names(), 2u);
  EXPECT_EQ(model.unsynced_changes(), 3u);
  std::set<std::string> firsts, seconds;
  std::set<uint64_t> sizes;
  std::set<std::vector<std::string>> name_sets;
  const fs::path out = scratch("out");
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    fs::remove_all(out);
    fs::create_directories(out);
    model.materialize(out, seed);
    const Tree tree = read_tree(out);
    const std::string& bytes = tree.at("f");
    sizes.insert(bytes.size());
    ASSERT_TRUE(bytes.size() == 8192 || bytes.size() == 8196) << bytes.size();
    firsts.insert(bytes.substr(0, 4096));
    seconds.insert(bytes.substr(4096, 4096));
    if (bytes.size() == 8196) {
      EXPECT_TRUE(bytes.substr(8192) == "tail" || bytes.substr(8192) == std::string(4, '\0'));
    }
    std::vector<std::string> names;
    for (const auto& [rel, content] : tree) {
      if (rel != "f") names.push_back(rel);
    }
    name_sets.insert(names);
  }
  EXPECT_EQ(firsts, (std::set<std::string>{page_a, page_b}));
  EXPECT_EQ(seconds, (std::set<std::string>{page_a, page_b}));
  EXPECT_EQ(sizes, (std::set<uint64_t>{8192, 8196}));
  // A prefix: "n2" never without "n1".
  EXPECT_EQ(name_sets, (std::set<std::vector<std::string>>{{}, {"n1"}, {"n1", "n2"}}));
  // Everything, as a kill would leave it.
  fs::remove_all(out);
  fs::create_directories(out);
  model.materialize_all(out);
  EXPECT_EQ(read_tree(out), (Tree{{"f", page_b + page_b + "tail"}, {"n1", ""}, {"n2", ""}}));
  fs::remove_all(start);
  fs::remove_all(out);
}

}  // namespace

namespace {

// A cut whose new size did not reach the disk leaves the data it would have
// cut (a journalled file system frees the blocks with the size): over many
// seeds, a file cut to nothing is either empty or whole, never the old size
// with zeroed pages.
TEST(PowerModel, AnUnsyncedCutNeverZeroesDataUnderTheOldSize) {
  const fs::path start = scratch("start");
  const std::string page_a(4096, 'a'), page_b(4096, 'b');
  std::ofstream(start / "f", std::ios::binary) << page_a << page_b;
  Log log(start);
  log.truncate(log.ino("f"), 0);
  power::Model model = power::Model::from_directory(start, {});
  model.replay(log.bytes(), log.bytes().size());
  std::set<std::string> seen;
  const fs::path out = scratch("out");
  for (uint64_t seed = 1; seed <= 64; ++seed) {
    fs::remove_all(out);
    fs::create_directories(out);
    model.materialize(out, seed);
    seen.insert(read_tree(out).at("f"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"", page_a + page_b}));
  fs::remove_all(start);
  fs::remove_all(out);
}

}  // namespace

namespace {

// A directory with a further tree mounted at "store", on a file system of
// its own: a syncfs through a descriptor in one tree makes only that tree
// durable, a sync() or a syncfs of an old log without its tree both; an
// fsync of a directory works in either tree as in one.
TEST(PowerModel, ASyncfsMakesOnlyItsOwnTreeDurable) {
  const uint64_t kArcDir = 900000021, kArcFile = 900000022, kStoreDir = 900000023, kStoreFile = 900000024;
  // A new directory with a synced file in each tree; the directories'
  // entries are what a syncfs must make durable.
  const auto made = [&](Log& l) {
    l.mkdir(kArcDir, "a").create(kArcFile, "a/f").write(kArcFile, 0, "arc").sync(kArcFile).sync(kArcDir);
    l.mkdir(kStoreDir, "store/aa").create(kStoreFile, "store/aa/c").write(kStoreFile, 0, "content");
    l.sync(kStoreFile).sync(kStoreDir);
  };
  const Tree arc_kept{{"a", "<dir>"}, {"a/f", "arc"}};
  const Tree store_kept{{"store/aa", "<dir>"}, {"store/aa/c", "content"}};
  const auto with = [](Tree a, const Tree& b) {
    a.insert(b.begin(), b.end());
    a["store"] = "<dir>";
    return a;
  };
  struct TreeCase {
    const char* name;
    std::function<void(Log&, uint64_t root_ino, uint64_t store_ino)> ops;
    Tree durable;
  };
  const TreeCase cases[] = {
      {"nothing synced but the files and their own directories", [&](Log& l, uint64_t, uint64_t) { made(l); },
       with({}, {})},
      {"a syncfs of the root's tree leaves the store's new names",
       [&](Log& l, uint64_t root, uint64_t) { made(l); l.syncfs_of(root, 0); }, with(arc_kept, {})},
      {"a syncfs of the store's tree leaves the root's new names",
       [&](Log& l, uint64_t, uint64_t store) { made(l); l.syncfs_of(store, 1); }, with({}, store_kept)},
      {"a sync() makes both durable",
       [&](Log& l, uint64_t, uint64_t) { made(l); l.syncfs_of(0, powerlog::kEveryTree); }, with(arc_kept, store_kept)},
      {"a syncfs without its tree makes both durable", [&](Log& l, uint64_t, uint64_t) { made(l); l.syncfs(); },
       with(arc_kept, store_kept)},
      {"fsyncs of the directories above make each tree durable",
       [&](Log& l, uint64_t root, uint64_t store) { made(l); l.sync(root).sync(store); }, with(arc_kept, store_kept)},
      {"a syncfs of the store's tree after a sync of the root's keeps both",
       [&](Log& l, uint64_t root, uint64_t store) { made(l); l.syncfs_of(root, 0).syncfs_of(store, 1); },
       with(arc_kept, store_kept)},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path start = scratch("start"), store = scratch("store");
    Log log(start);
    struct stat st {};
    ASSERT_EQ(::lstat(store.c_str(), &st), 0);
    c.ops(log, log.ino(""), st.st_ino);
    power::Model model = power::Model::from_directory(start, {}, {{"store", store}});
    model.replay(log.bytes(), log.bytes().size());
    const fs::path out = scratch("out");
    model.materialize(out, std::nullopt);
    EXPECT_EQ(read_tree(out), c.durable);
    fs::remove_all(start);
    fs::remove_all(store);
    fs::remove_all(out);
  }
}

// What the model refuses with trees: a mount whose name the directory
// holds, a name moved from one tree to another, a name operation on the
// mount point, a syncfs of a tree it does not know.
TEST(PowerModel, TreesRefuseWhatNoFileSystemDoes) {
  const fs::path start = scratch("start"), store = scratch("store");
  std::ofstream(start / "f", std::ios::binary) << "x";
  std::ofstream(store / "c", std::ios::binary) << "y";
  EXPECT_THROW(power::Model::from_directory(start, {}, {{"f", store}}), std::runtime_error);
  const std::function<void(Log&)> refused[] = {
      [](Log& l) { l.rename("f", "store/f"); },
      [](Log& l) { l.rename("store/c", "c"); },
      [](Log& l) { l.unlink("store"); },
      [](Log& l) { l.syncfs_of(l.ino(""), 2); },
  };
  for (const auto& ops : refused) {
    Log log(start);
    ops(log);
    power::Model model = power::Model::from_directory(start, {}, {{"store", store}});
    EXPECT_THROW(model.replay(log.bytes(), log.bytes().size()), std::runtime_error);
  }
  // The same moves within one tree are fine.
  Log log(start);
  log.rename("store/c", "store/d").rename("f", "g").syncfs_of(0, powerlog::kEveryTree);
  power::Model model = power::Model::from_directory(start, {}, {{"store", store}});
  model.replay(log.bytes(), log.bytes().size());
  const fs::path out = scratch("out");
  model.materialize(out, std::nullopt);
  EXPECT_EQ(read_tree(out), (Tree{{"g", "x"}, {"store", "<dir>"}, {"store/d", "y"}}));
  fs::remove_all(start);
  fs::remove_all(store);
  fs::remove_all(out);
}

}  // namespace
