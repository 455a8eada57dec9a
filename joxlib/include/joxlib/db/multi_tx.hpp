// A read over several table files at once: a connection of its own whose
// main database is an empty scratch file beside the table files (never
// written), with each table object's file attached under its alias, in one
// deferred transaction:
//
//     auto held = db::lock_in_order(*repo.change_host, *repo.change_status);
//     auto& [ch, cs] = held.tables;
//     db::MultiTx tx(repo.tx_main_path);
//     ch.attach(tx.conn());
//     cs.attach(tx.conn());
//     tx.begin();
//     db::Statement st(tx.conn(), "select ... from change_host.ch join change_status.cs ...");
//     ...
//     tx.commit();
//
// The table files run in WAL mode, where a transaction over attached files
// commits file by file: it is not atomic across them. Writes that span files
// go through the commit log (commit_log.hpp) instead. A MultiTx dropped after
// begin() without commit() rolls back. Declare statements after the MultiTx
// so that they are finalised before its connection closes.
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
