// The user table object.
#include "joxlib/db/user.hpp"

#include "joxlib/digest.hpp"
#include "joxlib/path.hpp"

namespace joxlib::db {
namespace {

// Columns 0, 1, 2 and 4 to 9: the digest (column 3) stays empty.
UserItem read_item(db::Statement& st) {
  // passwd_digest is left at its default here, so only query_with_passwd_digest returns a digest.
  UserItem item;
  item.id = db::col_i64(st, 0);
  item.name = db::col_text(st, 1);
  item.fullname = db::col_text(st, 2);
  item.email = db::col_text(st, 4);
  item.description = db::col_text(st, 5);
  item.parent_id_list = db::col_text(st, 6);
  item.user = db::col_text(st, 7);
  item.host = db::col_text(st, 8);
  item.time = db::col_i64(st, 9);
  return item;
}

}  // namespace

// The (name, passwd_digest) index serves the lookups by name and validate_passwd's lookup by name
// and digest. Name has no unique constraint.
UserDB::UserDB(std::string path)
    : db::TableFile(std::move(path),
                    {"create table if not exists user ("
                     "id integer primary key autoincrement, "
                     "name text, "
                     "fullname text, "
                     "passwd_digest text, "
                     "email text, "
                     "description text, "
                     "parent_id_list text, "
                     "user text, "
                     "host text, "
                     "time integer);",
                     "create index if not exists index_np_user on user (name, passwd_digest);"}) {}

// Binding no value to ?1 lets SQLite allocate the id. The result is exec_count of the insert, not
// the new id.
int64_t UserDB::add_item(UserItem item) {
  return db::sql([&] {
    db::Statement st(conn(), "insert into user values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    st.bind_all(std::nullopt, item.name, item.fullname, item.passwd_digest, item.email, item.description,
                item.parent_id_list, item.user, item.host, item.time);
    return db::exec_count(st);
  });
}

int64_t UserDB::count() {
  return db::sql([&] {
    db::Statement st(conn(), "select count(*) from user");
    db::first_row(st);
    return db::col_i64(st, 0);
  });
}

// Rows are matched by name (?1), so item.id is never used and the name itself cannot be changed.
// Returns the rows changed, which is 0 when no user has the name.
int64_t UserDB::update_item(UserItem item) {
  return db::sql([&] {
    db::Statement st(conn(),
                     "update user\n"
                     "    set fullname=(?2), passwd_digest=(?3), email=(?4), description=(?5),\n"
                     "        parent_id_list=(?6), user=(?7), host=(?8), time=(?9)\n"
                     "    where name=(?1)");
    st.bind_all(item.name, item.fullname, item.passwd_digest, item.email, item.description, item.parent_id_list,
                item.user, item.host, item.time);
    return db::exec_count(st);
  });
}

std::vector<UserItem> UserDB::query_all() {
  return db::sql([&] {
    db::Statement st(conn(), "select * from user");
    std::vector<UserItem> items;
    while (st.executeStep()) items.push_back(read_item(st));
    return items;
  });
}

UserItem UserDB::query(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select * from user where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    return read_item(st);
  });
}

UserItem UserDB::query_with_passwd_digest(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select * from user where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    UserItem item = read_item(st);
    // Column 3 is passwd_digest, the one column read_item skips.
    item.passwd_digest = db::col_text(st, 3);
    return item;
  });
}

std::string UserDB::query_group(const std::string& name) {
  return db::sql([&] {
    // Every request asks these two: prepared once (cached).
    db::Statement& st = cached("select parent_id_list from user where name=(?1)");
    st.bind(1, name);
    db::first_row(st);
    std::string groups = db::col_text(st, 0);
    // Returns the cached statement to its start so the next call can bind it and step it again.
    st.reset();
    return groups;
  });
}

// Any exception reads as "no such user". user_exists_checked instead lets errors out through
// db::sql.
bool UserDB::user_exists(const std::string& name) {
  try {
    db::Statement& st = cached("select id from user where name=(?1)");
    return db::has_row(st, [&](db::Statement& s) { s.bind(1, name); });
  } catch (...) {
    return false;
  }
}

bool UserDB::user_exists_checked(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "select id from user where name=(?1)");
    st.bind(1, name);
    if (!st.executeStep()) return false;
    db::col_i64(st, 0);
    return true;
  });
}

// Recomputes the digest from the name and password, then needs a row that matches both. Any
// failure, including a failed query, gives false.
bool UserDB::validate_passwd(const std::string& name, const std::string& passwd) {
  try {
    const std::string digest = get_passwd_digest(name, passwd);
    db::Statement st(conn(), "select id from user where name=(?1) and passwd_digest=(?2)");
    return db::has_row(st, [&](db::Statement& s) {
      s.bind(1, name);
      s.bind(2, digest);
    });
  } catch (...) {
    return false;
  }
}

// Each pair binds its first string as the name (?1) and its second as the new parent_id_list (?2),
// all in one transaction.
int64_t UserDB::update_groups(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return db::exec_pairs_in_tx(conn(), "update user set parent_id_list=(?2) where name=(?1)", pairs);
}

// Returns the number of rows removed; this is more than 1 if several rows share the name.
int64_t UserDB::delete_by_name(const std::string& name) {
  return db::sql([&] {
    db::Statement st(conn(), "delete from user where name=(?1)");
    st.bind(1, name);
    return db::exec_count(st);
  });
}

}  // namespace joxlib::db
