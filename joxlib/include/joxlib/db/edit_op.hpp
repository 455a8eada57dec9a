// The operation of each opened file (edit_op.db, table `edit_op`): "add",
// "edit" or "delete", keyed by edit id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class EditOpDB : public TableFile {
 public:
  explicit EditOpDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as edit_op"); }

  // All log "db accord error -- no op for e_id:{id}, err:{error}" per failing id.
  std::vector<std::optional<std::string>> query_by_id_list(const std::vector<int64_t>& ids);
  std::vector<std::optional<std::string>> query_by_id_opt_list(const std::vector<std::optional<int64_t>>& ids);
  std::vector<std::optional<std::vector<std::optional<std::string>>>> query_op_by_id_list_vec(
      const std::vector<std::optional<std::vector<int64_t>>>& lists);
};

}  // namespace joxlib::db
