// The group table object and the walks over the group hierarchy.
#include "joxlib/db/group.hpp"

#include <fmt/format.h>
#include "joxlib/logger.hpp"

#include <algorithm>

#include "joxlib/path.hpp"
#include "joxlib/text.hpp"

namespace joxlib::db {
namespace {

// Reads a select * row. The column indexes follow the table's declared order, from id through
// time.
GroupItem read_item(db::Statement& st) {
  GroupItem item;
  item.id = db::col_i64(st, 0);
  item.name = db::col_text(st, 1);
  item.email = db::col_text(st, 2);
  item.description = db::col_text(st, 3);
  item.parent_id_list = db::col_text(st, 4);
  item.user = db::col_text(st, 5);
  item.host = db::col_text(st, 6);
  item.time = db::col_i64(st, 7);
  return item;
}

// Linear search, used below to keep result lists free of repeats.
template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Splits on commas, trims white space around each piece and parses it. Example: " 3, 5,8" gives
// [3, 5, 8], and an empty text gives an empty list. An empty piece, as in "3,,5", is passed to
// parse_i64 as it is.
std::vector<int64_t> string_to_id_list(std::string_view text) {
  std::vector<int64_t> ids;
  if (text.empty()) return ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ids.push_back(parse_i64(trim_white_space(piece)));
    // The last piece has no comma after it, and it ends the loop.
    if (comma == std::string_view::npos) return ids;
    start = comma + 1;
  }
}

// Inverse of string_to_id_list: [3, 5] gives "3,5", and an empty list gives an empty text.
std::string id_list_to_string(const std::vector<int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// Collects every ancestor of start, level by level, from (group, parent) pairs. Example: pairs
// (1,2), (2,3) and (3,none) with start 1 give [2, 3]. Each level scans the whole relation once for
// every frontier id.
std::vector<int64_t> ancestor_walk(int64_t start, const GroupRelation& relation) {
  std::vector<int64_t> found;
  std::vector<int64_t> frontier;
  for (const auto& [group, parent] : relation) {
    if (group == start && parent) {
      found.push_back(*parent);
      frontier.push_back(*parent);
    }
  }
  while (!frontier.empty()) {
    std::vector<int64_t> next;
    for (const auto& [group, parent] : relation) {
      for (const int64_t v : frontier) {
        // A parent already found is never added again, so a cycle such as 1 to 2 to 1 ends the
        // walk instead of looping.
        if (group == v && parent && !contains(found, *parent)) {
          found.push_back(*parent);
          next.push_back(*parent);
        }
      }
    }
    frontier = std::move(next);
  }
  return found;
}

// Groups with an autoincrement id. parent_id_list holds comma-separated parent ids as text. The
// index on name serves the lookups by name and is not unique.
GroupDB::GroupDB(std::string path)
    : db::TableFile(std::move(path),
                    {"create table if not exists user_group ("
                     "id integer primary key autoincrement, "
                     "name text, "
                     "email text, "
                     "description text, "
                     "parent_id_list text, "
                     "user text, "
                     "host text, "
                     "time integer);",
                     "create index if not exists index_name on user_group (name);"}) {}

// ?1 is bound null so that SQLite assigns the id. The method returns the result of exec_count, not
// the new id.
int64_t GroupDB::add_item(GroupItem item) {
  return db::sql([&] {
    db::Statement st(conn(), "insert into user_group values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind_all(std::nullopt, item.name, item.email, item.description, item.parent_id_list, item.user, item.host,
                item.time);
    return db::exec_count(st);
  });
}

// Finds the row by name and rewrites every column except id and name.
int64_t GroupDB::update_item(GroupItem item) {
  return db::sql([&] {
    db::Statement st(conn(),
                     "update user_group\n"
                     "set email=(?2), description=(?3), parent_id_list=(?4), user=(?5), host=(?6), time=(?7)\n"
                     "where name=(?1)");
    // The bind order must follow the placeholder numbers, with name first as ?1.
    st.bind_all(item.name, item.email, item.description, item.parent_id_list, item.user, item.host, item.time);
    return db::exec_count(st);
  });
}

std::vector<GroupItem> GroupDB::query_all() {
  return db::sql([&] {
    db::Statement st(conn(), "select * from user_group");
    std::vector<GroupItem> items;
    while (st.executeStep()) items.push_back(read_item(st));
    return items;
  });
}

// The schema does not make name unique, so with duplicate names the first row returned is used.
GroupItem GroupDB::query(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select * from user_group where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    return read_item(st);
  });
}

// Any exception, including a database failure, is reported as false, the same as an absent group.
bool GroupDB::group_exists(const std::string& name) {
  try {
    db::Statement st(conn(), "select id from user_group where name=(?1)");
    return db::has_row(st, [&](db::Statement& s) { s.bind(1, name); });
  } catch (...) {
    return false;
  }
}

