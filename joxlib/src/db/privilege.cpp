// The privilege table object.
#include "joxlib/db/privilege.hpp"

#include <fmt/format.h>

#include <limits>

#include "joxlib/path.hpp"

namespace joxlib::db {
namespace {

// Column 2 is read as a 32-bit integer: 0 to 5 are levels, any other number
// is NoAccess, and a number beyond 32 bits is a failed read.
PrivilegeLevel read_level(db::Statement& st, int index) {
  const int64_t value = db::col_i64(st, index);
  // Example: a stored 2^32 throws here, while a stored 7 passes and becomes NoAccess.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw JoxError(fmt::format("Integer {} out of range at index {}", value, index));
  }
  return level_from_stored(static_cast<int32_t>(value));
}

// Columns are read in the table's order, so this fits only `select *`.
PrivilegeItem read_item(db::Statement& st) {
  PrivilegeItem item;
  item.id = db::col_i64(st, 0);
  item.group_name = db::col_text(st, 1);
  item.permission = read_level(st, 2);
  item.path = db::col_text(st, 3);
  item.comment = db::col_text(st, 4);
  item.user = db::col_text(st, 5);
  item.host = db::col_text(st, 6);
  item.time = db::col_i64(st, 7);
  return item;
}

// ?2 .. ?8 of the insert and the update.
void bind_fields(db::Statement& st, const PrivilegeItem& item) {
  st.bind(2, item.group_name);
  // The level is stored as its integer value, which read_level turns back into a level.
  st.bind(3, static_cast<int>(item.permission));
  // The path is stored normalized, so rows hold the normalized form of a path.
  st.bind(4, Normalize::normalize(item.path));
  st.bind(5, item.comment);
  st.bind(6, item.user);
  st.bind(7, item.host);
  st.bind(8, item.time);
}

}  // namespace

PrivilegeDB::PrivilegeDB(std::string path)
    : db::TableFile(std::move(path),
                    {"create table if not exists privilege ("
                     "id integer primary key autoincrement, "
                     "group_name text, "
                     "permission integer, "
                     "path text, "
                     "comment text, "
                     "user text, "
                     "host text, "
                     "time integer);",
                     "create index if not exists index_group_name_privilege on privilege (group_name);"}) {}

int64_t PrivilegeDB::add_item(PrivilegeItem item) {
  return db::sql([&] {
    db::Statement st(conn(), "insert into privilege values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // Binding ?1 with no value stores null, so autoincrement assigns the id. The result is the
    // number of rows changed, not the new id.
    st.bind(1);
    bind_fields(st, item);
    return db::exec_count(st);
  });
}

int64_t PrivilegeDB::delete_by_id(int64_t id) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from privilege where id=(?1)");
    st.bind(1, id);
    return db::exec_count(st);
  });
}

bool PrivilegeDB::id_exists(int64_t id) {
  try {
    db::Statement st(conn(), "select id from privilege where id=(?1)");
    // Any thrown error reports the id as absent.
    return db::has_row(st, [&](db::Statement& s) { s.bind(1, id); });
  } catch (...) {
    return false;
  }
}

int64_t PrivilegeDB::update_item(PrivilegeItem item) {
  return db::sql([&] {
    db::Statement st(conn(),
                     "update privilege set\n"
                     "    group_name=(?2), permission=(?3), path=(?4), comment=(?5), user=(?6), host=(?7), time=(?8)\n"
                     "    where id=(?1)");
    st.bind(1, item.id);
    bind_fields(st, item);
    // Returns 0 when no row has this id.
    return db::exec_count(st);
  });
}

std::vector<PrivilegeItem> PrivilegeDB::query_all() {
  return db::sql([&] {
    db::Statement st(conn(), "select * from privilege");
    std::vector<PrivilegeItem> items;
    while (st.executeStep()) items.push_back(read_item(st));
    return items;
  });
}

PrivilegeItem PrivilegeDB::query_by_id(int64_t id) {
  return db::sql([&] {
    db::Statement st(conn(), "select * from privilege where id=(?1)");
    st.bind(1, id);
    db::first_row(st);
    // first_row has already placed the statement on the row with this id.
    return read_item(st);
  });
}

std::vector<PrivilegeItem> PrivilegeDB::query_by_group_list(const std::vector<std::string>& groups) {
  return db::sql([&] {
    std::vector<PrivilegeItem> items;
    db::Tx tx(conn(), db::Tx::Read);
    {
      // Every request reads its grants: prepared once (cached).
      db::Statement& st = cached("select * from privilege where group_name=(?1)");
      for (const auto& group : groups) {
        // The cached statement may still hold the previous group's or the previous call's state,
        // so it is reset and its bindings cleared before binding.
        st.reset();
        st.clearBindings();
        st.bind(1, group);
        // An unreadable row is skipped; a failing step ends this group's rows.
        for (;;) {
          bool row = false;
          try {
            row = st.executeStep();
          } catch (const JoxError&) {
            break;
          }
          if (!row) break;
          try {
            items.push_back(read_item(st));
          } catch (const JoxError&) {
          }
        }
        // tryReset readies the statement for the next group or call without throwing.
        st.tryReset();
      }
    }
    tx.commit();
    return items;
  });
}

}  // namespace joxlib::db
