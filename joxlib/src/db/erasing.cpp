// Erased paths still to clean up (erasing.db, table `erasing_file`).
#include "joxlib/db/erasing.hpp"

namespace joxlib::db {

ErasingDB::ErasingDB(std::string path)
    : TableFile(std::move(path), {"create table if not exists erasing_file (path text primary key)"}) {}

// Deletes all paths in one transaction; path is the primary key, so each path removes at most one
// row, and the total counts removed rows.
int64_t ErasingDB::delete_(const std::vector<std::string>& paths) {
  return sql([&] {
    int64_t total = 0;
    Tx tx(conn_);
    {
      Statement st(conn_, "delete from erasing_file where path=(?1)");
      for (const std::string& path : paths) {
        st.bind(1, path);
        total += st.exec();
      }
    }
    tx.commit();
    return total;
  });
}

// Returns every remaining path, in SQLite's scan order.
std::vector<std::string> ErasingDB::get_path_list() {
  return sql([&] {
    std::vector<std::string> out;
    Statement st(conn_, "select path from erasing_file");
    while (st.executeStep()) out.push_back(col_text(st, 0));
    return out;
  });
}

}  // namespace joxlib::db
