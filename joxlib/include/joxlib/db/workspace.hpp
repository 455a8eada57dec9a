// WorkspaceDB: the workspaces (workspace.db, table `workspace`).
//
// One row per workspace (see joxlib/workspace.hpp for the row and its mapping
// text). Every operation is a single statement on the object's own
// connection; the table never joins a multi-file transaction.
//
// Every method REQUIRES the caller to hold the `workspace` mutex of RepoDB.
// Database failures throw JoxError with SQLite's text unless said otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"
#include "joxlib/workspace.hpp"

namespace joxlib::db {

class WorkspaceDB : public db::TableFile {
 public:
  explicit WorkspaceDB(std::string path);

  // Inserts the workspace under a new id (the item's id is ignored), its root
  // stored normalised (workspace::normalize_root). Returns 1.
  int64_t add_item(WorkspaceItem item);
  // Overwrites every column of the row with the item's id, the root
  // normalised. Returns the rows changed.
  int64_t update_item(WorkspaceItem item);
  // A page of workspaces ordered by name (byte order), descending on request:
  // at most max_number rows (a negative number means no limit) after skipping
  // offset rows (a negative offset counts as 0). One unreadable row fails the call.
  std::vector<WorkspaceItem> query_all(int64_t max_number, int64_t offset, bool descending);
  // The workspace of that name; throws "Query returned no rows" when absent.
  WorkspaceItem query(const std::string& name);
  // Whether a workspace of exactly that name exists; any failure reads as false.
  bool exists(const std::string& name);
  // Whether a workspace of exactly that name exists. Throws JoxError when the
  // lookup fails: a name taken by a row that could not be read is not free.
  bool exists_checked(const std::string& name);
  // Returns the rows deleted.
  int64_t delete_by_name(const std::string& name);
};

}  // namespace joxlib::db
