// Host records.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db_test_support.hpp"
#include "joxlib/db/host.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

// Each test gets a fresh host file in its own temporary directory.
class HostDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  HostDB db{dir.file("host.db")};

  // Counts every host row, to show whether a call inserted.
  int64_t rows() {
    Statement st(db.conn(), "select count(*) from host");
    first_row(st);
    return col_i64(st, 0);
  }
};

// Opening the file creates exactly these three indexes and remembers the path it was given.
TEST_F(HostDbTest, CreatesTableAndIndexes) {
  Statement st(db.conn(), "select name from sqlite_master where type='index' order by name");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(col_text(st, 0));
  EXPECT_EQ(names, (std::vector<std::string>{"index_host_host", "index_user_host", "index_workspace_host"}));
  EXPECT_EQ(db.path(), dir.file("host.db"));
  // Opening again runs the script again on the existing file.
  HostDB again(dir.file("host.db"));
}

// An identical (user, host, workspace) triple returns the existing id without a new row, while
// each case below differs by case or by one space and must get a new, distinct id, giving five
// rows in all.
TEST_F(HostDbTest, SameTripleSameIdAndExactComparison) {
  int64_t a = db.add_if_not_exist("u", "h", "w");
  EXPECT_EQ(db.add_if_not_exist("u", "h", "w"), a);
  EXPECT_EQ(rows(), 1);
  struct Case {
    const char* user;
    const char* host;
    const char* ws;
  };
  std::set<int64_t> ids{a};
  for (Case c : {Case{"U", "h", "w"}, Case{"u", "h ", "w"}, Case{"u", "h", "W"}, Case{" u", "h", "w"}}) {
    EXPECT_TRUE(ids.insert(db.add_if_not_exist(c.user, c.host, c.ws)).second) << c.user << c.host << c.ws;
  }
  EXPECT_EQ(rows(), 5);
}

// The table is rebuilt with an untyped id column, so the stored id 'x' matches the triple but
// cannot be read as an integer; add_if_not_exist throws instead of treating the failed read as
// "absent" and inserting, and the count stays at one.
TEST_F(HostDbTest, FailedLookupIsAnErrorNotASecondRow) {
  int64_t a = db.add_if_not_exist("u", "h", "w");
  ASSERT_EQ(a, 1);
  // A row whose id cannot be read as an integer makes the lookup fail.
  db.conn().exec("create table host2 as select * from host");
  db.conn().exec("drop table host");
  db.conn().exec("create table host (id, user text, host text, workspace text)");
  db.conn().exec("insert into host values ('x', 'u', 'h', 'w')");
  EXPECT_THROW(db.add_if_not_exist("u", "h", "w"), JoxError);
  EXPECT_EQ(rows(), 1);
}

// An unknown id is an error carrying the library's no-rows detail, not an empty result.
TEST_F(HostDbTest, QueryById) {
  int64_t id = db.add_if_not_exist("u", "h", "w");
  EXPECT_EQ(db.query_by_id(id), (HostItem{id, "u", "h", "w"}));
  try {
    db.query_by_id(99);
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "Query returned no rows");
  }
}

// host_exists matches the host column exactly; the empty host is found only after a row with an
// empty host is added.
TEST_F(HostDbTest, HostExists) {
  db.add_if_not_exist("u", "h", "w");
  EXPECT_TRUE(db.host_exists("h"));
  EXPECT_FALSE(db.host_exists("x"));
  EXPECT_FALSE(db.host_exists(""));
  db.add_if_not_exist("u", "", "w");
  EXPECT_TRUE(db.host_exists(""));
}

// get_list takes user, workspace, host, a different order from add_if_not_exist's user, host,
// workspace.
TEST_F(HostDbTest, GetListFilters) {
  int64_t a = db.add_if_not_exist("ann", "pc1", "ws1");
  int64_t b = db.add_if_not_exist("bob", "pc1", "ws2");
  int64_t c = db.add_if_not_exist("ann", "pc2", "");  // empty workspace
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* user;
    const char* ws;
    const char* host;
    std::vector<int64_t> want;
  };
  // Empty user and host match every row and user matches exactly (" ann" finds nothing); the row
  // with an empty workspace comes back only under the single-space workspace filter.
  for (const Case& k : {Case{"", "", "", {a, b}}, Case{"ann", "", "", {a}}, Case{"ann", " ", "", {a, c}},
                        Case{"", "", "pc1", {a, b}}, Case{"nobody", "", "", {}}, Case{" ann", "", "", {}},
                        Case{"ann", "ws1", "pc1", {a}}}) {
    EXPECT_EQ(sorted(db.get_list(k.user, k.ws, k.host)), k.want) << k.user << "|" << k.ws << "|" << k.host;
  }
}

// A nullopt id gives nullopt without a query; the unknown id 42 gives nullopt and one error
// record.
TEST_F(HostDbTest, BatchLookupsLogMissingIds) {
  int64_t a = db.add_if_not_exist("u", "h", "w");
  dbtest::LogCapture log;
  auto got = db.query_by_host_id_opt_list({std::nullopt, a, 42});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0]);
  EXPECT_EQ(got[1], (HostItem{a, "u", "h", "w"}));
  EXPECT_FALSE(got[2]);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error db accord error -- no item for host id=42, err:Query returned no rows"}));

  // The nested form keeps three shapes apart: a nullopt list stays nullopt, an empty list stays a
  // present empty list, and inside a list each id is resolved as in the flat form, with its own
  // record wording.
  dbtest::LogCapture log2;
  auto nested = db.query_by_host_id_opt_list_opt_vec({std::nullopt, std::vector<std::optional<int64_t>>{},
                                                      std::vector<std::optional<int64_t>>{a, std::nullopt, 7}});
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_FALSE(nested[0]);
  EXPECT_EQ(nested[1], std::vector<std::optional<HostItem>>{});
  ASSERT_TRUE(nested[2]);
  EXPECT_EQ(*nested[2], (std::vector<std::optional<HostItem>>{HostItem{a, "u", "h", "w"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(log2.lines(),
            (std::vector<std::string>{"error db accord error -- no item for id=7, err:Query returned no rows"}));
  // An empty id list gives an empty result.
  EXPECT_TRUE(db.query_by_host_id_opt_list({}).empty());
}

// Both renderings list fields as id, user, host, workspace and escape the quote inside the host.
TEST_F(HostDbTest, DebugAndJsonRenderings) {
  const HostItem item{7, "u", "h\"x", "w"};
  EXPECT_EQ(item.debug(), "HostItem { id: 7, user: \"u\", host: \"h\\\"x\", workspace: \"w\" }");
  EXPECT_EQ(joxlib::to_json(item), "{\"id\":7,\"user\":\"u\",\"host\":\"h\\\"x\",\"workspace\":\"w\"}");
}

}  // namespace
