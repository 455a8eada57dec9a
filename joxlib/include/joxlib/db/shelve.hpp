// Shelved files (shelve.db, table `shelve`): per pending change and file, the
// file hash of its shelved content in the content store. Rows leave only
// through delete_by_ids, or with their file in erase's commit record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct ShelveItem {
  int64_t id = 0;
  int64_t pending = 0;
  int64_t file_id = 0;
  std::string hash;
  bool operator==(const ShelveItem&) const = default;
};

class ShelveDB : public TableFile {
 public:
  explicit ShelveDB(std::string path);

  // Per item (its id is not read): the shelve id of its (pending, file_id)
  // pair, whose hash is replaced, or a new row's id. A pair named twice in one
  // call is written once, holding the later hash. All or nothing. Throws JoxError.
  std::vector<int64_t> add_or_update_items(const std::vector<ShelveItem>& items);
  // Per id: true when a row was deleted. All or nothing. Throws JoxError.
  std::vector<bool> delete_by_ids(const std::vector<int64_t>& ids);
  // Per (pending, file id) pair its shelve id; absent silently.
  std::vector<std::optional<int64_t>> query(const std::vector<std::pair<int64_t, int64_t>>& pairs);
  std::vector<std::optional<int64_t>> query_id(int64_t pending, std::vector<std::optional<int64_t>> file_ids);
  std::vector<std::optional<ShelveItem>> query_by_id(const std::vector<int64_t>& ids);
  std::vector<std::optional<int64_t>> query_file_id_by_ids(const std::vector<int64_t>& ids);
  // The file ids shelved in one pending change. Throws JoxError.
  std::vector<int64_t> query_file_id_by_pending(int64_t pending);
  // Per pending its file ids; a failure gives an empty list and logs "db error, err:{error}".
  std::vector<std::vector<int64_t>> query_file_id_by_pending_list(const std::vector<int64_t>& pendings);
  // Whether the pending change (each of the pending changes) has shelf rows,
  // by the rows' existence. Throws JoxError when the query fails.
  bool query_pending_exists(int64_t pending);
  std::vector<bool> query_pending_list_exists(const std::vector<int64_t>& pendings);
};

}  // namespace joxlib::db
