// The unlock-login command (UnlockLogin, code 40): a user holding
// "unlock_login" clears another account's failed logins, lifting its lock-out.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::unlock_login {

// Answers Ok "unlock login for user {name}" after forgetting every failed
// login of the account, or Warning "no login failures detected for {name}.
// unlocking not necessary" when it has fewer than the tolerance. Throws
// JoxError "username is empty", "unlocked username is empty", "unlocked login
// user {name} doesn't exist", or a refusal of the opening checks.
void unlock_login(joxlib::JoxStreamExt& conn, const std::string& request,
                  const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::unlock_login
