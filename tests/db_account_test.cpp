// The account tables: grants, users, groups and their hierarchy, sessions and
// failed logins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>

#include "db_test_support.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/func/user.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

// Runs the callable and returns the detail text of a thrown JoxError, or the "<no error>" text
// when nothing was thrown; exceptions of other types still propagate to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "<no error>";
}

// Builds a grant row with fixed audit fields; the time of 42 is what AddNormalisesPathAndReadsBack
// reads back to show that the audit columns round-trip.
PrivilegeItem grant(std::string group, PrivilegeLevel level, std::string path, std::string comment = "c") {
  PrivilegeItem g;
  g.group_name = std::move(group);
  g.permission = level;
  g.path = std::move(path);
  g.comment = std::move(comment);
  g.user = "admin";
  g.host = "h";
  g.time = 42;
  return g;
}

// The parents text is the comma-separated id list that string_to_id_list parses, so a malformed
// text such as "1,x" can be stored here and fail only when it is read as a hierarchy.
GroupItem group_row(std::string name, std::string parents) {
  GroupItem g;
  g.name = std::move(name);
  g.parent_id_list = std::move(parents);
  g.user = "admin";
  g.host = "h";
  g.time = 1;
  return g;
}

// The digest is made from both name and password, so validate_passwd only matches the same pair;
// an empty password still yields a stored digest.
UserItem user_row(std::string name, std::string groups, std::string passwd = "secret") {
  UserItem u;
  u.name = name;
  u.fullname = "Full " + name;
  u.passwd_digest = get_passwd_digest(name, passwd);
  u.email = name + "@example.org";
  u.parent_id_list = std::move(groups);
  u.user = "admin";
  u.host = "h";
  u.time = 7;
  return u;
}

// Lists the indexes in name order so that each table test can compare the exact set its
// constructor created.
std::vector<std::string> index_names(Connection& conn) {
  Statement st(conn, "select name from sqlite_master where type='index' order by name");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(col_text(st, 0));
  return names;
}

}  // namespace

// --- privilege table --------------------------------------------------------------

class PrivilegeDbTest : public ::testing::Test {
 protected:
  // dir is declared before db, so the directory exists when the database opens and outlives it
  // when the fixture is destroyed.
  dbtest::TempDir dir;
  PrivilegeDB db{dir.file("privilege.db")};
};

TEST_F(PrivilegeDbTest, AddNormalisesPathAndReadsBack) {
  EXPECT_EQ(index_names(db.conn()), std::vector<std::string>{"index_group_name_privilege"});
  auto item = grant("dev", PrivilegeLevel::Edit, "  \\\\Proj\\Src\\ ");
  item.id = 99;  // ignored
  // The result is the count of inserted rows, not the new id; the id comes from the table, which
  // is why the 99 set above never shows up.
  EXPECT_EQ(db.add_item(item), 1);
  const PrivilegeItem read = db.query_by_id(1);
  EXPECT_EQ(read.id, 1);
  // The literal is two spaces, two backslashes, "Proj", a backslash, "Src", a backslash and a
  // space; trimming and turning backslashes into slashes gives "//Proj/Src/", and the letter case
  // is kept.
  EXPECT_EQ(read.path, "//Proj/Src/");
  EXPECT_EQ(read.permission, PrivilegeLevel::Edit);
  EXPECT_EQ(read.group_name, "dev");
  EXPECT_EQ(read.time, 42);
  EXPECT_TRUE(db.id_exists(1));
  EXPECT_FALSE(db.id_exists(2));

  auto changed = read;
  changed.path = " \\x\\ ";
  changed.permission = PrivilegeLevel::Admin;
  EXPECT_EQ(db.update_item(changed), 1);
  EXPECT_EQ(db.query_by_id(1).path, "/x/");
  EXPECT_EQ(db.query_by_id(1).permission, PrivilegeLevel::Admin);
  changed.id = 5;
  // An update or delete of an id without a row changes nothing and returns 0 instead of throwing.
  EXPECT_EQ(db.update_item(changed), 0);

  EXPECT_EQ(db.delete_by_id(5), 0);
  EXPECT_EQ(db.delete_by_id(1), 1);
  // Only the single-row lookup throws for a missing id, with the database wrapper's message.
  EXPECT_EQ(error_of([&] { db.query_by_id(1); }), "Query returned no rows");
  // Deleted ids are not reused.
  EXPECT_EQ(db.add_item(grant("dev", PrivilegeLevel::Read, "//")), 1);
  // The add above returned 1 as a row count, yet the new row's id is 2, since the id of the
  // deleted row 1 is not handed out again.
  EXPECT_EQ(db.query_all().front().id, 2);
}

