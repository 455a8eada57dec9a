// Records of the status command: the request record StatusHeader and the
// reply record StatusItem, one file as the status command reports it (who
// has it open in which pending change, who holds its lock, which version this
// client has and which is the latest).
//
// StatusItem embeds host records. A host record is the row type of the host
// table, joxlib::db::HostItem; this module lends it its JSON form (a compact
// object with the keys id, user, host, workspace) so that there is one host
// record type only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "joxlib/db/host.hpp"
#include "joxlib/record.hpp"

namespace joxlib {

namespace detail {

// The record description of a host record, field for field the members of
// db::HostItem. Only the Codec below uses it.
struct HostItemFields {
  int64_t id = 0;
  std::string user;
  std::string host;
  std::string workspace;

  static constexpr std::string_view record_name = "HostItem";
  static constexpr auto fields = std::tuple{
      field("id", &HostItemFields::id),
      field("user", &HostItemFields::user),
      field("host", &HostItemFields::host),
      field("workspace", &HostItemFields::workspace),
  };
};

}  // namespace detail

// A host record as a nested record: {"id":7,"user":"u","host":"h","workspace":"w"}.
// The server never reads one from JSON; decode exists so that a record
// holding host records has the full set of operations.
template <>
struct Codec<db::HostItem> {
  static constexpr bool optional = false;
  static void decode(json::Reader& r, db::HostItem& v) {
    detail::HostItemFields f;
    Codec<detail::HostItemFields>::decode(r, f);
    v = db::HostItem{f.id, std::move(f.user), std::move(f.host), std::move(f.workspace)};
  }
  static void encode(std::string& out, const db::HostItem& v) {
    Codec<detail::HostItemFields>::encode(out, detail::HostItemFields{v.id, v.user, v.host, v.workspace});
  }
  static void debug(std::string& out, const db::HostItem& v) {
    Codec<detail::HostItemFields>::debug(out, detail::HostItemFields{v.id, v.user, v.host, v.workspace});
  }
};

// Request record of Status (code 36). Every field is required; `path_list`
// holds arc paths ("//...") or client paths inside `workspace`, and `rgx`
// filters the reported files by base name (the empty text keeps every file).
struct StatusHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> path_list;
  std::string rgx;

  static constexpr std::string_view record_name = "StatusHeader";
  static constexpr auto fields = std::tuple{
      field("user", &StatusHeader::user),
      field("host", &StatusHeader::host),
      field("uid", &StatusHeader::uid, secret),
      field("workspace", &StatusHeader::workspace),
      field("path_list", &StatusHeader::path_list),
      field("rgx", &StatusHeader::rgx),
  };
};

// One file of the status reply; the command sends the JSON array of all of
// them. Every key is always written, null for an absent value. The three
// twice-optional fields are null both when the fact is unknown (outer none)
// and when it is known to be empty (inner none): an unmapped or excluded
// client path, a version without hash or size (a delete). The three
// other_edit_* lists run in parallel, one entry per other client's opening.
struct StatusItem {
  std::string arc_file;
  std::optional<std::optional<std::string>> client_file;
  std::optional<int64_t> self_edit_pending;
  std::optional<std::string> self_edit_op;
  std::optional<std::vector<int64_t>> other_edit_pending_list;
  std::optional<std::vector<std::string>> other_edit_op_list;
  std::optional<std::vector<db::HostItem>> other_edit_host_item_list;
  std::optional<int64_t> self_lock_pending;
  std::optional<int64_t> other_lock_pending;
  std::optional<db::HostItem> other_lock_host_item;
  std::optional<int64_t> version_count;
  std::optional<int64_t> mod_time;
  std::optional<int64_t> version;
  std::optional<std::optional<std::string>> hash;
  std::optional<std::optional<int64_t>> size;
  std::optional<int64_t> change;
  std::optional<int64_t> submit_time;
  std::optional<bool> last_is_deleted;

  static constexpr std::string_view record_name = "StatusItem";
  static constexpr auto fields = std::tuple{
      field("arc_file", &StatusItem::arc_file),
      field("client_file", &StatusItem::client_file),
      field("self_edit_pending", &StatusItem::self_edit_pending),
      field("self_edit_op", &StatusItem::self_edit_op),
      field("other_edit_pending_list", &StatusItem::other_edit_pending_list),
      field("other_edit_op_list", &StatusItem::other_edit_op_list),
      field("other_edit_host_item_list", &StatusItem::other_edit_host_item_list),
      field("self_lock_pending", &StatusItem::self_lock_pending),
      field("other_lock_pending", &StatusItem::other_lock_pending),
      field("other_lock_host_item", &StatusItem::other_lock_host_item),
      field("version_count", &StatusItem::version_count),
      field("mod_time", &StatusItem::mod_time),
      field("version", &StatusItem::version),
      field("hash", &StatusItem::hash),
      field("size", &StatusItem::size),
      field("change", &StatusItem::change),
      field("submit_time", &StatusItem::submit_time),
      field("last_is_deleted", &StatusItem::last_is_deleted),
  };
};

}  // namespace joxlib
