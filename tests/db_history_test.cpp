// Version history tables: change, op, size and hash of every version.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "joxlib/db/file_change.hpp"
#include "joxlib/db/file_op.hpp"
#include "joxlib/db/file_size.hpp"
#include "joxlib/db/hash.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using OptI = std::optional<int64_t>;
using OptS = std::optional<std::string>;

// Reads every index row of the connection's main schema, sorted by name, so a test can compare the
// whole set with one exact vector.
std::vector<std::string> indexes(Connection& c) {
  Statement st(c, "select name from sqlite_master where type='index' order by name");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(col_text(st, 0));
  return names;
}

// File 1: v1 add in change 10, v2 edit in change 20, v3 delete in change 30.
// File 2: v1 add in change 20.
class History : public ::testing::Test {
 protected:
  // Each table below opens its own file in this directory, so the rows written in version() go
  // through four separate connections and are not one transaction.
  dbtest::TempDir dir;
  FileChangeDB fc{dir.file("file_change.db")};
  FileOpDB fo{dir.file("file_op.db")};
  FileSizeDB fs{dir.file("file_size.db")};
  HashDB hs{dir.file("hash.db")};

  // Writes one row per table for the pair (f_id, v), each in column order (f_id, v, value); a
  // nullopt size or hash leaves that version with a row but no value, which the size and hash
  // readers below tell apart from a version with no row.
  void version(int64_t f_id, int64_t v, int64_t change, const std::string& op, OptI size, OptS hash) {
    Statement a(fc.conn(), "insert into change values (?1, ?2, ?3)");
    a.bind(1, f_id), a.bind(2, v), a.bind(3, change), a.exec();
    Statement b(fo.conn(), "insert into file_op values (?1, ?2, ?3)");
    b.bind(1, f_id), b.bind(2, v), b.bind(3, op), b.exec();
    Statement c(fs.conn(), "insert into size values (?1, ?2, ?3)");
    c.bind(1, f_id), c.bind(2, v), c.bind(3, size), c.exec();
    Statement d(hs.conn(), "insert into hash values (?1, ?2, ?3)");
    d.bind(1, f_id), d.bind(2, v), d.bind(3, hash), d.exec();
  }
  // File 2's only version shares change 20 with file 1's second version, so a lookup by change 20
  // yields two items; file 1's last version has neither size nor hash.
  void SetUp() override {
    version(1, 1, 10, "add", 100, "h11");
    version(1, 2, 20, "edit", 200, "h12");
    version(1, 3, 30, "delete", std::nullopt, std::nullopt);
    version(2, 1, 20, "add", 5, "h21");
  }
};

// Indexes named here are created by hand and must be gone once each database is opened again, so
// each creation script drops them; the size database is not reopened and is checked on its first
// connection.
TEST_F(History, CreationScriptsDropOlderIndexes) {
  fc.conn().exec("create index index_change on change (v)");
  fo.conn().exec("create index index_op on file_op (v)");
  hs.conn().exec("create index index_hash on hash (v)");
  FileChangeDB fc2(dir.file("file_change.db"));
  FileOpDB fo2(dir.file("file_op.db"));
  HashDB hs2(dir.file("hash.db"));
  EXPECT_EQ(indexes(fc2.conn()), (std::vector<std::string>{"index_c_change", "index_f_change", "index_fv_change"}));
  EXPECT_EQ(indexes(fo2.conn()), (std::vector<std::string>{"index_fv_op"}));
  EXPECT_EQ(indexes(fs.conn()), (std::vector<std::string>{"index_size", "index_v"}));
  EXPECT_EQ(indexes(hs2.conn()), (std::vector<std::string>{"index_fv_hash"}));
}

// Each (f_id, change) pair gives the newest version whose change is at most the given one: (1,10)
// gives 1, (1,25) gives 2 from change 20, (1,99) gives 3; (1,9) and (2,10) find none, and a
// nullopt change gives nullopt.
TEST_F(History, VersionAsOfAChange) {
  dbtest::LogCapture log;
  EXPECT_EQ(fc.get_v_from_change({1, 1, 1, 1, 2, 1}, {9, 10, 25, 99, 10, std::nullopt}),
            (std::vector<OptI>{std::nullopt, 1, 2, 3, std::nullopt, std::nullopt}));
  // Only the two pairs that ran a query and found nothing write a record; the nullopt change
  // writes none.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error db accord error -- no v for f_id=1 and change<=9, err:Query returned no rows",
                             "error db accord error -- no v for f_id=2 and change<=10, err:Query returned no rows",
                         }));
  // Pairs end with the shorter list.
  EXPECT_EQ(fc.get_v_from_change({1, 1}, {30}), std::vector<OptI>{3});
  // Empty lists give an empty result.
  EXPECT_TRUE(fc.get_v_from_change({}, {}).empty());
}

