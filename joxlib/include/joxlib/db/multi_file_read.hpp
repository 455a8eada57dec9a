// A read over several table files at once: a connection of its own whose
// main database is an empty scratch file beside the table files (never
// written), with each table object's file attached under its alias, in one
// deferred transaction:
//
//     auto held = db::lock_in_order(*repo.change_host, *repo.change_status);
//     auto& [ch, cs] = held.tables;
//     db::MultiFileRead tx(repo.read_views->view({&ch, &cs}));
//     tx.begin();
//     db::Statement st(tx.conn(), "select ... from change_host.ch join change_status.cs ...");
//     ...
//     tx.commit();
//
// The table files run in WAL mode, where a transaction over attached files
// commits file by file: it is not atomic across them. Writes that span files
// go through the commit log (commit_log.hpp) instead. A MultiFileRead dropped after
// begin() without commit() rolls back. Declare statements after the MultiFileRead
// so that they are finalised before its connection closes.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class MultiFileRead {
 public:
  // Opens the transaction connection on the scratch file `main_path`
  // (RepoDB::tx_main_path). Throws JoxError.
  explicit MultiFileRead(const std::string& main_path);
  // Borrows a kept connection with its files attached already (ReadViews).
  explicit MultiFileRead(Connection& kept) : conn_(&kept) {}
  MultiFileRead(const MultiFileRead&) = delete;
  MultiFileRead& operator=(const MultiFileRead&) = delete;
  ~MultiFileRead();

  Connection& conn() { return *conn_; }

  // "BEGIN DEFERRED". Throws JoxError.
  void begin();
  // "COMMIT". Throws JoxError; the transaction is then rolled back when the
  // MultiFileRead is dropped.
  void commit();

 private:
  std::optional<Connection> own_;
  Connection* conn_;
  bool open_ = false;
};

// Connections kept for reads over several table files, one per set of
// tables, each with those files attached under their aliases: a request that
// joins tables of several files opens and attaches nothing.
// Safe for concurrent use; the map has a mutex of its own, held only inside
// view().
class ReadViews {
 public:
  explicit ReadViews(std::string main_path) : main_path_(std::move(main_path)) {}

  // The connection for exactly these tables, opened and attached the first
  // time. REQUIRES: the caller holds the mutex of every one of them while it
  // uses the connection, so one set's connection serves one request at a
  // time. Throws JoxError.
  Connection& view(std::initializer_list<const TableFile*> tables);

 private:
  std::string main_path_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Connection>> views_;
};

}  // namespace joxlib::db
