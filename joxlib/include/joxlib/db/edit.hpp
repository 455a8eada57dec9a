// Opened files (edit.db, table `edit`): one row per file opened for add, edit
// or delete in a pending change, with its edit id. An opened file belongs to
// the host that owns its pending change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"
#include "joxlib/record.hpp"

namespace joxlib::db {

struct EditItem {
  int64_t id = 0;
  int64_t file_id = 0;
  int64_t pending = 0;

  static constexpr std::string_view record_name = "EditItem";
  static constexpr auto fields = std::tuple{
      joxlib::field("id", &EditItem::id),
      joxlib::field("file_id", &EditItem::file_id),
      joxlib::field("pending", &EditItem::pending),
  };

  // EditItem { id: 1, file_id: 2, pending: 3 }
  std::string debug() const { return joxlib::to_debug(*this); }
  bool operator==(const EditItem&) const = default;
};

class EditDB : public TableFile {
 public:
  explicit EditDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as edit"); }

  // The edit ids of a pending change, no transaction. Throws JoxError on any failure.
  std::vector<int64_t> query_id_list_by_pending(int64_t pending);
  // Per edit id its file id; absent without a log.
  std::vector<std::optional<int64_t>> query_file_id_list_by_id_list(const std::vector<int64_t>& ids);
  // Logs "db accord error -- no pending for id:{id}, err:{error}".
  std::vector<std::optional<int64_t>> query_pending_by_id_opt_list(const std::vector<std::optional<int64_t>>& ids);
  // Logs "db accord error -- no item for id:{id}, err:{error}".
  std::vector<std::optional<EditItem>> query_item_by_edit_id_list(const std::vector<int64_t>& ids);
  // Per pending change its file ids (empty when none); logs "db error, err:{error}"
  // when the key cannot be bound, "db accord error -- no f_id for pending:{pending},
  // err:{error}" when its rows cannot be read.
  std::vector<std::optional<std::vector<int64_t>>> query_file_id_list_by_pendinglist(
      const std::vector<int64_t>& pendings);
  // The list forms below log "db error, err:{error}".
  std::vector<std::optional<std::vector<EditItem>>> query_item_by_pending_list(const std::vector<int64_t>& pendings);
  std::vector<std::optional<std::vector<int64_t>>> query_pendinglist_by_file_id_list(
      const std::vector<int64_t>& file_ids);
  std::vector<std::optional<std::vector<int64_t>>> query_pendinglist_by_file_id_opt_list(
      const std::vector<std::optional<int64_t>>& file_ids);
  std::vector<std::optional<std::vector<EditItem>>> query_item_by_file_id_opt_list(
      const std::vector<std::optional<int64_t>>& file_ids);

  // Moves the listed opened files to `pending`; all or nothing. Gives the
  // number of rows changed (an id listed twice counts twice). Throws JoxError.
  uint64_t update_pending_by_id_list(const std::vector<int64_t>& ids, int64_t pending);
};

}  // namespace joxlib::db
