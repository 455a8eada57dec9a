/*
 * Tests joxlib's privilege rules through their public calls: level names and stored integers,
 * has_privilege over operations, levels and grant paths, and privilege_contains_arc over grant
 * paths. Every grant list is built with grant, and every expectation follows from its level and
 * path alone. A table case gives an operation, a path and the expected answer, and an empty path
 * stands for a global operation. Names are matched exactly, so a change of case or an added space
 * gives a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "joxlib/privilege.hpp"

using joxlib::has_privilege;
using joxlib::PrivilegeItem;
using joxlib::PrivilegeLevel;
using L = joxlib::PrivilegeLevel;

namespace {

PrivilegeItem grant(std::string group, PrivilegeLevel level, std::string path) {
  PrivilegeItem g;
  g.group_name = std::move(group);
  g.permission = level;
  g.path = std::move(path);
  return g;
}

// Every operation name of the operation table.
const char* const kAllOperations[] = {
    "change_list_any", "change_list_status_any", "changelist_query_any", "pending_list_any",
    "shelve_get", "shelve_query", "status_any", "workspace_add_any", "workspace_delete_any",
    "workspace_edit_any", "workspace_list_any", "workspace_query_any", "workspace_list",
    "workspace_query", "lock_any", "pending_delete_any", "pending_edit_any", "pending_new_any",
    "revert_any", "shelve_add", "shelve_delete", "unlock_any", "submit_any", "admin", "info",
    "unlock_login", "user_add", "user_delete", "user_edit", "user_query", "user_list",
    "group_add", "group_delete", "group_edit", "group_query", "group_list", "privilege_add",
    "privilege_delete", "privilege_edit", "privilege_query_by_id", "privilege_list", "ssl_group",
    "access_path", "changelist_query", "ls", "pendinglist_query", "shelve_query_path",
    "status_path", "shelve_get_path", "sync", "cp_src", "add_to_pending", "delete_in_pending",
    "edit_in_pending", "lock_path", "revert_in_pending", "shelve_add_path", "shelve_delete_path",
    "unlock_path", "revert_path", "shelve_path", "add", "edit", "delete", "cp", "mv", "mv_src",
    "erase"};

}  // namespace

// For each level, level_name gives its name, parse_level reads the name back, and the int32 cast
// returns through level_from_stored.
TEST(PrivilegeLevel, NamesParseAndStoredValues) {
  const std::pair<const char*, L> names[] = {{"NoAccess", L::NoAccess}, {"Access", L::Access},
                                             {"Read", L::Read},         {"Edit", L::Edit},
                                             {"Write", L::Write},       {"Admin", L::Admin}};
  for (const auto& [name, level] : names) {
    EXPECT_EQ(joxlib::level_name(level), name);
    EXPECT_EQ(joxlib::parse_level(name), level) << name;
    EXPECT_EQ(joxlib::level_from_stored(static_cast<int32_t>(level)), level);
  }
  // Parsing is exact: lower or upper case, a leading or trailing space, a trailing newline, the
  // empty string and a digit string all give nullopt.
  for (const char* bad : {"read", " Read", "Read ", "ADMIN", "", "NoAccess\n", "5"}) {
    EXPECT_EQ(joxlib::parse_level(bad), std::nullopt) << bad;
  }
  // A stored value outside the six levels never fails; -1, 6, INT32_MIN and INT32_MAX all come
  // back as NoAccess.
  for (int32_t stored : {-1, 6, 7, 9, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(joxlib::level_from_stored(stored), L::NoAccess) << stored;
  }
  // Levels order by rank, so the comparisons below hold: NoAccess below Access and Write below
  // Admin.
  EXPECT_LT(L::NoAccess, L::Access);
  EXPECT_LT(L::Write, L::Admin);
}

// The permission test over operations, levels and covered or uncovered paths.
TEST(HasPrivilege, Table) {
  // Each list is one scenario, and a case points to it. The trailing "/" matters: "//proj/" covers
  // paths below it, but "//proj" covers only "//proj".
  const std::vector<PrivilegeItem> read_proj = {grant("dev", L::Read, "//proj/")};
  const std::vector<PrivilegeItem> write_file = {grant("dev", L::Write, "//proj/a.txt")};
  const std::vector<PrivilegeItem> dir_no_slash = {grant("dev", L::Admin, "//proj")};
  // The NoAccess grant on the root shows that it neither grants nor blocks anything. Only the
  // Access grant on "//p/" decides these cases.
  const std::vector<PrivilegeItem> blocked = {grant("x", L::NoAccess, "//"),
                                              grant("y", L::Access, "//p/")};
  const std::vector<PrivilegeItem> access_root = {grant("g", L::Access, "//")};
  const std::vector<PrivilegeItem> edit_src = {grant("g", L::Edit, "//proj/src/")};
  const std::vector<PrivilegeItem> admin_dir = {grant("g", L::Admin, "//proj/")};
  const std::vector<PrivilegeItem> none;

  // A global operation is asked with an empty path and passes when some grant has enough level
  // anywhere. For example, Read on "//proj/" passes status_any but not submit_any. A path-bound
  // operation with an empty path is always refused.
  struct Case {
    const std::vector<PrivilegeItem>* grants;
    const char* operation;
    const char* path;
    bool granted;
  } cases[] = {
      // Read on //proj/: path tests inside and outside, global tests.
      {&read_proj, "ls", "//proj/a/b.txt", true},
      {&read_proj, "sync", "//proj/a/b.txt", true},
      {&read_proj, "lock_path", "//proj/a/b.txt", false},
      {&read_proj, "ls", "//other/x", false},
      {&read_proj, "ls", "//proj", false},
      {&read_proj, "ls", "//proj/", true},
      {&read_proj, "ls", "//Proj/a", false},
      {&read_proj, "status_any", "", true},
      {&read_proj, "submit_any", "", false},
      {&read_proj, "pending_new_any", "", false},
      {&read_proj, "sync", "", false},
      // Write on a file: only that exact path.
      {&write_file, "edit", "//proj/a.txt", true},
      {&write_file, "edit", "//proj/a.txt.bak", false},
      {&write_file, "add", "//proj/a.txt/b", false},
      {&write_file, "submit_any", "", true},
      {&write_file, "submit_any", "//elsewhere", true},
      {&write_file, "erase", "//proj/a.txt", false},
      // A grant path without a final "/" covers only its own text.
      {&dir_no_slash, "erase", "//proj", true},
      {&dir_no_slash, "erase", "//proj/a", false},
      {&dir_no_slash, "erase", "//projx", false},
      // A NoAccess grant satisfies nothing and blocks nothing.
      {&blocked, "access_path", "//p/q", true},
      {&blocked, "status_any", "", true},
      {&blocked, "access_path", "//q/x", false},
      // Access on the root: access-level operations only.
      {&access_root, "pending_new_any", "", false},
      {&access_root, "workspace_add_any", "", true},
      {&access_root, "changelist_query", "//any/thing", true},
      {&access_root, "sync", "//any/thing", false},
      // Edit below a directory.
      {&edit_src, "edit_in_pending", "//proj/src/x.c", true},
      {&edit_src, "edit_in_pending", "//proj/x.c", false},
      {&edit_src, "edit", "//proj/src/x.c", false},
      {&edit_src, "lock_any", "", true},
      {&edit_src, "submit_any", "", false},
      // Admin somewhere satisfies global admin operations.
      {&admin_dir, "admin", "", true},
      {&admin_dir, "erase", "//proj/x", true},
      {&admin_dir, "erase", "//other/x", false},
      // No grants refuse everything.
      {&none, "ls", "//a", false},
      // A path-bound operation is never satisfied for the empty path.
      {&access_root, "ls", "", false},
      {&none, "access_path", "", false},
      {&none, "workspace_list", "", false},
  };
  // Each case is checked twice, through C strings and through std::string, and both forms must
  // give the same answer. The failure message shows the operation, the path and how many grants
  // the scenario has.
  for (const auto& c : cases) {
    EXPECT_EQ(has_privilege(c.operation, c.path, *c.grants), c.granted)
        << c.operation << " on '" << c.path << "' with grant " << (*c.grants).size();
    // The owned-text form answers the same.
    EXPECT_EQ(has_privilege(std::string(c.operation), std::string(c.path), *c.grants), c.granted);
  }
}

// Admin on "//" must grant every name in kAllOperations at three different paths. The same names
// in upper case, or with a trailing space, must be refused.
TEST(HasPrivilege, AdminOnRootGrantsEveryListedNameOnly) {
  const std::vector<PrivilegeItem> ops = {grant("ops", L::Admin, "//")};
  for (const char* op : kAllOperations) {
    for (const char* path : {"//", "//a/b/c.txt", "//x/"}) {
      EXPECT_TRUE(has_privilege(op, path, ops)) << op << " " << path;
    }
    std::string upper = op;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(has_privilege(upper, "//a", ops)) << upper;
    EXPECT_FALSE(has_privilege(std::string(op) + " ", "//a", ops)) << op;
  }
  // Level names, "admin_path" and the empty string are not operations, so even Admin on the root
  // refuses them.
  for (const char* unknown : {"", "read", "write", "no_access", "access", "admin_path", "Admin"}) {
    EXPECT_FALSE(has_privilege(unknown, "//a", ops)) << unknown;
  }
}

// Three rotations put each grant first once, so the answer cannot depend on which grant is read
// first. Write on "//y/" allows add there and also allows the global submit_any. Read on "//x/"
// allows sync there but not add.
TEST(HasPrivilege, GrantOrderDoesNotChangeTheAnswer) {
  std::vector<PrivilegeItem> grants = {grant("a", L::Read, "//x/"), grant("b", L::Write, "//y/"),
                                       grant("c", L::NoAccess, "//")};
  for (int rotation = 0; rotation < 3; ++rotation) {
    EXPECT_TRUE(has_privilege("submit_any", "", grants));
    EXPECT_TRUE(has_privilege("add", "//y/f", grants));
    EXPECT_FALSE(has_privilege("add", "//x/f", grants));
    EXPECT_TRUE(has_privilege("sync", "//x/f", grants));
    std::rotate(grants.begin(), grants.begin() + 1, grants.end());
  }
}

// The query is true when some grant above NoAccess lies at or below the queried directory. A grant
// above the path does not count: "//proj/" does not contain "//proj/src/".
TEST(PrivilegeContainsArc, GrantsAtOrBelowADirectory) {
  struct Case {
    std::vector<PrivilegeItem> grants;
    const char* path;
    bool contains;
  } cases[] = {
      {{grant("g", L::NoAccess, "//proj/deep/dir/")}, "//proj/", false},
      {{grant("g", L::Access, "//proj/deep/dir/")}, "//proj/", true},
      {{grant("g", L::Read, "//proj/src/")}, "//proj/", true},
      {{grant("g", L::Read, "//proj/src/")}, "//proj", false},
      {{grant("g", L::Read, "//proj")}, "//proj", true},
      {{grant("g", L::Read, "//project/src/")}, "//proj/", false},
      {{grant("g", L::Read, "//proj/")}, "//proj/src/", false},
      {{grant("g", L::Read, " \\\\proj\\src\\ ")}, "//proj/", true},
      {{grant("g", L::Read, "//proj/src/")}, " //proj/ ", true},
      {{grant("g", L::Read, "//proj/src/")}, "", false},
      {{}, "//", false},
      {{grant("a", L::NoAccess, "//p/a/"), grant("b", L::Edit, "//p/b/")}, "//p/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::privilege_contains_arc(c.path, c.grants), c.contains) << c.path;
  }
}
