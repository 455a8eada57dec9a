// The logout command (Logout, code 22): ends the caller's live session.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::logout {

// Answers Ok "user {user} log out." after ending the session. Throws JoxError
// "user {user} doesn't exist" or "user {user} doesn't log in." when the
// request names no live session.
void logout(joxlib::JoxStreamExt& conn, const std::string& request,
            const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::logout
