// Privilege levels, the operation table and the permission test.
#include "joxlib/privilege.hpp"

#include <array>
#include <unordered_map>
#include <utility>

#include "joxlib/path.hpp"

namespace joxlib {
namespace {

// Each index is the numeric value of its PrivilegeLevel. parse_level, level_name and the six-value
// range in level_from_stored all depend on this order.
constexpr std::array<std::string_view, 6> kLevelNames = {"NoAccess", "Access", "Read",
                                                         "Edit",     "Write",  "Admin"};

// Every operation name a command may pass, with what it demands. Names not
// listed here demand the impossible (Requirement::NoAccess).
const std::unordered_map<std::string_view, Requirement>& operation_table() {
  // Built once, on the first call. The keys are views of string literals, which have static
  // storage, so they stay valid.
  static const std::unordered_map<std::string_view, Requirement> table = [] {
    using R = Requirement;
    const std::pair<std::string_view, R> rows[] = {
        {"change_list_any", R::Access},
        {"change_list_status_any", R::Access},
        {"changelist_query_any", R::Access},
        {"pending_list_any", R::Access},
        {"shelve_get", R::Access},
        {"shelve_query", R::Access},
        {"status_any", R::Access},
        {"workspace_add_any", R::Access},
        {"workspace_delete_any", R::Access},
        {"workspace_edit_any", R::Access},
        {"workspace_list_any", R::Access},
        {"workspace_query_any", R::Access},
        {"workspace_list", R::Access},
        {"workspace_query", R::Access},
        {"lock_any", R::Edit},
        {"pending_delete_any", R::Edit},
        {"pending_edit_any", R::Edit},
        {"pending_new_any", R::Edit},
        {"revert_any", R::Edit},
        {"shelve_add", R::Edit},
        {"shelve_delete", R::Edit},
        {"unlock_any", R::Edit},
        {"submit_any", R::Write},
        {"admin", R::Admin},
        {"info", R::Admin},
        {"unlock_login", R::Admin},
        {"user_add", R::Admin},
        {"user_delete", R::Admin},
        {"user_edit", R::Admin},
        {"user_query", R::Admin},
        {"user_list", R::Admin},
        {"group_add", R::Admin},
        {"group_delete", R::Admin},
        {"group_edit", R::Admin},
        {"group_query", R::Admin},
        {"group_list", R::Admin},
        {"privilege_add", R::Admin},
        {"privilege_delete", R::Admin},
        {"privilege_edit", R::Admin},
        {"privilege_query_by_id", R::Admin},
        {"privilege_list", R::Admin},
        {"ssl_group", R::Admin},
        {"access_path", R::AccessPath},
        {"changelist_query", R::AccessPath},
        {"ls", R::AccessPath},
        {"pendinglist_query", R::AccessPath},
        {"shelve_query_path", R::AccessPath},
        {"status_path", R::AccessPath},
        {"shelve_get_path", R::ReadPath},
        {"sync", R::ReadPath},
        {"cp_src", R::ReadPath},
        {"add_to_pending", R::EditPath},
        {"delete_in_pending", R::EditPath},
        {"edit_in_pending", R::EditPath},
        {"lock_path", R::EditPath},
        {"revert_in_pending", R::EditPath},
        {"shelve_add_path", R::EditPath},
        {"shelve_delete_path", R::EditPath},
        {"unlock_path", R::EditPath},
        {"revert_path", R::EditPath},
        {"shelve_path", R::EditPath},
        {"add", R::WritePath},
        {"edit", R::WritePath},
        {"delete", R::WritePath},
        {"cp", R::WritePath},
        {"mv", R::WritePath},
        {"mv_src", R::WritePath},
        {"erase", R::AdminPath},
    };
    // If a name were repeated, its first row would be kept, because range insertion never
    // overwrites an existing key.
    return std::unordered_map<std::string_view, Requirement>(std::begin(rows), std::end(rows));
  }();
  return table;
}

// The >= tests rely on the levels' numeric order, which is the kLevelNames order. Admin demands
// exactly Admin. Only the path forms look at covered; the others ignore it.
bool satisfies(Requirement req, PrivilegeLevel level, bool covered) {
  using L = PrivilegeLevel;
  switch (req) {
    case Requirement::Access: return level != L::NoAccess;
    case Requirement::Read: return level >= L::Read;
    case Requirement::Edit: return level >= L::Edit;
    case Requirement::Write: return level >= L::Write;
    case Requirement::Admin: return level == L::Admin;
    case Requirement::AccessPath: return covered && level != L::NoAccess;
    case Requirement::ReadPath: return covered && level >= L::Read;
    case Requirement::EditPath: return covered && level >= L::Edit;
    case Requirement::WritePath: return covered && level >= L::Write;
    case Requirement::AdminPath: return covered && level == L::Admin;
    case Requirement::NoAccess: return false;
  }
  // Reached only for a req outside the enumerators.
  return false;
}

}  // namespace

// Any value outside the six names reads as "NoAccess".
std::string_view level_name(PrivilegeLevel level) {
  const auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : kLevelNames[0];
}

// Exact, case-sensitive match on the level names.
std::optional<PrivilegeLevel> parse_level(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<PrivilegeLevel>(i);
  }
  return std::nullopt;
}

PrivilegeLevel level_from_stored(int32_t value) {
  // Stored values outside 0 to 5 fall back to NoAccess rather than failing.
  if (value < 0 || value > 5) return PrivilegeLevel::NoAccess;
  return static_cast<PrivilegeLevel>(value);
}

Requirement requirement_of(std::string_view operation) {
  const auto& table = operation_table();
  const auto it = table.find(operation);
  // An unlisted operation gets NoAccess, which satisfies rejects for every grant.
  return it == table.end() ? Requirement::NoAccess : it->second;
}

bool grant_covers(std::string_view path, std::string_view grant_path) {
  // The path is compared raw, without normalizing it; see starts_with_cnt_raw.
  return Normalize::starts_with_cnt_raw(path, grant_path);
}

// One satisfying grant is enough, and an empty list denies. A NoAccess grant never satisfies, but
// it does not cancel any other grant. For a non-path requirement, a grant at a high enough level
// passes whatever its path.
bool has_privilege(std::string_view operation, std::string_view path,
                   const std::vector<PrivilegeItem>& grants) {
  const Requirement req = requirement_of(operation);
  for (const auto& grant : grants) {
    if (satisfies(req, grant.permission, grant_covers(path, grant.path))) return true;
  }
  return false;
}

// Works in the reverse direction: true when some grant above NoAccess lies at or under path. For
// example, path "//a/" with grant "//a/b/" gives true.
bool privilege_contains_arc(std::string_view path, const std::vector<PrivilegeItem>& grants) {
  for (const auto& grant : grants) {
    if (grant.permission != PrivilegeLevel::NoAccess &&
        Normalize::starts_with_cnt(grant.path, path)) {
      return true;
    }
  }
  return false;
}

}  // namespace joxlib
