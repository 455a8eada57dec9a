// The workspace table object.
#include "joxlib/db/workspace.hpp"

#include "joxlib/path.hpp"

namespace joxlib::db {
namespace {

// Reads the columns in table order, id through time.
WorkspaceItem read_item(db::Statement& st) {
  WorkspaceItem item;
  item.id = db::col_i64(st, 0);
  item.name = db::col_text(st, 1);
  item.root = db::col_text(st, 2);
  item.mapping = db::col_text(st, 3);
  item.description = db::col_text(st, 4);
  item.lock = db::col_i64(st, 5);
  item.user = db::col_text(st, 6);
  item.host = db::col_text(st, 7);
  item.time = db::col_i64(st, 8);
  return item;
}

// ?2 .. ?9 of the insert and the update.
void bind_fields(db::Statement& st, const WorkspaceItem& item) {
  st.bind(2, item.name);
  // The root is stored in normalized form by both add_item and update_item, since both bind
  // through this function.
  st.bind(3, workspace::normalize_root(item.root));
  st.bind(4, item.mapping);
  st.bind(5, item.description);
  st.bind(6, item.lock);
  st.bind(7, item.user);
  st.bind(8, item.host);
  st.bind(9, item.time);
}

}  // namespace

// Only name is indexed, which serves query, exists and delete_by_name. Name has no unique
// constraint.
WorkspaceDB::WorkspaceDB(std::string path)
    : db::TableFile(std::move(path),
                    {"create table if not exists workspace ("
                     "id integer primary key autoincrement, "
                     "name text, "
                     "root text, "
                     "mapping text, "
                     "description text, "
                     "lock integer, "
                     "user text, "
                     "host text, "
                     "time integer);",
                     "create index if not exists index_n_workspace on workspace (name);"}) {}

int64_t WorkspaceDB::add_item(WorkspaceItem item) {
  return db::sql([&] {
    db::Statement st(conn(), "insert into workspace values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // ?1 gets no value, so SQLite's autoincrement assigns the id.
    st.bind(1);
    bind_fields(st, item);
    return db::exec_count(st);
  });
}

// Rows are matched by id, so unlike UserDB::update_item this can rename a workspace. Returns the
// rows changed.
int64_t WorkspaceDB::update_item(WorkspaceItem item) {
  return db::sql([&] {
    db::Statement st(conn(),
                     "update workspace set name=(?2), root=(?3), mapping=(?4), description=(?5), "
                     "lock=(?6), user=(?7), host=(?8), time=(?9) where id=(?1)");
    st.bind(1, item.id);
    bind_fields(st, item);
    return db::exec_count(st);
  });
}

// Pages are ordered by name. For example, max_number 10 and offset 20 give the 21st to 30th names,
// in reverse order when descending is true.
std::vector<WorkspaceItem> WorkspaceDB::query_all(int64_t max_number, int64_t offset, bool descending) {
  // The page bounds are bound like every other value; SQLite reads a negative
  // limit as none and a negative offset as 0 either way.
  return db::sql([&] {
    db::Statement st(conn(), descending ? "select * from workspace order by name desc limit ?1 offset ?2"
                                        : "select * from workspace order by name limit ?1 offset ?2");
    st.bind(1, max_number);
    st.bind(2, offset);
    std::vector<WorkspaceItem> items;
    while (st.executeStep()) items.push_back(read_item(st));
    return items;
  });
}

WorkspaceItem WorkspaceDB::query(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select * from workspace where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    return read_item(st);
  });
}

// Any exception reads as absent, whereas exists_checked lets errors out through db::sql.
bool WorkspaceDB::exists(const std::string& name) {
  try {
    db::Statement st(conn(), "select id from workspace where name=(?1)");
    return db::has_row(st, [&](db::Statement& s) { s.bind(1, name); });
  } catch (...) {
    return false;
  }
}

bool WorkspaceDB::exists_checked(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select id from workspace where name=(?1)");
    st.bind(1, name);
    return st.executeStep();
  });
}

// Returns the number of rows removed, which is 0 when no workspace has the name.
int64_t WorkspaceDB::delete_by_name(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from workspace where name=(?1)");
    st.bind(1, name);
    return db::exec_count(st);
  });
}

}  // namespace joxlib::db
