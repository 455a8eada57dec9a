// Host records: the stable id of one client identity, the triple of a user
// name, a client host name and a workspace name. The host id owns pending
// changes, have-list rows and uploads in progress. Rows are only ever added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"
#include "joxlib/record.hpp"

namespace joxlib::db {

// A host record. As a record it encodes to compact JSON with the keys id,
// user, host, workspace in that order (joxlib::to_json), and its debug form is
// HostItem { id: 7, user: "u", host: "h", workspace: "w" }.
struct HostItem {
  int64_t id = 0;
  std::string user;
  std::string host;
  std::string workspace;

  static constexpr std::string_view record_name = "HostItem";
  static constexpr auto fields = std::tuple{
      joxlib::field("id", &HostItem::id),
      joxlib::field("user", &HostItem::user),
      joxlib::field("host", &HostItem::host),
      joxlib::field("workspace", &HostItem::workspace),
  };

  std::string debug() const { return joxlib::to_debug(*this); }
  bool operator==(const HostItem&) const = default;
};

class HostDB : public TableFile {
 public:
  // Opens or creates host.db at `path` with its table and indexes.
  explicit HostDB(std::string path);

  // "attach database ?1 as host"; the table is then "host.host".
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as host"); }

  // The id of the triple, inserting a row when the lookup finds none. Throws
  // JoxError when the lookup fails for another reason than a missing row, or
  // when the insert fails. Texts are compared exactly.
  int64_t add_if_not_exist(const std::string& user, const std::string& host, const std::string& workspace);

  // true when some record has this client host name; false on any failure.
  bool host_exists(const std::string& host);

  // The ids of the records matching the three filters (note the order: user,
  // workspace, host). A blank filter matches every row whose column differs
  // from the untrimmed filter text. Throws JoxError.
  std::vector<int64_t> get_list(const std::string& user, const std::string& workspace, const std::string& host);

  // The record of an id. Throws JoxError ("Query returned no rows" for none).
  HostItem query_by_id(int64_t id);

  // Optional batch lookup; a missing id logs
  // "db accord error -- no item for host id={id}, err:{error}".
  std::vector<std::optional<HostItem>> query_by_host_id_opt_list(const std::vector<std::optional<int64_t>>& ids);

  // Nested batch lookup; a missing id logs
  // "db accord error -- no item for id={id}, err:{error}".
  std::vector<std::optional<std::vector<std::optional<HostItem>>>> query_by_host_id_opt_list_opt_vec(
      const std::vector<std::optional<std::vector<std::optional<int64_t>>>>& lists);
};

}  // namespace joxlib::db
