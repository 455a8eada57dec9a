/*
 * Checks how workspace mapping text is parsed into items, how roots are normalised, the JSON form
 * of an item and the database store of items. The parsing and root tests call library functions on
 * items built by workspace_with and need no storage. The database tests share a fixture that opens
 * a workspace file in a TempDir and seeds rows through add. Each table-driven loop streams the
 * failing input after the mismatch, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/workspace.hpp"

using joxlib::JoxError;
using joxlib::MappingItem;
using joxlib::db::WorkspaceDB;
using joxlib::WorkspaceItem;

namespace {

// Fixes the name to "ws" so that each case varies only the root and the mapping text.
WorkspaceItem workspace_with(std::string root, std::string mapping) {
  WorkspaceItem item;
  item.name = "ws";
  item.root = std::move(root);
  item.mapping = std::move(mapping);
  return item;
}

}  // namespace

// Each expected item is the pattern with any trailing "..." dropped, the local path joined to the
// root, or none for a pure exclusion, and whether the pattern is included. For example, "//a/...
// --> a/..." under root "/w/" gives {"//a/", "/w/a/", true}.
TEST(WorkspaceMapping, ParsesLinesUnderTheRoot) {
  const std::optional<std::string> none;
  struct Case {
    const char* mapping;
    std::vector<MappingItem> items;
  } cases[] = {
      {"//a/... --> a/...\n-//a/b/...\n# note\n\n//c/x.txt --> ./c/x.txt",
       {{"//a/", "/w/a/", true}, {"//a/b/", none, false}, {"//c/x.txt", "/w/c/x.txt", true}}},
      // The last line naming a pattern wins, in its own place.
      {"//a/ --> one/\n//b/ --> b/\n//a/ --> two/", {{"//b/", "/w/b/", true}, {"//a/", "/w/two/", true}}},
      {"//a/ --> x/\n-//a/", {{"//a/", none, false}}},
      {"-//a/ --> ./a/", {{"//a/", "/w/a/", false}}},
      // Lines of no known form.
      {"//a/b\n//a --> b --> c\n   \t ", {}},
      {"-//a --> b --> c", {}},
      {"--> x/", {}},
      {"-->", {}},
      // The leading "./" goes before the backslashes become "/".
      {"  //a/  -->  .\\a\\  ", {{"//a/", "/w/./a/", true}}},
      {"//x/ --> /abs/", {{"//x/", "/w//abs/", true}}},
      // Carriage returns, repeated "./", a local part of dots only, backslashes in patterns.
      {"//a/ --> ././a/\r\n\\\\b\\ --> .\r\n", {{"//a/", "/w/a/", true}, {"//b/", "/w/", true}}},
      {"#//a/ --> a/\n  # //b/ --> b/", {}},
      // An inclusion and an exclusion of one pattern are duplicates.
      {"-//a/\n//a/ --> a/", {{"//a/", "/w/a/", true}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::workspace::get_mapping_items(workspace_with("/w/", c.mapping)), c.items)
        << c.mapping;
  }
}

// The expected text fixes the key order and shows that the embedded quote is escaped and the
// newline is written as \n.
TEST(WorkspaceItem, JsonFormKeysInOrder) {
  WorkspaceItem item = workspace_with("/w/", "//a/ --> a/\n-//a/b/");
  item.id = 3;
  item.description = "d\"q";
  item.lock = -1;
  item.user = "u";
  item.host = "h";
  item.time = 1700000000000;
  EXPECT_EQ(joxlib::to_json(item),
            R"({"id":3,"name":"ws","root":"/w/","mapping":"//a/ --> a/\n-//a/b/","description":"d\"q",)"
            R"("lock":-1,"user":"u","host":"h","time":1700000000000})");
}

// Backslashes become "/", outer spaces are trimmed and trailing slashes collapse to one. An empty
// or all-slash root becomes "/".
TEST(WorkspaceMapping, RootNormalisation) {
  struct Case {
    const char* root;
    const char* stored;
  } cases[] = {
      {"C:\\ws\\", "C:/ws/"}, {"C:/ws", "C:/ws/"},   {" D:\\work\\ws\\\\\\ ", "D:/work/ws/"},
      {"///", "/"},           {"", "/"},             {"/home/u/ws//", "/home/u/ws/"},
      {"/a b/", "/a b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::workspace::normalize_root(c.root), c.stored) << c.root;
  }
}

namespace {

std::vector<std::string> names_of(const std::vector<WorkspaceItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

}  // namespace

// Every test gets a new fixture, so ids restart at 1. The first add in
// RowsStoredWithNormalisedRoot is expected to get id 1.
class WorkspaceDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  WorkspaceDB db{dir.file("workspace.db")};

  // Every seeded row carries the same mapping and metadata, so tests tell rows apart only by name
  // and root.
  void add(const std::string& name, const std::string& root = "/w") {
    WorkspaceItem item = workspace_with(root, "//a/ --> a/");
    item.name = name;
    item.description = "d";
    item.lock = 3;
    item.user = "u";
    item.host = "h";
    item.time = 11;
    ASSERT_EQ(db.add_item(item), 1);
  }
};

TEST_F(WorkspaceDbTest, RowsStoredWithNormalisedRoot) {
  add("ws1", " D:\\work\\ws\\\\\\ ");
  const WorkspaceItem read = db.query("ws1");
  EXPECT_EQ(read.id, 1);
  EXPECT_EQ(read.root, "D:/work/ws/");
  EXPECT_EQ(read.mapping, "//a/ --> a/");
  EXPECT_EQ(read.lock, 3);
  EXPECT_EQ(read.time, 11);
  EXPECT_TRUE(db.exists("ws1"));
  // Name lookup is exact: a trailing space or a different case does not match.
  EXPECT_FALSE(db.exists("ws1 "));
  EXPECT_FALSE(db.exists("WS1"));
  try {
    db.query("ws2");
    FAIL() << "no error";
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "Query returned no rows");
  }

  WorkspaceItem changed = read;
  changed.name = "renamed";
  changed.root = "///";
  // update_item finds the row by id, so it can rename the row, and it returns the number of rows
  // changed.
  EXPECT_EQ(db.update_item(changed), 1);
  EXPECT_EQ(db.query("renamed").root, "/");
  EXPECT_FALSE(db.exists("ws1"));
  changed.id = 9;
  // An id with no row changes nothing and returns 0 rather than throwing.
  EXPECT_EQ(db.update_item(changed), 0);
  EXPECT_EQ(db.delete_by_name("renamed"), 1);
  EXPECT_EQ(db.delete_by_name("renamed"), 0);

  // A NULL where a text is expected fails the read.
  db.conn().exec("insert into workspace values (null, 'bad', null, '', '', 0, 'u', 'h', 1)");
  // Raw SQL puts a null root into a row. exists still finds the row, but any read that must
  // convert the null to text throws.
  EXPECT_TRUE(db.exists("bad"));
  EXPECT_THROW(db.query("bad"), JoxError);
  EXPECT_THROW(db.query_all(-1, 0, false), JoxError);
}

TEST_F(WorkspaceDbTest, PagesInNameOrder) {
  // "B" sorts before "a", so name order follows byte order, not case-insensitive order.
  for (const char* name : {"b", "d", "a", "c", "B"}) add(name);
  struct Case {
    int64_t max_number;
    int64_t offset;
    bool descending;
    std::vector<std::string> names;
  } cases[] = {
      {-1, 0, false, {"B", "a", "b", "c", "d"}},
      {0, 0, false, {}},
      {2, -3, true, {"d", "c"}},
      {2, 1, false, {"a", "b"}},
      {-5, 3, true, {"a", "B"}},
      {10, 10, false, {}},
  };
  // In these cases a negative max_number means no limit, and a negative offset counts as 0. For
  // example, {-5, 3, true} skips d, c and b and returns a and B.
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(db.query_all(c.max_number, c.offset, c.descending)), c.names)
        << c.max_number << " " << c.offset << " " << c.descending;
  }
}
