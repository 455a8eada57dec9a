// The effective group list of an account.
#include "joxlib/func/user.hpp"

#include "joxlib/db/group.hpp"
#include "joxlib/db/user.hpp"

namespace joxlib::user {

// Reads the account's group identifiers from the user table and converts them to an id list. It
// then passes that list to the group table's get_privilege_group_list and returns its result.
std::vector<std::string> get_privilege_group_list(const std::string& user, db::RepoDB& repo) {
  const std::vector<int64_t> ids =
      repo.user->with([&](db::UserDB& t) { return db::string_to_id_list(t.query_group(user)); });
  return repo.group->with([&](db::GroupDB& t) { return t.get_privilege_group_list(ids); });
}

}  // namespace joxlib::user
