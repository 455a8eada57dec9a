// UserDB: the accounts of the server (user.db, table `user`).
//
// One row per account: full name, password digest, e-mail, description and
// the ids of the account's groups (a parent_id_list text, see group.hpp),
// with who wrote the row, from which client host and when. The digest leaves
// the table only through query_with_passwd_digest; every other read gives an
// empty digest, so no listing ever carries one.
//
// Every method REQUIRES the caller to hold the `user` mutex of RepoDB.
// Database failures throw JoxError with SQLite's text unless said otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct UserItem {
  int64_t id = 0;
  std::string name;
  std::string fullname;
  std::string passwd_digest;
  std::string email;
  std::string description;
  std::string parent_id_list;  // the account's group ids, "1,3"; "" for none
  std::string user;
  std::string host;
  int64_t time = 0;
};

class UserDB : public db::TableFile {
 public:
  explicit UserDB(std::string path);

  // Inserts the account under a new id (the item's id is ignored). Returns 1.
  int64_t add_item(UserItem item);
  // The number of accounts.
  int64_t count();
  // Overwrites every column but id and name of the rows named item.name.
  // Returns the rows changed (0 when the name has no row).
  int64_t update_item(UserItem item);
  // Every account, digest left empty; one unreadable row fails the call.
  std::vector<UserItem> query_all();
  // The account, digest left empty. Throws "Query returned no rows" when absent.
  UserItem query(const std::string& name);
  // The account with its digest. Throws "Query returned no rows" when absent.
  UserItem query_with_passwd_digest(const std::string& name);
  // The account's parent_id_list. Throws "Query returned no rows" when absent.
  std::string query_group(const std::string& name);
  // Whether an account of exactly that name exists; any failure reads as false.
  bool user_exists(const std::string& name);
  // The same test for a caller that must not take a failure for "no" (the
  // guard of an insert): a database failure throws JoxError.
  bool user_exists_checked(const std::string& name);
  // Whether the password (as received, not trimmed) is the account's. A
  // missing account and any failure read as false; the digest is never
  // returned or logged.
  bool validate_passwd(const std::string& name, const std::string& passwd);
  // Sets the parent_id_list of each named account, all in one transaction:
  // the first failure throws and changes nothing. Returns the rows changed.
  int64_t update_groups(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Returns the rows deleted.
  int64_t delete_by_name(const std::string& name);
};

}  // namespace joxlib::db
