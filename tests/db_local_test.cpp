// The have-list.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "joxlib/db/local.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using OptI = std::optional<int64_t>;

class LocalDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  LocalDB db{dir.file("local.db")};

  // Every row as (f_id, v, host_id, mod_time), in column order.
  std::vector<LocalItem> rows() {
    Statement st(db.conn(), "select * from local order by f_id, host_id");
    std::vector<LocalItem> out;
    while (st.executeStep()) out.push_back({col_i64(st, 0), col_opt_i64(st, 1), col_i64(st, 2), col_opt_i64(st, 3)});
    return out;
  }
};

TEST_F(LocalDbTest, InsertUpdateDeleteInOneCall) {
  db.add({{1, 1, 7, 100}, {2, 1, 7, 200}});
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 1, 7, 100}, {2, 1, 7, 200}}));
  // Update one pair (mod_time cleared), insert another, delete a third.
  db.add({{1, 2, 7, std::nullopt}, {3, 1, 7, 300}, {2, std::nullopt, 7, std::nullopt}});
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 2, 7, std::nullopt}, {3, 1, 7, 300}}));
  // Deleting a pair without a row changes nothing and succeeds; so does an empty call.
  db.add({{9, std::nullopt, 7, std::nullopt}});
  db.add({});
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(LocalDbTest, PairTwiceEndsAsOneRowHoldingTheLaterItem) {
  db.add({{1, 1, 7, 100}, {1, 2, 7, 200}});
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 2, 7, 200}}));
  // With and without a version: the delete runs last.
  db.add({{1, 3, 7, 300}, {1, std::nullopt, 7, std::nullopt}});
  EXPECT_TRUE(rows().empty());
}

TEST_F(LocalDbTest, RowWithoutReadableVersionIsUpdatedNotDoubled) {
  db.conn().exec("insert into local values (1, null, 7, 5)");
  db.add({{1, 4, 7, 6}});
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 4, 7, 6}}));
}

TEST_F(LocalDbTest, AddIsOneTransaction) {
  db.add({{1, 1, 7, 100}});
  // The delete of pair (2, 7) fails after the insert and the update ran.
  db.conn().exec(
      "create trigger no_delete before delete on local when old.f_id = 2 begin select raise(abort, 'refused'); end");
  db.conn().exec("insert into local values (2, 1, 7, null)");
  try {
    db.add({{5, 1, 7, 1}, {1, 9, 7, 9}, {2, std::nullopt, 7, std::nullopt}});
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "refused");
  }
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 1, 7, 100}, {2, 1, 7, std::nullopt}}));
}

TEST_F(LocalDbTest, HostsAreIndependent) {
  db.add({{1, 1, 7, 1}, {1, 2, 8, 2}});
  db.add({{1, std::nullopt, 7, std::nullopt}, {1, 5, 8, 5}});
  EXPECT_EQ(rows(), (std::vector<LocalItem>{{1, 5, 8, 5}}));
}

TEST_F(LocalDbTest, Lookups) {
  db.add({{1, 3, 7, 100}, {2, 4, 7, std::nullopt}, {1, 9, 8, 1}});
  db.conn().exec("insert into local values (3, null, 7, 50)");
  EXPECT_EQ(db.query_version_by_local_list({{1, {}, 7, {}}, {1, {}, 8, {}}, {5, {}, 7, {}}}),
            (std::vector<OptI>{3, 9, std::nullopt}));
  EXPECT_EQ(db.query_version_by_fid_opt_host({1, std::nullopt, 3, 4}, 7),
            (std::vector<OptI>{3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(db.query_item_list_by_fid_opt_host({std::nullopt, 2, 6}, 7),
            (std::vector<std::optional<LocalItem>>{std::nullopt, LocalItem{2, 4, 7, std::nullopt}, std::nullopt}));
  // A NULL mod_time gives an absent entry, like a pair without a row.
  EXPECT_EQ(db.query_mod_time_by_fid_opt_host({1, 2, 6}, 7), (std::vector<OptI>{100, std::nullopt, std::nullopt}));
}

}  // namespace