// One list per requested change, in request order; the items inside one list come in no fixed
// order, hence the sort before comparing.
TEST_F(History, VersionsOfAChange) {
  dbtest::LogCapture log;
  auto got = fc.get_fc_by_change_list({20, 10, 77});
  ASSERT_EQ(got.size(), 3u);
  std::sort(got[0].begin(), got[0].end(), [](auto& a, auto& b) { return a.f_id < b.f_id; });
  EXPECT_EQ(got[0], (std::vector<FileChangeItem>{{1, 2, 20}, {2, 1, 20}}));
  EXPECT_EQ(got[1], (std::vector<FileChangeItem>{{1, 1, 10}}));
  // A change with no versions gives an empty list and, as the next check shows, no record.
  EXPECT_TRUE(got[2].empty());
  EXPECT_TRUE(log.lines().empty());
  // An unreadable row makes that change's list empty, with a record.
  fc.conn().exec("insert into change values (3, null, 40)");
  EXPECT_EQ(fc.get_fc_by_change_list({40}), std::vector<std::vector<FileChangeItem>>{{}});
  ASSERT_EQ(log.lines().size(), 1u);
  // The record only has to start with this text: rfind from position 0 returns 0 exactly when it
  // is a prefix.
  EXPECT_EQ(log.lines()[0].rfind("error db error, err:Invalid column type Null at index: 1", 0), 0u);
}

// File 1's last version is its delete, so "last" answers name version 3 and report a row that
// holds no size, not a missing row.
TEST_F(History, LatestVersionOfAFileDeletedLast) {
  dbtest::LogCapture log;
  // OptSize holding an empty optional means the row exists but its size is NULL; a bare nullopt,
  // as in the next test, means the file has no versions.
  EXPECT_EQ(fs.get_last_size({1}), std::vector<OptSize>{OptSize{std::optional<int64_t>{}}});
  // A nullopt f_id gives nullopt without a lookup.
  EXPECT_EQ(fs.get_last_size_by_fid_opt({1, std::nullopt}), (std::vector<OptSize>{OptSize{OptI{}}, std::nullopt}));
  EXPECT_EQ(fs.get_last_item_by_fid_opt_list({1}), (std::vector<std::optional<FileSizeItem>>{FileSizeItem{1, 3, {}}}));
  // File 1 ends at version 3, file 2 at version 1.
  EXPECT_EQ(fs.get_last_version({1, 2}), (std::vector<OptI>{3, 1}));
  EXPECT_EQ(fs.get_last_version_by_fid_opt({std::nullopt, 1}), (std::vector<OptI>{std::nullopt, 3}));
  // The change table agrees with the size table on the last versions.
  EXPECT_EQ(fc.get_last_version({1, 2, std::nullopt}), (std::vector<OptI>{3, 1, std::nullopt}));
  // A delete version's size is absent like a version that does not exist...
  EXPECT_EQ(fs.get_size_list_by_fid_v({1, 1, 1}, {2, 3, 9}), (std::vector<OptI>{200, std::nullopt, std::nullopt}));
  // ...while the optional form tells them apart.
  EXPECT_EQ(fs.get_size_list_by_fid_v_opt({1, 1, 1}, {2, 3, 9}),
            (std::vector<OptSize>{OptSize{200}, OptSize{OptI{}}, std::nullopt}));
  // The outer optional says whether a lookup ran and found a row, the inner whether that row holds
  // a hash: (1,1) gives "h11", (1,3) a row without hash, and the nullopt f_id nothing.
  EXPECT_EQ(hs.get_hash_list_by_f_v_opt_list({1, 1, std::nullopt}, {1, 3, 1}),
            (std::vector<std::optional<OptS>>{std::optional<OptS>{"h11"}, std::optional<OptS>{OptS{}}, std::nullopt}));
  // Results follow the order of the pairs, not of the versions.
  EXPECT_EQ(fo.get_op_list_by_fid_v({1, 1}, {3, 1}), (std::vector<OptS>{"delete", "add"}));
  // Both records come from the (1,9) pair, one per size call; (1,3) finds its row, so its missing
  // size writes nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"trace db accord error -- no size for f_id=1 and v=9, err:Query returned no rows",
                                      "trace db accord error -- no size for f_id=1 and v=9, err:Query returned no rows"}));
}

