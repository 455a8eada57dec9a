// The group commands: add, delete, edit, query and list the groups of
// accounts and their hierarchy.
//
// All five need the Admin level. They work on the group table and, for
// delete, on the accounts' group lists; grants are never touched, so a
// group's grants stay with its name. Each handler serves the one request of
// its connection: it opens with the shared access checks, does its work while
// holding the `group` mutex (delete also the `user` mutex, taken after it, in
// field order), and sends its one reply after the mutexes are released, so a
// client that stops reading never holds up another connection.
//
// Every handler throws JoxError when the command is refused or fails; the
// connection thread logs that text and sends it as an Error message. Nothing
// is sent before a failure, and nothing is written before the last check of a
// command has passed.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::group {

// GroupAdd: creates the group `grp_name` with the given parents, e-mail and
// description. Replies Ok "add group {g} success.".
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

// GroupDelete: removes the group and strips its id from every group's and
// every account's list. Replies Ok "delete group {g} success".
void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config);

// GroupEdit: changes the e-mail, description or parents of a group, refusing
// a parent that would close a loop. Replies Ok "update group {g} success.",
// or Warning "no change to group {g}." when nothing differs.
void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

// GroupQuery: replies Ok with the JSON text of the group's GroupQueryItem.
void query(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

// GroupList: replies Ok with the JSON array of every group's GroupQueryItem,
// in id order.
void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::group
