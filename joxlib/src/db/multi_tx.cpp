// The transaction over several attached table files.
#include "joxlib/db/multi_tx.hpp"

#include <sqlite3.h>

namespace joxlib::db {

MultiTx::MultiTx(const std::string& main_path) : conn_(open_connection(main_path)) {}

MultiTx::~MultiTx() {
  // Rolls back through the raw handle when begin was not followed by a successful commit. The
  // result is ignored so the destructor cannot throw.
  if (open_) sqlite3_exec(conn_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void MultiTx::begin() {
  sql([&] { conn_.exec("BEGIN DEFERRED"); });
  open_ = true;
}

void MultiTx::commit() {
  sql([&] { conn_.exec("COMMIT"); });
  // The flag is cleared only after COMMIT succeeded, so after a failed commit the destructor still
  // rolls back.
  open_ = false;
}

}  // namespace joxlib::db
