// The transaction that changes several table files atomically.
//
// It opens a connection of its own whose main database is an empty scratch
// file beside the table files (never written), attaches each table object's
// file under its alias, and runs one deferred transaction:
//
//     auto held = db::lock_in_order(*repo.change_desc, *repo.change_status);
//     auto& [cd, cs] = held.tables;
//     db::MultiTx tx(repo.tx_main_path);
//     cd.attach(tx.conn());
//     cs.attach(tx.conn());
//     tx.begin();
//     db::Statement st(tx.conn(), "insert into change_status.cs values (?1, ?2)");
//     ...
//     tx.commit();
//
// Because the main database is a real file and not ":memory:", SQLite commits
// the attached files through one super-journal: after a crash during the
// commit either every file holds the change or none does. The files keep the
// default rollback journal, which that needs (WAL files would commit one by
// one). A MultiTx dropped after begin() without commit() rolls back, so no
// attached file changes. Declare statements after the MultiTx so that they are
// finalised before its connection closes.
#pragma once

#include <string>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class MultiTx {
 public:
  // Opens the transaction connection on the scratch file `main_path`
  // (RepoDB::tx_main_path). Throws JoxError.
  explicit MultiTx(const std::string& main_path);
  MultiTx(const MultiTx&) = delete;
  MultiTx& operator=(const MultiTx&) = delete;
  ~MultiTx();

  Connection& conn() { return conn_; }

  // "BEGIN DEFERRED". Throws JoxError.
  void begin();
  // "COMMIT". Throws JoxError; the transaction is then rolled back when the
  // MultiTx is dropped.
  void commit();

 private:
  Connection conn_;
  bool open_ = false;
};

}  // namespace joxlib::db
