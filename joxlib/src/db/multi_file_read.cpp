// Reads over several attached table files.
#include "joxlib/db/multi_file_read.hpp"

#include <sqlite3.h>

namespace joxlib::db {

// The object opens and owns its own connection on the main path; conn_ points at it.
MultiFileRead::MultiFileRead(const std::string& main_path) : own_(open_connection(main_path)), conn_(&*own_) {}

MultiFileRead::~MultiFileRead() {
  // sqlite3_exec reports errors through its return code, which is ignored, so the rollback never
  // throws out of the destructor.
  if (open_) sqlite3_exec(conn_->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void MultiFileRead::begin() {
  sql([&] { conn_->exec("BEGIN DEFERRED"); });
  // The flag is set only after BEGIN succeeded, so a failed begin leaves nothing for the
  // destructor to roll back.
  open_ = true;
}

void MultiFileRead::commit() {
  sql([&] { conn_->exec("COMMIT"); });
  // The flag is cleared only after COMMIT succeeded, so after a failed commit the destructor still
  // rolls back.
  open_ = false;
}

Connection& ReadViews::view(std::initializer_list<const TableFile*> tables) {
  std::string key;
  // The key is the aliases in the given order, each followed by a space. {host, lock} gives "host
  // lock ", and the reverse order gets a separate cached connection.
  for (const TableFile* table : tables) key += table->alias() + " ";
  std::lock_guard<std::mutex> guard(mutex_);
  auto& conn = views_[key];
  if (!conn) {
    auto fresh = std::make_unique<Connection>(open_connection(main_path_));
    for (const TableFile* table : tables) table->attach_by_alias(*fresh);
    conn = std::move(fresh);
  }
  // The mutex guards only the map lookup and the insert. The returned connection is used after the
  // lock is released.
  return *conn;
}

}  // namespace joxlib::db
