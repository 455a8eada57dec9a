// The file table.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_support.hpp"
#include "joxlib/db/file.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using Listing = std::optional<std::vector<std::string>>;

// Fixture with a single file table in a fresh temporary directory.
class FileDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  FileDB db{dir.file("file.db")};

  // Counts the file table's rows directly, bypassing the class under test.
  int64_t rows() {
    Statement st(db.conn(), "select count(*) from file");
    first_row(st);
    return col_i64(st, 0);
  }
  // Lists one pattern and sorts the result, since the listing order is not what is being checked.
  Listing list(const std::string& pattern) {
    Listing got = db.list_files({pattern}).at(0);
    if (got) std::sort(got->begin(), got->end());
    return got;
  }
};

// add_if_not_exist returns one id per input path, in input order, reusing the id of a path that
// already exists.
TEST_F(FileDbTest, AddIfNotExistGivesOneIdPerPath) {
  EXPECT_TRUE(db.add_if_not_exist({}).empty());
  // The repeated //a/x gets the same id and no second row, so only 2 rows are written.
  auto ids = db.add_if_not_exist({"//a/x", "//a/y", "//a/x"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(db.add_if_not_exist({"//a/y"}), std::vector<int64_t>{ids[1]});
  // Paths are exact texts: no normalising here.
  EXPECT_NE(db.add_if_not_exist({" //a/y"})[0], ids[1]);
}

// After both rows are deleted, adding //b again gets an id above both old ones, so a deleted id is
// not handed out again.
TEST_F(FileDbTest, ErasedPathGetsANewLargerId) {
  auto ids = db.add_if_not_exist({"//a", "//b"});
  db.conn().exec("delete from file where path='//b'");
  db.conn().exec("delete from file where path='//a'");
  int64_t again = db.add_if_not_exist({"//b"})[0];
  EXPECT_GT(again, std::max(ids[0], ids[1]));
}

// If any existing path cannot be read, the whole call throws and no path from the list is added.
TEST_F(FileDbTest, FailedLookupFailsTheCallAndAddsNothing) {
  // A row whose id cannot be read as an integer.
  db.conn().exec("drop table file");
  db.conn().exec("create table file (id, path text)");
  db.conn().exec("insert into file values ('bad', '//a')");
  EXPECT_THROW(db.add_if_not_exist({"//new", "//a"}), JoxError);
  // //new comes first in the list, yet it is not added.
  EXPECT_EQ(rows(), 1);
}

// Single reads throw on a missing path or id; list reads give nullopt for each miss and log it at
// trace level rather than as an error.
TEST_F(FileDbTest, Lookups) {
  auto ids = db.add_if_not_exist({"//a/b", "//c"});
  EXPECT_EQ(db.query({"//c", "//none", "//a/b"}), (std::vector<std::optional<int64_t>>{ids[1], std::nullopt, ids[0]}));
  EXPECT_EQ(db.query_file_id("//c"), ids[1]);
  try {
    db.query_file_id("//none");
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "Query returned no rows");
  }
  dbtest::LogCapture log;
  EXPECT_EQ(db.query_path_by_file_id_list({ids[0], 99}), (std::vector<std::optional<std::string>>{"//a/b", std::nullopt}));
  EXPECT_EQ(db.query_file_by_file_id_opt_list({std::nullopt, ids[1]}),
            (std::vector<std::optional<std::string>>{std::nullopt, "//c"}));
  // The non-optional nested form maps each inner list; an empty inner list gives an empty result.
  EXPECT_EQ(db.query_path_by_file_id_list_vec({{ids[1], 98}, {}}),
            (std::vector<std::vector<std::optional<std::string>>>{{"//c", std::nullopt}, {}}));
  auto opt = db.query_path_by_file_id_list_opt_vec({std::nullopt, std::vector<int64_t>{97, ids[0]}});
  ASSERT_EQ(opt.size(), 2u);
  EXPECT_FALSE(opt[0]);
  EXPECT_EQ(opt[1], (std::vector<std::optional<std::string>>{std::nullopt, "//a/b"}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "trace db accord error -- no path for id=99, err:Query returned no rows",
                             "trace db accord error -- no file for file_id:98, err:Query returned no rows",
                             "trace db accord error -- no path for id=97, err:Query returned no rows",
                         }));
  // Empty inputs give empty results for every list form.
  for (auto empty : {db.query({}).size(), db.query_path_by_file_id_list({}).size(), db.list_files({}).size()}) {
    EXPECT_EQ(empty, 0u);
  }
}

// A pattern ending in a slash lists every path below that directory, at any depth; without the
// slash it names a single file, so //a, which is no file, gives nullopt.
TEST_F(FileDbTest, ListFilesPatterns) {
  // The duplicate //a/b/c is stored once, so it is listed once.
  db.add_if_not_exist({"//a/b", "//a/b/c", "//ab/x", "//ac/x", "//a*/lit", "//a?/lit", "//d[x]/f", "//dx/f",
                       "//a/b/c"});
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    Listing want;
  };
  // Matching is case sensitive, spaces around a pattern are trimmed, backslashes are read as
  // slashes, and an empty or blank pattern gives nullopt; //a/ does not match //ab/x because the
  // slash is part of the prefix.
  const Case cases[] = {
      {"//a/", V{"//a/b", "//a/b/c"}},
      {"//A/", V{}},
      {"//zz/", V{}},
      {"//a", std::nullopt},
      {" //a/b/c ", V{"//a/b/c"}},
      {"\\\\a\\b\\c", V{"//a/b/c"}},
      {"\\\\a\\b\\c\\", V{}},
      {"\\\\a\\b\\", V{"//a/b/c"}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // A directory's own GLOB characters are taken literally: only what lies
      // below a directory of exactly that name is listed.
      {"//a*/", V{"//a*/lit"}},
      {"//a?/", V{"//a?/lit"}},
      {"//a[bc]/", V{}},
      {"//d[x]/", V{"//d[x]/f"}},
  };
  for (const Case& k : cases) EXPECT_EQ(list(k.pattern), k.want) << "pattern '" << k.pattern << "'";
}

// Each of *, ? and [ is wrapped in brackets so GLOB takes it literally; ] and other characters are
// left as they are.
TEST(GlobEscape, EscapesOnlyGlobCharacters) {
  EXPECT_EQ(glob_escape("//a*b?c[d]/"), "//a[*]b[?]c[[]d]/");
  EXPECT_EQ(glob_escape("plain/"), "plain/");
}

}  // namespace
