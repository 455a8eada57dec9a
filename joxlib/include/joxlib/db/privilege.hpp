// PrivilegeDB: the table of grants (privilege.db, table `privilege`).
//
// One row per grant: one group, one PrivilegeLevel, one arc path, a free
// comment and who wrote it, from which client host and when. Grants name
// their group by name; nothing keeps this table in step with the group table,
// so a grant of a deleted group simply reaches nobody. The access checks of
// every command read the grants of the caller's groups here; the privilege
// commands and the administrator set-up write them.
//
// Every method runs on the object's own connection and REQUIRES the caller to
// hold the object's mutex in RepoDB. Database failures throw JoxError with
// SQLite's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"
#include "joxlib/privilege.hpp"

namespace joxlib::db {

class PrivilegeDB : public db::TableFile {
 public:
  // Opens (creating when absent) the file at `path` and runs the creation script.
  explicit PrivilegeDB(std::string path);


  // Inserts the grant under a new id (the item's id is ignored); the path is
  // stored trimmed with every "\" turned into "/". Returns the rows inserted (1).
  int64_t add_item(PrivilegeItem item);

  // Returns the rows deleted, 0 for an id without a row.
  int64_t delete_by_id(int64_t id);

  // Whether a grant of that id exists; any failure reads as false.
  bool id_exists(int64_t id);

  // Overwrites every column of the row with the item's id (path normalised as
  // in add_item). Returns the rows changed.
  int64_t update_item(PrivilegeItem item);

  // Every grant; one unreadable row fails the whole call.
  std::vector<PrivilegeItem> query_all();

  // The grant of that id; throws "Query returned no rows" when there is none.
  PrivilegeItem query_by_id(int64_t id);

  // The grants of the listed groups: those of the first group, then of the
  // second, and so on, all read in one transaction. A row that cannot be read
  // is skipped silently, so a damaged grant narrows a user's rights rather than
  // failing every command. Throws when the transaction or the statement fails.
  std::vector<PrivilegeItem> query_by_group_list(const std::vector<std::string>& groups);
};

}  // namespace joxlib::db
