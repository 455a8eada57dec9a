// GroupDB: the groups and their hierarchy (group.db, table `user_group`).
//
// Permissions are granted to groups only, and groups form a hierarchy: every
// group names its parent groups by id in a parent_id_list text, and so does
// every account. A user holds the grants of each of its own groups and of all
// their ancestors. Besides the table this module holds the text form of id
// lists and the walks over the hierarchy:
//   - ancestor_walk: all ancestors of one group, level by level, each once, so
//     a cycle ends the walk (a group on a cycle is among its own ancestors);
//   - GroupDB::get_privilege_group_list: the effective group list of a list of
//     group ids (each group followed by its ancestors not yet listed).
//
// Every GroupDB method REQUIRES the caller to hold the `group` mutex of
// RepoDB. Database failures throw JoxError with SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

struct GroupItem {
  int64_t id = 0;
  std::string name;
  std::string email;
  std::string description;
  std::string parent_id_list;  // parent group ids, "1,3"; "" for none
  std::string user;
  std::string host;
  int64_t time = 0;
};

// One edge of the hierarchy: (group id, parent id), the parent absent for a
// group without parents.
using GroupRelation = std::vector<std::pair<int64_t, std::optional<int64_t>>>;

// The strict reader of a parent_id_list text: "" gives no ids; otherwise every
// piece between commas is trimmed and read as a decimal 64-bit integer (an
// optional sign allowed), in text order, repeats kept. Throws JoxError with the
// integer reader's text at the first piece that does not read, e.g.
// "cannot parse integer from empty string" for "1,,2", "1," or "  ".
std::vector<int64_t> string_to_id_list(std::string_view text);

// Each id in decimal, joined by ",".
std::string id_list_to_string(const std::vector<int64_t>& ids);

// The ancestors of `start` over the relation, in order of discovery: first
// start's own parents in list order (repeats kept), then level by level, each
// level's new ids in the order of the relation. An id enters the result at
// most once after the first level, so cycles end the walk.
std::vector<int64_t> ancestor_walk(int64_t start, const GroupRelation& relation);

class GroupDB : public db::TableFile {
 public:
  explicit GroupDB(std::string path);

  // Inserts the group under a new id (the item's id is ignored). Returns 1.
  int64_t add_item(GroupItem item);
  // Overwrites every column but id and name of the rows named item.name.
  int64_t update_item(GroupItem item);
  // Every group in id order; a row with a NULL fails the call.
  std::vector<GroupItem> query_all();
  // The first group of that name; throws "Query returned no rows".
  GroupItem query(const std::string& name);
  // Whether a group of exactly that name exists; any failure reads as false.
  bool group_exists(const std::string& name);
  // The id of the first group of that name; throws "Query returned no rows".
  int64_t get_id_by_name(const std::string& name);
  // One optional id per name; a name without a row is logged as
  // "db accord error -- no id for name={name}, err:{e}".
  std::vector<std::optional<int64_t>> get_id_by_name_list(const std::vector<std::string>& names);
  // One optional name per id; an id without a row is logged as
  // "db accord error -- no name for id={id}, err:{e}".
  std::vector<std::optional<std::string>> get_name_by_id_list(const std::vector<int64_t>& ids);
  // One parent_id_list text per id; "" (not logged) for an id that cannot be read.
  std::vector<std::string> query_parent_groups_by_id(const std::vector<int64_t>& ids);
  // Sets the parent_id_list of each named group in one transaction; the
  // first failure throws and changes nothing. Returns the rows changed.
  int64_t update_groups(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Returns the rows deleted.
  int64_t delete_by_name(const std::string& name);

  // The whole hierarchy as (group, parent) pairs, groups in id order. Throws
  // when a row cannot be read or a stored parent list does not parse.
  GroupRelation get_group_relation();
  // The names of every ancestor of the named group (the group check of the
  // group edit command). Throws when the relation cannot be built or the
  // group does not exist.
  std::vector<std::string> get_recur_parent_name_list(const std::string& name);
  // The effective group list of the given group ids: each group's name, then
  // its ancestors' names not yet listed, every name once. A group whose
  // ancestors cannot be read keeps its own name only.
  std::vector<std::string> get_privilege_group_list(const std::vector<int64_t>& ids);
};

}  // namespace joxlib::db
