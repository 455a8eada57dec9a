// The time of each change (change_time.db, table `ct`): its creation while it
// is pending, its submit once submitted; milliseconds since the epoch (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class ChangeTimeDB : public TableFile {
 public:
  explicit ChangeTimeDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as change_time"); }

  // A missing number logs "db accord error -- no time for change:{change}, err:{error}".
  std::vector<std::optional<int64_t>> query_time(const std::vector<int64_t>& changes);
  std::vector<std::optional<int64_t>> query_time_by_change_opt_list(const std::vector<std::optional<int64_t>>& changes);
};

}  // namespace joxlib::db