int64_t GroupDB::get_id_by_name(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select id from user_group where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    return db::col_i64(st, 0);
  });
}

std::vector<std::optional<int64_t>> GroupDB::get_id_by_name_list(const std::vector<std::string>& names) {
  return db::each_key(conn(), "select id from user_group where name=(?1)", names,
                      [](db::Statement& st, const std::string& name) {
                        return db::one_row(
                            st, [&](db::Statement& s) { s.bind(1, name); },
                            [](db::Statement& s) { return db::col_i64(s, 0); },
                            [&](const std::string& e) {
                              joxlib::log::error("db accord error -- no id for name={}, err:{}", name, e);
                            });
                      });
}

std::vector<std::optional<std::string>> GroupDB::get_name_by_id_list(const std::vector<int64_t>& ids) {
  return db::each_key(conn(), "select name from user_group where id=(?1)", ids,
                      [](db::Statement& st, int64_t id) {
                        return db::one_row(
                            st, [&](db::Statement& s) { s.bind(1, id); },
                            [](db::Statement& s) { return db::col_text(s, 0); },
                            [&](const std::string& e) {
                              joxlib::log::error("db accord error -- no name for id={}, err:{}", id, e);
                            });
                      });
}

// A missing row yields an empty text, which string_to_id_list turns into no parents.
std::vector<std::string> GroupDB::query_parent_groups_by_id(const std::vector<int64_t>& ids) {
  return db::each_key(conn(), "select parent_id_list from user_group where id=(?1)", ids,
                      [](db::Statement& st, int64_t id) {
                        return db::one_row(
                                   st, [&](db::Statement& s) { s.bind(1, id); },
                                   [](db::Statement& s) { return db::col_text(s, 0); },
                                   [](const std::string&) {})
                            .value_or(std::string());
                      });
}

// Each pair drives one update. The statement takes the name as ?1 and the new list text as ?2.
int64_t GroupDB::update_groups(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return db::exec_pairs_in_tx(conn(), "update user_group set parent_id_list=(?2) where name=(?1)", pairs);
}

// Removes every row with this name and returns the result of exec_count.
int64_t GroupDB::delete_by_name(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from user_group where name=(?1)");
    st.bind(1, name);
    return db::exec_count(st);
  });
}

// Builds (group id, parent id) pairs for every group. Example: id 4 with "1,2" gives (4,1) and
// (4,2). Id 5 with an empty list gives (5, none), so a group without parents still appears.
GroupRelation GroupDB::get_group_relation() {
  const std::vector<GroupItem> rows = query_all();
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  const std::vector<std::string> lists = query_parent_groups_by_id(ids);

  // Every list is read before any pair is made: one malformed list fails the whole call.
  std::vector<std::vector<int64_t>> parents;
  parents.reserve(lists.size());
  for (const auto& list : lists) parents.push_back(string_to_id_list(list));

  GroupRelation relation;
  // parents[i] belongs to ids[i], and both follow the order of rows.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (parents[i].empty()) {
      relation.emplace_back(ids[i], std::nullopt);
    } else {
      for (const int64_t parent : parents[i]) relation.emplace_back(ids[i], parent);
    }
  }
  return relation;
}

namespace {

// The present names in order; each absent one was logged by the lookup.
std::vector<std::string> present(std::vector<std::optional<std::string>> names) {
  std::vector<std::string> out;
  for (auto& name : names) {
    if (name) out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

// Returns all ancestor names of the named group. Unlike the loop below, any failure here
// propagates to the caller.
std::vector<std::string> GroupDB::get_recur_parent_name_list(const std::string& name) {
  const GroupRelation relation = get_group_relation();
  const int64_t start = get_id_by_name(name);
  return present(get_name_by_id_list(ancestor_walk(start, relation)));
}

// For each named id, adds the group's name and then its ancestors' names, keeping each name once
// in first-seen order. Example: id 5 named "dev" with parent "staff" gives ["dev", "staff"]. The
// relation is rebuilt from the table for every name.
std::vector<std::string> GroupDB::get_privilege_group_list(const std::vector<int64_t>& ids) {
  std::vector<std::string> result;
  for (const std::string& name : present(get_name_by_id_list(ids))) {
    if (!contains(result, name)) result.push_back(name);
    // A failure here costs this group its ancestors and nothing else.
    std::vector<std::string> ancestors;
    try {
      const GroupRelation relation = get_group_relation();
      const int64_t start = get_id_by_name(name);
      ancestors = present(get_name_by_id_list(ancestor_walk(start, relation)));
    } catch (const JoxError&) {
      continue;
    }
    for (auto& ancestor : ancestors) {
      if (!contains(result, ancestor)) result.push_back(std::move(ancestor));
    }
  }
  return result;
}

}  // namespace joxlib::db
