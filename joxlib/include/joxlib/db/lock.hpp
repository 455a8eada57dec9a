// Exclusive locks (lock.db, table `lock`): a row says that the opened file
// with that edit id holds the lock of that file. A file has at most one lock
// row; the writers test before they write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class LockDB : public TableFile {
 public:
  explicit LockDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as lock"); }

  // Per file id the edit id holding its lock (the first row); absent without a log.
  std::vector<std::optional<int64_t>> query(const std::vector<int64_t>& file_ids);
  std::vector<std::optional<int64_t>> query_by_file_id_opt_list(const std::vector<std::optional<int64_t>>& file_ids);
  // Per file id the edit id holding its lock (the first row), absent when the
  // file is not locked. Unlike query, a failed read throws JoxError: a lock
  // test must never take an unreadable lock for none.
  std::vector<std::optional<int64_t>> holders(const std::vector<int64_t>& file_ids);
  // Deletes the lock rows of exactly these (edit id, file id) pairs, in one
  // transaction without a sync of its own. Gives the rows deleted. Throws JoxError.
  int64_t remove_pairs(const std::vector<std::pair<int64_t, int64_t>>& pairs);
  // Writes one lock per (edit id, file id) pair up to the shorter list,
  // without looking at existing locks. All or nothing. Throws JoxError.
  uint64_t add(const std::vector<int64_t>& e_ids, const std::vector<int64_t>& f_ids);
  // Locks each pair's file unless it is locked already -- by a row stored
  // before the call or by an earlier pair of the same call. Gives the number
  // of locks added. All or nothing. Throws JoxError.
  uint64_t add_if_not_exist(const std::vector<std::pair<int64_t, int64_t>>& pairs);
  // Per edit id: true when exactly one lock row was deleted. All or nothing.
  std::vector<bool> delete_by_edit_id_list(const std::vector<int64_t>& e_ids);
};

}  // namespace joxlib::db
