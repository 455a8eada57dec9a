// Version history, the operation that made each version (file_op.db, table
// `file_op`): "add", "edit" or "delete".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

// Built by submit, which binds the fields in this order.
struct FileOpItem {
  int64_t f_id = 0;
  int64_t v = 0;
  std::string op;
  bool operator==(const FileOpItem&) const = default;
};

class FileOpDB : public TableFile {
 public:
  explicit FileOpDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as file_op"); }

  // Pairs (file id, version): its op; absent also for a NULL op. A missing row
  // logs "db accord error -- no op for f_id={f_id} and v={v}, err:{error}".
  std::vector<std::optional<std::string>> get_op_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                               const std::vector<int64_t>& vs);
  // Pairs of lists, each pair of lists paired position by position. A missing
  // row logs "db accord error -- no op for file_id:{f_id}, v:{v}, err:{error}".
  std::vector<std::vector<std::optional<std::string>>> get_op_list_by_fid_v_list_vec(
      const std::vector<std::vector<int64_t>>& f_id_lists, const std::vector<std::vector<int64_t>>& v_lists);
};

}  // namespace joxlib::db
