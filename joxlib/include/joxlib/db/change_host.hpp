// The host record that owns each change (change_host.db, table `ch`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class ChangeHostDB : public TableFile {
 public:
  explicit ChangeHostDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as change_host"); }

  // Throws JoxError ("Query returned no rows" for a number without a row).
  int64_t query_by_change(int64_t change);
  // A missing number logs "db accord error -- no host_id for change:{change}, err:{error}".
  std::vector<std::optional<int64_t>> query_by_changelist(const std::vector<int64_t>& changes);
  std::vector<std::optional<int64_t>> query_by_pending_opt_list(const std::vector<std::optional<int64_t>>& changes);
  std::vector<std::optional<std::vector<std::optional<int64_t>>>> query_by_pendinglist_opt_vec(
      const std::vector<std::optional<std::vector<int64_t>>>& lists);
};

}  // namespace joxlib::db
