// Version history, the file hash of each version (hash.db, table `hash`),
// which names its content in the content store; NULL for a delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

// Built by submit, which binds the fields in this order.
struct HashItem {
  int64_t f_id = 0;
  int64_t v = 0;
  std::optional<std::string> hash;  // absent for a version made by a delete
  bool operator==(const HashItem&) const = default;
};

class HashDB : public TableFile {
 public:
  explicit HashDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as hash"); }

  // Pairs (optional file id, optional version): absent without a query when
  // either is absent; an absent entry for no row, logged as
  // "db accord error -- no hash for f_id={f_id} and v={v}, err:{error}"; an
  // entry holding an absent hash for a NULL hash.
  std::vector<std::optional<std::optional<std::string>>> get_hash_list_by_f_v_opt_list(
      const std::vector<std::optional<int64_t>>& f_ids, const std::vector<std::optional<int64_t>>& vs);
};

}  // namespace joxlib::db