TEST_F(PrivilegeDbTest, GrantsOfGroupsInListOrderAndDamagedRows) {
  db.add_item(grant("ops", PrivilegeLevel::Write, "//a/"));
  db.add_item(grant("dev", PrivilegeLevel::Read, "//b/"));
  db.add_item(grant("ops", PrivilegeLevel::Admin, "//c/"));
  db.add_item(grant("other", PrivilegeLevel::Admin, "//"));

  auto paths = [](const std::vector<PrivilegeItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
  };
  // The result follows the order of the group list given, and within one group the insertion
  // order: "ops" yields //a/ before //c/ both times.
  EXPECT_EQ(paths(db.query_by_group_list({"dev", "ops"})), (std::vector<std::string>{"//b/", "//a/", "//c/"}));
  EXPECT_EQ(paths(db.query_by_group_list({"ops", "dev"})), (std::vector<std::string>{"//a/", "//c/", "//b/"}));
  EXPECT_TRUE(db.query_by_group_list({}).empty());
  // Group names match exactly, so "Dev" finds none of the "dev" rows, and an empty list gives an
  // empty result.
  EXPECT_TRUE(db.query_by_group_list({"nobody", "Dev"}).empty());

  // Stored levels outside 0..5 read as NoAccess; a NULL comment or a level
  // beyond 32 bits makes the row unreadable: skipped by the group lookup,
  // fatal for the whole-table list.
  db.conn().exec("insert into privilege values (null, 'dev', 9, '//n/', 'c', 'u', 'h', 1)");
  db.conn().exec("insert into privilege values (null, 'dev', -1, '//m/', 'c', 'u', 'h', 1)");
  // dev now holds //b/, then //n/ with level 9, then //m/ with level -1; both out-of-range levels
  // come back as NoAccess.
  auto dev = db.query_by_group_list({"dev"});
  ASSERT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev[1].permission, PrivilegeLevel::NoAccess);
  EXPECT_EQ(dev[2].permission, PrivilegeLevel::NoAccess);
  // The whole-table list still reads all six rows, as out-of-range levels are not errors.
  EXPECT_EQ(db.query_all().size(), 6u);

  db.conn().exec("insert into privilege values (null, 'dev', 3, '//z/', null, 'u', 'h', 1)");
  db.conn().exec("insert into privilege values (null, 'dev', 4294967296, '//y/', 'c', 'u', 'h', 1)");
  db.conn().exec("insert into privilege values (null, 'dev', 4, '//w/', 'c', 'u', 'h', 1)");
  // Rows 7 (NULL comment) and 8 (level 2^32) are dropped from the group lookup, while row 9 after
  // them is still returned.
  EXPECT_EQ(paths(db.query_by_group_list({"dev"})), (std::vector<std::string>{"//b/", "//n/", "//m/", "//w/"}));
  EXPECT_NE(error_of([&] { db.query_all(); }), "<no error>");
  // Id 8 is the row whose level does not fit in 32 bits, so the single-row lookup fails on it too.
  EXPECT_NE(error_of([&] { db.query_by_id(8); }), "<no error>");
}

// --- user table -------------------------------------------------------------------

class UserDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  UserDB db{dir.file("user.db")};
};

// query and query_all return an empty digest field, so a user row read for display or listing
// carries no digest.
TEST_F(UserDbTest, DigestOnlyThroughItsOwnQuery) {
  EXPECT_EQ(index_names(db.conn()), std::vector<std::string>{"index_np_user"});
  EXPECT_EQ(db.count(), 0);
  ASSERT_EQ(db.add_item(user_row("alice", "1,3")), 1);
  EXPECT_EQ(db.count(), 1);
  EXPECT_EQ(db.query("alice").passwd_digest, "");
  EXPECT_EQ(db.query("alice").email, "alice@example.org");
  EXPECT_EQ(db.query_all().at(0).passwd_digest, "");
  // Only this query reads the stored digest, and it equals a fresh digest of the same name and
  // password.
  EXPECT_EQ(db.query_with_passwd_digest("alice").passwd_digest, get_passwd_digest("alice", "secret"));
  EXPECT_EQ(db.query_group("alice"), "1,3");
  EXPECT_EQ(error_of([&] { db.query("bob"); }), "Query returned no rows");
  EXPECT_EQ(error_of([&] { db.query_group("bob"); }), "Query returned no rows");
  EXPECT_TRUE(db.user_exists("alice"));
  // Existence is an exact match: neither a change of case nor a trailing space counts as the same
  // user.
  EXPECT_FALSE(db.user_exists("Alice"));
  EXPECT_FALSE(db.user_exists("alice "));
}