// File 5 has no rows in any table, so every answer is nullopt.
TEST_F(History, FileWithoutVersions) {
  dbtest::LogCapture log;
  EXPECT_EQ(fs.get_last_size({5}), std::vector<OptSize>{std::nullopt});
  EXPECT_EQ(fc.get_last_version({5}), std::vector<OptI>{std::nullopt});
  EXPECT_EQ(fs.get_last_item_by_fid_opt_list({5}), std::vector<std::optional<FileSizeItem>>{std::nullopt});
  EXPECT_EQ(fs.get_last_version({5}), std::vector<OptI>{std::nullopt});
  // Only two of the four misses write a record, both at trace level, while the change table's
  // lookups elsewhere log at error level.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"trace db accord error -- no size for f_id=5, err:Query returned no rows",
                                                   "trace db accord error -- no v for f_id=5, err:Query returned no rows"}));
}

// (1,2) and (2,1) both resolve to change 20; (9,1) finds nothing and writes an error record.
TEST_F(History, ChangeAndOpLookups) {
  dbtest::LogCapture log;
  EXPECT_EQ(fc.get_change_list_by_fid_v({1, 2, 9}, {2, 1, 1}), (std::vector<OptI>{20, 20, std::nullopt}));
  // The nullopt f_id gives nullopt without a query or a record.
  EXPECT_EQ(fc.get_change_list_by_fid_v_opt({1, std::nullopt}, {3, 1}), (std::vector<OptI>{30, std::nullopt}));
  // Each outer entry pairs its own f_id and v lists: (1,2) gives "edit", (1,7) nothing with a
  // record, and an empty entry an empty list.
  EXPECT_EQ(fo.get_op_list_by_fid_v_list_vec({{1, 1}, {2}, {}}, {{2, 7}, {1}, {}}),
            (std::vector<std::vector<OptS>>{{"edit", std::nullopt}, {"add"}, {}}));
  EXPECT_EQ(fo.get_op_list_by_fid_v({2}, {4}), std::vector<OptS>{std::nullopt});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error db accord error -- no change for f_id=9 and v=1, err:Query returned no rows",
                             "error db accord error -- no op for file_id:1, v:7, err:Query returned no rows",
                             "error db accord error -- no op for f_id=2 and v=4, err:Query returned no rows",
                         }));
}

// query_file_items pages one file's versions ordered by v: limit caps the count, offset skips the
// first rows, desc reverses the order.
TEST_F(History, HistoryPages) {
  using Items = std::vector<FileSizeItem>;
  // v3 is the delete version, with no size.
  const FileSizeItem v1{1, 1, 100}, v2{1, 2, 200}, v3{1, 3, {}};
  struct Case {
    int64_t limit, offset;
    bool desc;
    Items want;
  };
  // Reading the cases: a zero limit or an offset at or past the three versions gives nothing; a
  // negative limit returns everything left after the offset, so -5 with offset 1 descending gives
  // v2, v1; a negative offset skips nothing.
  const Case cases[] = {
      {10, 0, true, {v3, v2, v1}}, {10, 0, false, {v1, v2, v3}}, {2, 0, true, {v3, v2}}, {2, 1, false, {v2, v3}},
      {0, 0, true, {}},            {10, 3, true, {}},            {10, 99, false, {}},   {-1, 0, false, {v1, v2, v3}},
      {-5, 1, true, {v2, v1}},     {2, -4, false, {v1, v2}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(fs.query_file_items(1, k.limit, k.offset, k.desc), k.want)
        << "limit " << k.limit << " offset " << k.offset << " desc " << k.desc;
  }
  // An unknown file gives an empty page, not an error.
  EXPECT_TRUE(fs.query_file_items(42, 10, 0, true).empty());
}

}  // namespace
