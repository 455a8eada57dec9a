// Work in progress: uploads, submits being written, the erase queue, and the
// version markers.
#include <gtest/gtest.h>

#include <fstream>

#include "db_test_support.hpp"
#include "joxlib/db/erasing.hpp"
#include "joxlib/db/hash_writing.hpp"
#include "joxlib/db/pending_writing.hpp"
#include "joxlib/db/version.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using OptS = std::optional<std::string>;

// A pathless HashWritingDB reports an empty path. Paths and hashes pair by position, and only
// pairs with a hash get a row, so three paths with two hashes give two ids, and empty lists give
// none.
TEST(HashWriting, RegisterQueryAndDelete) {
  HashWritingDB db;
  EXPECT_EQ(db.path(), "");
  const std::vector<int64_t> ids = db.add_hash_list(7, {"//a", "//b", "//c"}, {"ha", "hb"}, 1000);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(db.add_hash_list(7, {}, {}, 1000).empty());
  // In the optional form each position keeps its place: the missing hash in the middle yields an
  // empty id while its neighbours get rows.
  const auto opt_ids = db.add_hash_opt_list(8, {"//d", "//e", "//f"}, {OptS{"hd"}, std::nullopt, OptS{"hf"}}, 2000);
  ASSERT_EQ(opt_ids.size(), 3u);
  EXPECT_TRUE(opt_ids[0] && opt_ids[2]);
  EXPECT_FALSE(opt_ids[1]);
  // Lookups answer per input position, either with the stored row of a found hash (id, host, path
  // and start time) or with an empty result for an unknown one.
  auto got = db.query_by_hash_list({"hb", "none"});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->id, ids[1]);
  EXPECT_EQ(got[0]->host_id, 7);
  EXPECT_EQ(got[0]->path, "//b");
  EXPECT_EQ(got[0]->start_time, 1000);
  EXPECT_FALSE(got[1]);
  auto opt = db.query_by_hash_opt_list({std::nullopt, OptS{"hf"}});
  EXPECT_FALSE(opt[0]);
  ASSERT_TRUE(opt[1]);
  EXPECT_EQ(opt[1]->path, "//f");

  // A hash registered twice: both rows go, and the answer is false.
  db.add_hash_list(9, {"//x"}, {"ha"}, 3000);
  // Only a hash that removed exactly one row answers true: "ha" now has rows from hosts 7 and 9,
  // and "nothing" has none, so both give false.
  EXPECT_EQ(db.delete_hash_list({"ha", "nothing", "hb"}), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(db.delete_hash_opt_list({std::nullopt, OptS{"hd"}}), (std::vector<std::optional<bool>>{std::nullopt, true}));
  // delete_ gives the number of rows removed, so repeating it on a hash that is gone gives zero.
  EXPECT_EQ(db.delete_("hf"), 1);
  EXPECT_EQ(db.delete_("hf"), 0);
}

// Registrations made through one pathless object are not found by a later one.
TEST(HashWriting, AnUploadIsRegisteredOnceAndARestartForgetsIt) {
  {
    HashWritingDB db;
    EXPECT_EQ(db.add_hash_list(7, {"//a"}, {"h"}, 1).size(), 1u);
    // A second registration of the same content is refused by the caller
    // after this lookup finds the first.
    EXPECT_TRUE(db.query_by_hash_list({"h"})[0]);
  }
  HashWritingDB fresh;
  EXPECT_FALSE(fresh.query_by_hash_list({"h"})[0]);
}

// An upload withdraws its own rows by id: another upload's row of the same
// hash stays.
TEST(HashWriting, DeleteByIdLeavesOtherRowsOfTheHash) {
  HashWritingDB db;
  const std::vector<int64_t> mine = db.add_hash_list(7, {"//a", "//b"}, {"h", "g"}, 1);
  const std::vector<int64_t> theirs = db.add_hash_list(8, {"//c"}, {"h"}, 2);
  // delete_ids counts the rows it removed, and the second call finds them already gone.
  EXPECT_EQ(db.delete_ids(mine), 2);
  EXPECT_EQ(db.delete_ids(mine), 0);
  // Host 8's row of "h" survives, while "g" had only this upload's row and is gone.
  const auto left = db.query_by_hash_list({"h", "g"});
  ASSERT_TRUE(left[0]);
  EXPECT_EQ(left[0]->id, theirs[0]);
  EXPECT_EQ(left[0]->host_id, 8);
  EXPECT_FALSE(left[1]);
}

// A trigger aborts any insert of the hash 'bad', so the second row fails. The add throws, and the
// earlier 'ok' row is not kept either.
TEST(HashWriting, AllOrNothing) {
  HashWritingDB db;
  db.conn().exec(
      "create trigger no_bad before insert on hash_writing when new.hash = 'bad' "
      "begin select raise(abort, 'refused'); end");
  EXPECT_THROW(db.add_hash_list(1, {"//a", "//b"}, {"ok", "bad"}, 1), JoxError);
  EXPECT_FALSE(db.query_by_hash_list({"ok"})[0]);
}

