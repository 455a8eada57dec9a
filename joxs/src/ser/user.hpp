// The user commands: add (code 41), delete (42), edit (43), query (44) and
// list (45) of accounts.
//
// The account a command works on is the request's `username` trimmed of
// white space; the caller is the request's `user` as sent. Edit and query of
// the caller's own account need no grant; anything else needs the command's
// operation ("user_add", ...). Each command sends at most one message, built
// while the table mutexes are held and sent once they are released.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/network.hpp"

namespace ser::user {

// Creates an account and answers Ok "add user {name} success.".
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

// Removes an account and its session; answers Ok "delete user {name} success.".
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// Changes an account's full name, e-mail, description, groups or password;
// answers Ok "update user {name} success.", or Warning "no change to user
// {name}." when nothing differs from the stored account.
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// Answers Ok with one account as a UserQueryItem; an empty `username` means
// the caller's own account.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

// Answers Ok with every account as a JSON array of UserQueryItem.
void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// The names of the account's groups in the order of its stored list; ids
// that name no group are left out. REQUIRES the caller to hold the user and
// group mutexes. Throws JoxError when the account cannot be read or its list
// does not parse.
std::vector<std::string> get_user_groups(const std::string& name, joxlib::db::UserDB& users,
                                         joxlib::db::GroupDB& groups);

}  // namespace ser::user
