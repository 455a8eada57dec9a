// Change descriptions (change_desc.db, table `cd`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class ChangeDescDB : public TableFile {
 public:
  explicit ChangeDescDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as change_desc"); }

  // Throws JoxError ("Query returned no rows" for a number without a row).
  std::string query_desc(int64_t change);
  // A missing number logs "db accord error -- no desc for change:{change}, err:{error}".
  std::vector<std::optional<std::string>> query_desc_list(const std::vector<int64_t>& changes);
  std::vector<std::optional<std::string>> query_desc_list_by_change_opt(
      const std::vector<std::optional<int64_t>>& changes);
  // Per number, whether it has a description row.
  std::vector<bool> exists(const std::vector<int64_t>& changes);
  // Rows changed: 1, or 0 for a number without a row. Throws JoxError.
  int64_t update(int64_t change, const std::string& desc);
  // All or nothing; the summed number of rows changed. Throws JoxError.
  int64_t update_list(const std::vector<std::pair<int64_t, std::string>>& items);
};

}  // namespace joxlib::db
