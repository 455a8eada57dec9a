// The privilege commands: add, delete, edit, query and list the grants.
//
// A grant gives one group one level on one arc path; the access checks of
// every command read the grants of the caller's groups, so a grant written
// here takes effect for every request whose checks run after it. All five
// commands need the Admin level. Each handler opens with the shared access
// checks, does its work under the `privilege` mutex (edit also under the
// `group` mutex, taken first, in field order), and sends its one reply after
// the mutexes are released, so a client that stops reading never holds up
// another connection.
//
// Every handler throws JoxError when the command is refused or fails; the
// connection thread logs that text and sends it as an Error message. The only
// write of each command is its last table call.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::privilege {

// PrivilegeAdd: adds a grant (the request's `id` is ignored). Replies Ok
// "add privilege success.".
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

// PrivilegeDelete: removes the grant `id`. Replies Ok
// "delete privilege id {id} success.".
void delete_by_id(joxlib::JoxStreamExt& conn, const std::string& request,
                  const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// PrivilegeEdit: changes the grant `id`; an empty field keeps its stored
// value. Replies Ok "update privilege id {id} success.", or Warning
// "no change to privilege id {id}." when nothing differs.
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// PrivilegeQuery: replies Ok with the JSON text of the grant's
// PrivilegeQueryItem.
void query_by_id(joxlib::JoxStreamExt& conn, const std::string& request,
                 const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// PrivilegeList: replies Ok with the JSON array of every grant.
void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::privilege
