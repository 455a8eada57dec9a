// The login command (Login, code 21): starts a session with a password, or
// confirms a live one when the password is empty.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::login {

// With a password: answers Ok with a new session identifier, or fails with
// "password incorrect" (the failure is counted for the caller's identity:
// user, client host, peer address). With an empty password: answers Ok
// "user {user} login." while the caller's session is live, otherwise fails
// with "user {user} need password to login.". Throws JoxError also with
// "username is empty", "user {user} doesn't exist", "Too many failed login
// attempts. Please try again later." and "user {user} doesn't have any
// permission".
void login(joxlib::JoxStreamExt& conn, const std::string& request,
           const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

}  // namespace ser::login
