// Helpers on users that need more than one table.
#pragma once

#include <string>
#include <vector>

#include "joxlib/db/repo.hpp"

namespace joxlib::user {

// The effective group list of an account: the names of its groups in the
// order of its list, each followed by those of its ancestors not yet listed,
// every name once. Takes the `user` mutex, releases it, then takes the
// `group` mutex -- never both at once. Throws JoxError when the account does
// not exist ("Query returned no rows"), when its group list does not parse
// (the integer reader's text) or when a mutex is poisoned.
std::vector<std::string> get_privilege_group_list(const std::string& user, db::RepoDB& repo);

}  // namespace joxlib::user
