// Privilege levels, grants and the permission test.
//
// Every command asks one question before it acts: may this user do this
// operation, here? The answer comes from the grants of the user's groups
// (rows of the privilege table, one level given to one group on one arc path)
// through one pure function, has_privilege. A command names what it is about
// to do by a fixed operation name; the name maps to a requirement, either
// global (tested once with the path "", satisfied by a grant on any path) or
// bound to a path (satisfied only by a grant that covers that path). There
// are no deny rules: a grant can only give.
//
// Nothing here touches a table or a lock; the functions work on the list of
// grants they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace joxlib {

// Ordered: NoAccess < Access < Read < Edit < Write < Admin. The integer is
// the stored form in the privilege table's `permission` column.
enum class PrivilegeLevel : uint8_t {
  NoAccess = 0,
  Access = 1,
  Read = 2,
  Edit = 3,
  Write = 4,
  Admin = 5,
};

// The level's name: "NoAccess", "Access", "Read", "Edit", "Write", "Admin".
std::string_view level_name(PrivilegeLevel level);

// A level name, exactly as written (case included, no blanks around), or none
// for any other text.
std::optional<PrivilegeLevel> parse_level(std::string_view name);

// A stored value: 0 to 5 give that level; every other value reads as
// NoAccess, so a damaged grant satisfies nothing.
PrivilegeLevel level_from_stored(int32_t value);

// One grant: a row of the privilege table.
struct PrivilegeItem {
  int64_t id = 0;
  std::string group_name;
  PrivilegeLevel permission = PrivilegeLevel::NoAccess;
  std::string path;
  std::string comment;
  std::string user;
  std::string host;
  int64_t time = 0;
};

// What an operation name demands of one grant.
enum class Requirement : uint8_t {
  Access,      // level above NoAccess, any path
  Read,        // level Read or higher, any path
  Edit,        // level Edit or higher, any path
  Write,       // level Write or higher, any path
  Admin,       // level Admin, any path
  AccessPath,  // covers the path, level above NoAccess
  ReadPath,    // covers the path, level Read or higher
  EditPath,    // covers the path, level Edit or higher
  WritePath,   // covers the path, level Write or higher
  AdminPath,   // covers the path, level Admin
  NoAccess,    // never satisfied
};

// The requirement of an operation name; the comparison is exact and
// case-sensitive, and a name outside the operation table gives NoAccess.
Requirement requirement_of(std::string_view operation);

// Whether a grant on grant_path covers the arc path: the path begins with the
// grant's path byte for byte and either equals it or the grant's path
// (normalised) ends with "/". So a grant on "//" covers every arc path and a
// grant on "//proj" only the text "//proj".
bool grant_covers(std::string_view path, std::string_view grant_path);

// The permission test: true when one grant satisfies the operation's
// requirement on the path ("" for a global operation). An empty grant list
// refuses everything. Never fails. std::string arguments convert implicitly,
// so the owned and the borrowed form are one function.
bool has_privilege(std::string_view operation, std::string_view path,
                   const std::vector<PrivilegeItem>& grants);

// Whether a grant above NoAccess lies at or below the arc path: the grant's
// path (normalised) equals the path (normalised), or the path ends with "/"
// and the grant's path continues it with whole components. Lets a directory
// be shown to a caller who holds a grant somewhere below it. Never fails.
bool privilege_contains_arc(std::string_view path, const std::vector<PrivilegeItem>& grants);

}  // namespace joxlib
