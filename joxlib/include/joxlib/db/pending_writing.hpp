// Submits being written (pending_writing.db, table `pending_writing`): submit
// records a change here in its commit and removes it once the version markers
// of its files exist; a row that survives a crash tells the next start-up
// which changes still need their markers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class PendingWritingDB : public TableFile {
 public:
  explicit PendingWritingDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as pending_writing"); }

  // Gives the number of rows deleted (0 when the change was not listed). Throws JoxError.
  int64_t delete_(int64_t change);
  // Every listed change, ascending. Throws JoxError.
  std::vector<int64_t> get_submitlist();
};

}  // namespace joxlib::db