TEST_F(UserDbTest, ValidatePasswd) {
  db.add_item(user_row("alice", "1", "pa ss"));
  db.add_item(user_row("bob", "", ""));
  struct Case {
    const char* name;
    const char* passwd;
    bool valid;
  } cases[] = {
      {"alice", "pa ss", true}, {"alice", "pa ss ", false}, {"alice", " pa ss", false}, {"alice", "PA SS", false},
      {"alice", "", false},     {"bob", "", true},          {"bob", "pa ss", false},    {"carol", "pa ss", false},
      {"Alice", "pa ss", false},
  };
  // The password is compared exactly, with no trimming or case folding; bob's empty password is
  // valid only when given as empty, and an unknown user is never valid.
  for (const auto& c : cases) {
    EXPECT_EQ(db.validate_passwd(c.name, c.passwd), c.valid) << c.name << " / " << c.passwd;
  }
  // A broken table reads as "no", never as an error.
  db.conn().exec("drop table user");
  // With the table gone both checks answer false instead of throwing, which is why a guard before
  // an insert needs user_exists_checked.
  EXPECT_FALSE(db.validate_passwd("alice", "pa ss"));
  EXPECT_FALSE(db.user_exists("alice"));
}

// The guard of an insert must not take a broken table for a free name.
TEST_F(UserDbTest, CheckedExistenceFailsOnADatabaseError) {
  db.add_item(user_row("alice", "1"));
  EXPECT_TRUE(db.user_exists_checked("alice"));
  EXPECT_FALSE(db.user_exists_checked("alice "));
  db.conn().exec("drop table user");
  // The checked form passes on the database's own message instead of answering false.
  EXPECT_EQ(error_of([&] { db.user_exists_checked("alice"); }), "no such table: user");
}

TEST_F(UserDbTest, WritesAndGroupsUpdate) {
  db.add_item(user_row("alice", "1"));
  db.add_item(user_row("bob", "2"));
  auto alice = db.query_with_passwd_digest("alice");
  alice.fullname = "Alice A";
  alice.parent_id_list = "4";
  // The item was read together with its digest, so writing it back leaves the "secret" password
  // valid.
  EXPECT_EQ(db.update_item(alice), 1);
  EXPECT_EQ(db.query("alice").fullname, "Alice A");
  EXPECT_TRUE(db.validate_passwd("alice", "secret"));
  EXPECT_EQ(db.update_item(user_row("carol", "")), 0);

  // Each pair is a user name and a new group list; the count covers only names that have a row, so
  // the unknown "nobody" adds nothing.
  EXPECT_EQ(db.update_groups({{"nobody", "9"}, {"bob", "1,2"}}), 1);
  EXPECT_EQ(db.query_group("bob"), "1,2");
  EXPECT_EQ(db.update_groups({}), 0);

  EXPECT_EQ(db.delete_by_name("carol"), 0);
  EXPECT_EQ(db.delete_by_name("alice"), 1);
  EXPECT_EQ(db.count(), 1);
}

// --- group table and hierarchy ---------------------------------------------------

TEST(StringToIdList, ExactTexts) {
  // Each case either lists the ids expected or the exact error text; a null error pointer selects
  // the success branch.
  struct Case {
    const char* text;
    std::vector<int64_t> ids;
    const char* error;
  } cases[] = {
      {"", {}, nullptr},
      {"1", {1}, nullptr},
      {"1,3", {1, 3}, nullptr},
      {" 4 , 2", {4, 2}, nullptr},
      {"\t7\n", {7}, nullptr},
      {"+5,-2", {5, -2}, nullptr},
      {"3,3", {3, 3}, nullptr},
      {"9223372036854775807", {INT64_MAX}, nullptr},
      {"1,,2", {}, "cannot parse integer from empty string"},
      {"1,", {}, "cannot parse integer from empty string"},
      {",1", {}, "cannot parse integer from empty string"},
      {"   ", {}, "cannot parse integer from empty string"},
      {",", {}, "cannot parse integer from empty string"},
      {"1,a", {}, "invalid digit found in string"},
      {"1 2", {}, "invalid digit found in string"},
      {"0x10", {}, "invalid digit found in string"},
      {"9223372036854775808", {}, "number too large to fit in target type"},
      {"-9223372036854775809", {}, "number too small to fit in target type"},
  };
  // Whitespace around each item is trimmed, a sign is allowed and repeats are kept; an empty text
  // gives no ids, but a blank text or an empty item is an error, and only decimal digits in the
  // int64 range are accepted.
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of([&] { string_to_id_list(c.text); }), c.error) << c.text;
    } else {
      EXPECT_EQ(string_to_id_list(c.text), c.ids) << c.text;
    }
  }
  // The reverse join puts no spaces around the commas, and an empty list becomes an empty text.
  EXPECT_EQ(id_list_to_string({1, 3}), "1,3");
  EXPECT_EQ(id_list_to_string({}), "");
}

