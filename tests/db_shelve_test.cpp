// Shelved files.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "joxlib/db/shelve.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using OptI = std::optional<int64_t>;

// Each test gets a fresh shelf file.
class ShelveDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  ShelveDB db{dir.file("shelve.db")};

  int64_t rows() {
    Statement st(db.conn(), "select count(*) from shelve");
    first_row(st);
    return col_i64(st, 0);
  }
};

// Items are (id, pending, file id, hash), and the returned ids follow the input order; the key is
// the (pending, file) pair, so re-adding (5,10) returns its first id and replaces the hash, while
// (6,10) gets its own row, four rows in all.
TEST_F(ShelveDbTest, ReshelvingKeepsItsIdAndReplacesTheHash) {
  EXPECT_TRUE(db.add_or_update_items({}).empty());
  auto first = db.add_or_update_items({{0, 5, 10, "h1"}, {0, 5, 11, "h2"}});
  ASSERT_EQ(first.size(), 2u);
  auto second = db.add_or_update_items({{0, 5, 12, "h3"}, {0, 5, 10, "h1b"}, {0, 6, 10, "h4"}});
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_NE(second[0], first[0]);
  EXPECT_NE(second[2], first[0]);  // the same file in another pending change has its own row
  EXPECT_EQ(db.query_by_id({first[0]}), (std::vector<std::optional<ShelveItem>>{ShelveItem{first[0], 5, 10, "h1b"}}));
  EXPECT_EQ(rows(), 4);
}

// Within one call the repeated pair gets one row and one id, and the later hash wins.
TEST_F(ShelveDbTest, PairTwiceInOneCallIsOneRow) {
  auto ids = db.add_or_update_items({{0, 5, 10, "a"}, {0, 5, 10, "b"}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(db.query_by_id({ids[0]})[0]->hash, "b");
}

// After this add, pending 5 has files 10 and 11 and pending 6 has file 12.
TEST_F(ShelveDbTest, DeleteAndLookups) {
  auto ids = db.add_or_update_items({{0, 5, 10, "a"}, {0, 5, 11, "b"}, {0, 6, 12, "c"}});
  // Each (pending, file) pair maps to its id or nullopt; (5,12) has no row.
  EXPECT_EQ(db.query({{5, 11}, {5, 12}, {6, 12}}), (std::vector<OptI>{ids[1], std::nullopt, ids[2]}));
  // query_id looks up files of one pending change; a nullopt file gives nullopt.
  EXPECT_EQ(db.query_id(5, {std::nullopt, 10, 12}), (std::vector<OptI>{std::nullopt, ids[0], std::nullopt}));
  EXPECT_EQ(db.query_file_id_by_ids({ids[2], 999}), (std::vector<OptI>{12, std::nullopt}));
  EXPECT_EQ(db.query_by_id({999}), std::vector<std::optional<ShelveItem>>{std::nullopt});
  auto files = db.query_file_id_by_pending(5);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<int64_t>{10, 11}));
  EXPECT_TRUE(db.query_file_id_by_pending(7).empty());
  dbtest::LogCapture log;
  // A pending change without shelf rows gives an empty list and writes no record.
  EXPECT_EQ(db.query_file_id_by_pending_list({6, 7}), (std::vector<std::vector<int64_t>>{{12}, {}}));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(db.query_pending_exists(5));
  EXPECT_FALSE(db.query_pending_exists(7));
  EXPECT_EQ(db.query_pending_list_exists({7, 6}), (std::vector<bool>{false, true}));

  // Each result tells whether that id removed a row; the unknown id gives false without failing
  // the call.
  EXPECT_EQ(db.delete_by_ids({ids[0], 999, ids[2]}), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(db.query_pending_exists(6));
}

// The trigger refuses the second item after the first was inserted; the whole call is undone,
// leaving no rows.
TEST_F(ShelveDbTest, WritersAreAllOrNothing) {
  db.conn().exec(
      "create trigger no_bad before insert on shelve when new.hash = 'bad' begin select raise(abort, 'refused'); end");
  EXPECT_THROW(db.add_or_update_items({{0, 5, 10, "a"}, {0, 5, 11, "bad"}}), JoxError);
  EXPECT_EQ(rows(), 0);
}

}  // namespace

// Whether a pending change has shelf rows guards its deletion and its submit:
// a failed query is an error, never a "no" that would leave the shelved
// contents without their change.
TEST_F(ShelveDbTest, PendingExistenceIsStrict) {
  // With the table dropped, both the single and the list form throw instead of answering false.
  db.add_or_update_items({{0, 8, 13, "h"}});
  EXPECT_TRUE(db.query_pending_exists(8));
  EXPECT_EQ(db.query_pending_list_exists({8, 9}), (std::vector<bool>{true, false}));
  db.conn().exec("drop table shelve");
  EXPECT_THROW(db.query_pending_exists(8), JoxError);
  EXPECT_THROW(db.query_pending_list_exists({8}), JoxError);
}