TEST(PendingWriting, AscendingListAndDelete) {
  dbtest::TempDir dir;
  PendingWritingDB db(dir.file("pending_writing.db"));
  EXPECT_TRUE(db.get_submitlist().empty());
  db.conn().exec("insert into pending_writing values (9), (3), (5)");
  // Ids inserted as 9, 3, 5 come back from get_submitlist sorted ascending.
  EXPECT_EQ(db.get_submitlist(), (std::vector<int64_t>{3, 5, 9}));
  EXPECT_EQ(db.delete_(5), 1);
  EXPECT_EQ(db.delete_(5), 0);
  EXPECT_EQ(db.get_submitlist(), (std::vector<int64_t>{3, 9}));
}

TEST(Erasing, QueueAndDelete) {
  dbtest::TempDir dir;
  ErasingDB db(dir.file("erasing.db"));
  db.conn().exec("insert into erasing_file values ('//a'), ('//b'), ('//c')");
  EXPECT_THROW(db.conn().exec("insert into erasing_file values ('//a')"), SQLite::Exception);  // queued once
  // delete_ counts the paths removed; a path that was never queued counts zero.
  EXPECT_EQ(db.delete_({"//a", "//c"}), 2);
  EXPECT_EQ(db.delete_({"//zz"}), 0);
  EXPECT_EQ(db.get_path_list(), std::vector<std::string>{"//b"});
}

// Each table attaches to another connection under an alias named after it. Rows written there
// through that alias are read back by the table's own object.
TEST(Attach, FilesAttachUnderTheirAlias) {
  dbtest::TempDir dir;
  ErasingDB erasing(dir.file("erasing.db"));
  PendingWritingDB pending(dir.file("pending_writing.db"));
  Connection tx = open_connection(dir.file("main.db"));
  erasing.attach(tx);
  pending.attach(tx);
  tx.exec("insert into erasing.erasing_file values ('//x')");
  tx.exec("insert into pending_writing.pending_writing values (4)");
  EXPECT_EQ(erasing.get_path_list(), std::vector<std::string>{"//x"});
  EXPECT_EQ(pending.get_submitlist(), std::vector<int64_t>{4});
}

// The marker lies three levels below a root that does not exist yet. Construction creates the
// directories and an empty file, and building it again over a file with content leaves that
// content in place.
TEST(Version, CreatesMarkerAndDirectoriesNeverTruncates) {
  dbtest::TempDir dir;
  auto root = dir.path() / "root";
  std::string marker = (root / "a" / "b.txt" / "v").string();
  VersionMarker v(marker, root);
  EXPECT_EQ(v.path(), marker);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  { std::ofstream(marker) << "kept"; }
  VersionMarker again(marker, root);
  std::ifstream in(marker);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
}

TEST(Version, RefusesPathsOutsideTheArcRoot) {
  dbtest::TempDir dir;
  auto root = dir.path() / "root";
  std::filesystem::create_directories(root);
  struct Case {
    std::string path;
    bool ok;
  };
  // Paths are judged after resolving "..": x/../y stays inside and climbing past the root does
  // not. A sibling whose name merely begins with the root's name is outside, and the root itself
  // and relative paths are refused.
  const Case cases[] = {
      {(root / "x" / "v").string(), true},
      {(root / "x" / ".." / "y" / "v").string(), true},
      {(root / ".." / "escape" / "v").string(), false},
      {(root / "a" / ".." / ".." / "escape2" / "v").string(), false},
      {(dir.path() / "rootsibling" / "v").string(), false},
      {root.string(), false},
      {"relative/v", false},
  };
  for (const Case& k : cases) {
    if (k.ok) {
      EXPECT_NO_THROW(VersionMarker(k.path, root)) << k.path;
    } else {
      try {
        VersionMarker(k.path, root);
        ADD_FAILURE() << k.path;
      } catch (const JoxError& e) {
        EXPECT_EQ(e.detail, "version marker path " + k.path + " is not under arc root " + root.string());
      }
    }
  }
  // A refused path leaves no directories behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape2"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "rootsibling"));
}

// A plain file where a directory is needed makes construction throw, with the operating system's
// error text as the detail.
TEST(Version, FileInTheWayIsAnOsError) {
  dbtest::TempDir dir;
  auto root = dir.path() / "root";
  std::filesystem::create_directories(root);
  { std::ofstream(root / "plain") << "x"; }
  try {
    VersionMarker((root / "plain" / "v").string(), root);
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "Not a directory (os error 20)");
  }
}

}  // namespace