// Each relation row pairs a group id with one parent id or none; the walk returns ancestors level
// by level, each later level checked against ids already found.
TEST(AncestorWalk, OrderAndCycles) {
  using R = GroupRelation;
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    R relation;
    int64_t start;
    std::vector<int64_t> found;
  } cases[] = {
      {"no parents", {{1, none}, {2, none}}, 1, {}},
      {"a chain", {{1, 2}, {2, 3}, {3, none}}, 1, {2, 3}},
      {"two-cycle", {{1, 2}, {2, 1}}, 1, {2, 1}},
      {"self parent", {{1, 1}}, 1, {1}},
      {"own list repeats kept", {{1, 3}, {1, 3}, {3, none}}, 1, {3, 3}},
      // c(5) has parents 2,1; group 1's row comes before group 2's, so its
      // parent 4 is found before 2's parent 3.
      {"level order follows the relation", {{1, 4}, {2, 3}, {3, none}, {4, none}, {5, 2}, {5, 1}}, 5, {2, 1, 4, 3}},
      {"parent without a row", {{1, 8}}, 1, {8}},
      {"diamond", {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, none}}, 1, {2, 3, 4}},
      {"long cycle", {{1, 2}, {2, 3}, {3, 4}, {4, 2}}, 1, {2, 3, 4}},
      {"unknown start", {{1, 2}}, 9, {}},
  };
  // The cycle cases end: an id already found is not queued again, and the start itself appears
  // only when a cycle leads back to it, as in "self parent" and "two-cycle".
  for (const auto& c : cases) {
    EXPECT_EQ(ancestor_walk(c.start, c.relation), c.found) << c.what;
  }
}

// Ids come from the table in insertion order, so the first group added is id 1, the second id 2,
// and so on.
class GroupDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  GroupDB db{dir.file("group.db")};

  // A failed ASSERT here leaves only this helper, not the calling test, as is usual for gtest
  // fatal assertions in void helpers.
  void add(const std::string& name, const std::string& parents) { ASSERT_EQ(db.add_item(group_row(name, parents)), 1); }
};

TEST_F(GroupDbTest, RowsLookupsAndWrites) {
  EXPECT_EQ(index_names(db.conn()), std::vector<std::string>{"index_name"});
  EXPECT_FALSE(db.group_exists("admin"));
  add("admin", "");
  EXPECT_EQ(db.get_id_by_name("admin"), 1);
  EXPECT_TRUE(db.group_exists("admin"));
  EXPECT_FALSE(db.group_exists("Admin"));
  add("dev", "1");
  EXPECT_EQ(db.query("dev").parent_id_list, "1");
  EXPECT_EQ(error_of([&] { db.query("ops"); }), "Query returned no rows");
  EXPECT_EQ(error_of([&] { db.get_id_by_name("ops"); }), "Query returned no rows");

  auto dev = db.query("dev");
  dev.email = "dev@x";
  dev.parent_id_list = "";
  EXPECT_EQ(db.update_item(dev), 1);
  EXPECT_EQ(db.query("dev").email, "dev@x");
  EXPECT_EQ(db.update_item(group_row("ops", "")), 0);
  // Only "dev" has a row, so the count is 1; this also puts dev's parent list back to "1".
  EXPECT_EQ(db.update_groups({{"dev", "1"}, {"ops", "2"}}), 1);
  EXPECT_EQ(db.update_groups({}), 0);
  // The result follows the ids given; an id without a row (7) reads as an empty text, the same as
  // a group with no parents (admin).
  EXPECT_EQ(db.query_parent_groups_by_id({2, 7, 1}), (std::vector<std::string>{"1", "", ""}));

  // The capture records the log lines written while it lives, which shows that the misses below
  // are logged instead of thrown.
  dbtest::LogCapture log;
  // A name or id without a row becomes an empty optional in its place, so the other positions
  // still line up with the input.
  EXPECT_EQ(db.get_id_by_name_list({"dev", "ops", "admin"}),
            (std::vector<std::optional<int64_t>>{2, std::nullopt, 1}));
  EXPECT_EQ(db.get_name_by_id_list({1, 5}), (std::vector<std::optional<std::string>>{"admin", std::nullopt}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error db accord error -- no id for name=ops, err:Query returned no rows",
                             "error db accord error -- no name for id=5, err:Query returned no rows"}));
  EXPECT_EQ(db.delete_by_name("dev"), 1);
  // A second delete of the same name finds nothing and returns 0.
  EXPECT_EQ(db.delete_by_name("dev"), 0);
}

