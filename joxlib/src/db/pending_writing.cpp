// Submits being written (pending_writing.db, table `pending_writing`).
#include "joxlib/db/pending_writing.hpp"

namespace joxlib::db {

PendingWritingDB::PendingWritingDB(std::string path)
    : TableFile(std::move(path), {"create table if not exists pending_writing (pending integer primary key)"}) {}

int64_t PendingWritingDB::delete_(int64_t change) {
  return sql([&] {
    Statement st(conn_, "delete from pending_writing where pending=(?1)");
    st.bind(1, change);
    // Returns the rows deleted: 1 when the change was pending, 0 when it was not.
    return st.exec();
  });
}

std::vector<int64_t> PendingWritingDB::get_submitlist() {
  return sql([&] {
    std::vector<int64_t> out;
    // Ascending order, so the oldest change number comes first.
    Statement st(conn_, "select pending from pending_writing order by pending");
    while (st.executeStep()) out.push_back(col_i64(st, 0));
    return out;
  });
}

}  // namespace joxlib::db
