// Uploads in progress (in memory, table `hash_writing`): while a client
// uploads contents for submit or shelve add, one row per content names the
// file hash being received, the uploading host and the start time, so that a
// second upload of the same content can be refused. A restart forgets them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct HashWritingItem {
  int64_t id = 0;
  int64_t host_id = 0;
  std::string path;
  std::string hash;
  int64_t start_time = 0;
  bool operator==(const HashWritingItem&) const = default;
};

class HashWritingDB : public TableFile {
 public:
  HashWritingDB();

  // Registers (path, hash) pairs up to the shorter list. All or nothing;
  // gives the id of each new row, one per pair. Throws JoxError.
  std::vector<int64_t> add_hash_list(int64_t host_id, const std::vector<std::string>& paths,
                                     const std::vector<std::string>& hashes, int64_t start_time);
  // The same, skipping pairs whose hash is absent: one entry per pair, none
  // where nothing was registered.
  std::vector<std::optional<int64_t>> add_hash_opt_list(int64_t host_id, const std::vector<std::string>& paths,
                                                        const std::vector<std::optional<std::string>>& hashes,
                                                        int64_t start_time);
  // Per hash its first row; absent silently.
  std::vector<std::optional<HashWritingItem>> query_by_hash_list(const std::vector<std::string>& hashes);
  std::vector<std::optional<HashWritingItem>> query_by_hash_opt_list(
      const std::vector<std::optional<std::string>>& hashes);
  // Whether an upload holds a row of `hash`. Throws JoxError.
  bool registered(const std::string& hash);
  // Deletes every row of each hash; true when exactly one was deleted. All or nothing.
  std::vector<bool> delete_hash_list(const std::vector<std::string>& hashes);
  std::vector<std::optional<bool>> delete_hash_opt_list(const std::vector<std::optional<std::string>>& hashes);
  // Deletes every row of one hash; gives the number deleted. Throws JoxError.
  int64_t delete_(std::string hash);
  // Deletes the rows with these ids, and only them: an upload withdraws its
  // own registrations without touching another upload's row of the same hash.
  // All or nothing; gives the number deleted. Throws JoxError.
  int64_t delete_ids(const std::vector<int64_t>& ids);
};

}  // namespace joxlib::db