// The ids in the comments on the rows below follow from the insertion order.
TEST_F(GroupDbTest, EffectiveGroupListsAndAncestors) {
  add("a", "2");  // 1, a and b each other's parent
  add("b", "1");  // 2
  add("c", "4,3");  // 3: a child of d and its own parent
  add("d", "");  // 4
  add("e", "2,1");  // 5

  // Each start group's name is listed and then its ancestors' names, skipping any already listed:
  // for {1}, a and then b, with a's return through the cycle dropped.
  EXPECT_EQ(db.get_privilege_group_list({1}), (std::vector<std::string>{"a", "b"}));
  // The recursive parent list holds ancestors only, yet a appears because the cycle through b
  // leads back to it.
  EXPECT_EQ(db.get_recur_parent_name_list("a"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(db.get_recur_parent_name_list("c"), (std::vector<std::string>{"d", "c"}));
  // Repeated start ids give the names once, and c being its own parent adds no second c.
  EXPECT_EQ(db.get_privilege_group_list({3, 3}), (std::vector<std::string>{"c", "d"}));
  // d has no parents, then e is followed by its parents in list order, b (2) then a (1).
  EXPECT_EQ(db.get_privilege_group_list({4, 5}), (std::vector<std::string>{"d", "e", "b", "a"}));
  EXPECT_TRUE(db.get_privilege_group_list({}).empty());
  // An unknown start name throws, unlike an unknown id in the list form.
  EXPECT_EQ(error_of([&] { db.get_recur_parent_name_list("zz"); }), "Query returned no rows");

  // An id without a row is logged and left out; the others still count.
  dbtest::LogCapture log;
  // Id 9 is dropped and logged, and d from id 4 is still returned.
  EXPECT_EQ(db.get_privilege_group_list({9, 4}), (std::vector<std::string>{"d"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error db accord error -- no name for id=9, err:Query returned no rows"});
}

TEST_F(GroupDbTest, MalformedParentListCostsAncestorsOnly) {
  add("a", "2");
  add("b", "");
  add("broken", "1,x");
  // Reading the whole relation parses every row's parent list, so the single "1,x" fails it and
  // every ancestor lookup built on it.
  EXPECT_EQ(error_of([&] { db.get_group_relation(); }), "invalid digit found in string");
  EXPECT_EQ(error_of([&] { db.get_recur_parent_name_list("a"); }), "invalid digit found in string");
  // The list form falls back to the names of the given ids alone: b, a's parent, is missing while
  // the relation cannot be read.
  EXPECT_EQ(db.get_privilege_group_list({1, 3}), (std::vector<std::string>{"a", "broken"}));

  db.update_groups({{"broken", ""}});
  // After broken's list is cleared, the relation reads again and a's parent b is back in a, then
  // b, then broken order.
  EXPECT_EQ(db.get_privilege_group_list({1, 3}), (std::vector<std::string>{"a", "b", "broken"}));
  // A NULL in any column of any row fails the whole-table reads.
  db.conn().exec("insert into user_group values (null, 'n', null, '', '', 'u', 'h', 1)");
  // The inserted row has a NULL third column, which makes the whole-table read fail.
  EXPECT_NE(error_of([&] { db.query_all(); }), "<no error>");
  // The same NULL row breaks the relation read, so ancestors are lost again and only a is
  // returned.
  EXPECT_EQ(db.get_privilege_group_list({1}), (std::vector<std::string>{"a"}));
}

TEST(EffectiveGroupList, ThroughTheUserAccount) {
  dbtest::TempDir dir;
  // The callback maps each table's key to a file in the temporary directory, dropping the key's
  // first two characters.
  RepoDB repo = RepoDB::open([&](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
  repo.group->lock()->add_item(group_row("admin", ""));
  repo.group->lock()->add_item(group_row("dev", "1"));
  repo.user->lock()->add_item(user_row("alice", "2"));
  repo.user->lock()->add_item(user_row("bob", ""));
  repo.user->lock()->add_item(user_row("eve", "2,x"));
  // alice's list "2" names dev, whose parent is admin, so both come back with the user's own group
  // first.
  EXPECT_EQ(user::get_privilege_group_list("alice", repo), (std::vector<std::string>{"dev", "admin"}));
  EXPECT_TRUE(user::get_privilege_group_list("bob", repo).empty());
  // A malformed list in the user row itself throws, unlike a malformed group row, which only costs
  // ancestors.
  EXPECT_EQ(error_of([&] { user::get_privilege_group_list("eve", repo); }), "invalid digit found in string");
  EXPECT_EQ(error_of([&] { user::get_privilege_group_list("nobody", repo); }), "Query returned no rows");
}

// --- sessions and failed logins --------------------------------------------------

TEST(MinutesToMs, SaturatesInsteadOfWrapping) {
  // Minutes are multiplied by 60000, and any product above INT64_MAX is clamped to it.
  EXPECT_EQ(minutes_to_ms(0), 0);
  EXPECT_EQ(minutes_to_ms(720), 43'200'000);
  // 153722867280912 * 60000 = 9223372036854720000, which is 55807 below INT64_MAX; one minute more
  // would pass it, so the next case saturates.
  EXPECT_EQ(minutes_to_ms(153'722'867'280'912ull), 153'722'867'280'912 * 60'000);
  EXPECT_EQ(minutes_to_ms(153'722'867'280'913ull), INT64_MAX);
  EXPECT_EQ(minutes_to_ms(UINT64_MAX), INT64_MAX);
}

class LoginDbTest : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  LoginDB db{dir.file("login.db")};

  // The aggregate order must match the table's column order, with the id first and the time last,
  // since the row is built by column index.
  std::vector<LoginItem> rows() {
    Statement st(db.conn(), "select * from last_login order by id");
    std::vector<LoginItem> out;
    while (st.executeStep()) {
      out.push_back({col_i64(st, 0), col_text(st, 1), col_text(st, 2), col_text(st, 3), col_text(st, 4),
                     col_i64(st, 5)});
    }
    return out;
  }
  // Sets the login time of every row at once, which is enough because each test keeps one session
  // per user.
  void set_login_time(int64_t t) {
    Statement st(db.conn(), "update last_login set login_time=(?1)");
    st.bind(1, t);
    st.exec();
  }
};

TEST_F(LoginDbTest, SessionIdIsRandomUuidStoredAsDigest) {
  EXPECT_EQ(index_names(db.conn()),
            (std::vector<std::string>{"index_login", "index_time_login", "index_uid_login"}));
  // The version nibble must be 4 and the variant nibble one of 8, 9, a or b.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string uid = db.add("alice", "h", "127.0.0.1");
    EXPECT_TRUE(std::regex_match(uid, uuid_v4)) << uid;
    EXPECT_TRUE(seen.insert(uid).second);
    const auto stored = rows();
    // Each add for the same user replaces the earlier session, so only one row is kept across the
    // 50 logins.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].uid, uid);
    // The table keeps a digest of the session id, 64 characters long, and never the id handed to
    // the client.
    EXPECT_EQ(stored[0].uid, session_digest(uid));
    EXPECT_EQ(stored[0].uid.size(), 64u);
  }
  // The stored digest itself opens no session.
  EXPECT_TRUE(db.should_login("alice", "h", "127.0.0.1", rows()[0].uid, 720));
}

// should_login answers true when a new login is needed, so false means the session is still good.
TEST_F(LoginDbTest, LaterLoginReplacesTheSession) {
  const std::string first = db.add("alice", "h1", "10.0.0.1");
  const std::string second = db.add("alice", "h2", "10.0.0.2");
  const std::string bob = db.add("bob", "h1", "10.0.0.1");
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].user, "alice");
  EXPECT_EQ(stored[0].host, "h2");
  EXPECT_EQ(stored[0].ip, "10.0.0.2");
  // The first id no longer matches the replaced row, so it needs a login.
  EXPECT_TRUE(db.should_login("alice", "h1", "10.0.0.1", first, 720));
  EXPECT_FALSE(db.should_login("alice", "h2", "10.0.0.2", second, 720));
  EXPECT_FALSE(db.should_login("bob", "h1", "10.0.0.1", bob, 720));

  struct Case {
    const char* user;
    const char* host;
    const char* ip;
    std::string uid;
  } other[] = {{"alice", "h2", "10.0.0.2", first},   {"alice", "h1", "10.0.0.2", second},
               {"alice", "h2", "10.0.0.3", second},  {"bob", "h2", "10.0.0.2", second},
               {"alice", "h2", "10.0.0.2", ""},      {"alice", "h2", "10.0.0.2", second + " "}};
  // A change in any one of user, host, address or id, including an empty id or a trailing space,
  // needs a new login.
  for (const auto& c : other) EXPECT_TRUE(db.should_login(c.user, c.host, c.ip, c.uid, 720)) << c.uid;

  EXPECT_EQ(db.delete_login("alice"), 1);
  EXPECT_EQ(db.delete_login("alice"), 0);
  // After the delete, even the current session id needs a login.
  EXPECT_TRUE(db.should_login("alice", "h2", "10.0.0.2", second, 720));
}

TEST_F(LoginDbTest, ExpiryBoundary) {
  const std::string uid = db.add("alice", "h", "::1");
  // A fixed base time in milliseconds keeps each case's age exact.
  const int64_t t0 = 1'700'000'000'000;
  set_login_time(t0);
  struct Case {
    uint64_t minutes;
    int64_t now;
    bool must_login;
  } cases[] = {
      {720, t0 + 720 * 60'000, false},      // exactly the expiry: still live
      {720, t0 + 720 * 60'000 + 1, true},   // one millisecond after
      {720, t0, false},
      {720, t0 - 5, false},                 // a clock that went back
      {0, t0, false},
      {0, t0 + 1, true},
      {1, t0 + 60'000, false},
      {1, t0 + 60'001, true},
      // A huge setting never expires instead of wrapping to a negative limit.
      {UINT64_MAX, INT64_MAX, false},
      {153'722'867'280'913ull, t0 + 10 * 365 * 24 * 3'600'000ll, false},
  };
  // A session stays live while its age is at most the limit: a limit of 0 minutes holds only at
  // the very login time, and a negative age from a clock that went back counts as live.
  for (const auto& c : cases) {
    EXPECT_EQ(db.should_login_at("alice", "h", "::1", uid, c.minutes, c.now), c.must_login)
        << c.minutes << " " << c.now - t0;
  }
  // An age that does not fit in 64 bits is long expired, whatever the setting.
  set_login_time(INT64_MIN);
  // An age of 1 minus INT64_MIN does not fit in int64, so the session counts as expired even with
  // a 720-minute limit.
  EXPECT_TRUE(db.should_login_at("alice", "h", "::1", uid, 720, 1));
  // A broken table asks for a login instead of failing.
  set_login_time(t0);
  db.conn().exec("drop table last_login");
  // With the table gone the check asks for a login instead of throwing, even with an endless
  // limit.
  EXPECT_TRUE(db.should_login_at("alice", "h", "::1", uid, UINT64_MAX, t0));
}

TEST(LoginErrorDb, OneRowPerUserAndAddress) {
  // A default-built table reports an empty path.
  LoginErrorDB db;
  EXPECT_EQ(db.path(), "");
  const int64_t t0 = 1'700'000'000'000;
  const int64_t hour = 3'600'000;
  // Three failures for the same user and address make one row whose count is 3 and whose time is
  // the last failure's.
  for (int i = 0; i < 3; ++i) db.add("alice", "10.0.0.1", t0 + i, hour, 10);
  db.add("alice", "10.0.0.2", t0, hour, 10);
  db.add("bob", "10.0.0.1", t0, hour, 10);
  EXPECT_EQ(db.rows(), 3);
  const std::optional<LoginErrorItem> alice = db.query("alice", "10.0.0.1");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->count, 3);
  EXPECT_EQ(alice->time, t0 + 2);
  EXPECT_FALSE(db.query("alice", "10.0.0.9"));
  // The per-user count adds the counts over all addresses: 3 + 1 = 4.
  EXPECT_EQ(db.query_count_by_user("alice"), 4);
  EXPECT_EQ(db.query_count_by_user("carol"), 0);

  // Deleting one user and address pair removes that row only, leaving alice's other address at 1.
  EXPECT_EQ(db.delete_("alice", "10.0.0.1"), 1);
  EXPECT_EQ(db.query_count_by_user("alice"), 1);
  EXPECT_EQ(db.delete_by_user("alice"), 1);
  EXPECT_EQ(db.query_count_by_user("bob"), 1);
  // A fresh table (a restart) remembers nothing.
  LoginErrorDB fresh;
  EXPECT_EQ(fresh.query_count_by_user("bob"), 0);
}

// Rows that can lock nothing out any more go at the next failure; rows at the
// tolerance stay (the next wrong password locks again). A full table makes
// room for a new identity from its lapsed rows first, then from the oldest
// rows below the tolerance, and never drops a running lock-out: while it is
// full of them a new identity's failure is not recorded, and the table says
// it is full until they lapse.
TEST(LoginErrorDb, AFullTableKeepsRunningLockOuts) {
  // The table holds at most three rows here, and a row locks out once its count reaches the
  // tolerance of 2.
  LoginErrorDB db(3);
  const int64_t t0 = 1'700'000'000'000;
  const int64_t window = 60'000;
  db.add("low", "10.0.0.1", t0, window, 2);    // 1 failure, below the tolerance
  db.add("high", "10.0.0.1", t0, window, 2);
  db.add("high", "10.0.0.1", t0, window, 2);   // at the tolerance
  // At t0 + window + 1 both older rows have lapsed: "low", below the tolerance, goes, while
  // "high", at the tolerance, stays, leaving two rows.
  db.add("new", "10.0.0.1", t0 + window + 1, window, 2);
  EXPECT_FALSE(db.query("low", "10.0.0.1"));
  ASSERT_TRUE(db.query("high", "10.0.0.1"));
  EXPECT_EQ(db.query("high", "10.0.0.1")->count, 2);
  EXPECT_EQ(db.rows(), 2);

  const int64_t t1 = t0 + window + 10;
  db.add("locked", "10.0.0.3", t1, window, 2);
  db.add("locked", "10.0.0.3", t1, window, 2);
  EXPECT_EQ(db.rows(), 3);
  // The table is full but not of lock-outs, since high's lock has lapsed and "new" is below the
  // tolerance.
  EXPECT_FALSE(db.full_of_lock_outs(t1, window, 2));

  // "a" needs room, and the lapsed "high" goes before any other row.
  db.add("a", "10.0.0.4", t1 + 1, window, 2);  // the lapsed row makes room
  EXPECT_FALSE(db.query("high", "10.0.0.1"));
  EXPECT_TRUE(db.query("a", "10.0.0.4"));
  // With no lapsed row left, "new", the oldest row below the tolerance, goes for "b".
  db.add("b", "10.0.0.4", t1 + 2, window, 2);  // then the oldest below the tolerance
  EXPECT_FALSE(db.query("new", "10.0.0.1"));
  EXPECT_TRUE(db.query("b", "10.0.0.4"));
  EXPECT_EQ(db.rows(), 3);

  db.add("a", "10.0.0.4", t1 + 3, window, 2);
  db.add("b", "10.0.0.4", t1 + 4, window, 2);
  // All three rows are now at the tolerance and inside the window, so the table is full of running
  // lock-outs.
  EXPECT_TRUE(db.full_of_lock_outs(t1 + 5, window, 2));
  // None of the five new failures is recorded, and no lock-out is dropped for them.
  for (int i = 0; i < 5; ++i) db.add("spray" + std::to_string(i), "10.0.0.2", t1 + 5 + i, window, 2);
  EXPECT_EQ(db.rows(), 3);
  for (const char* kept : {"locked", "a", "b"}) {
    const auto row = db.query(kept, kept == std::string("locked") ? "10.0.0.3" : "10.0.0.4");
    ASSERT_TRUE(row) << kept;
    EXPECT_EQ(row->count, 2) << kept;
  }
  EXPECT_FALSE(db.query("spray0", "10.0.0.2"));

  // Once the lock-outs lapse there is room again.
  const int64_t later = t1 + 4 + window + 1;
  // At t1 + 4 + window + 1 even the last failure, b's at t1 + 4, is older than the window, so the
  // table is no longer full of lock-outs.
  EXPECT_FALSE(db.full_of_lock_outs(later, window, 2));
  db.add("spray0", "10.0.0.2", later, window, 2);
  EXPECT_TRUE(db.query("spray0", "10.0.0.2"));
}
