// Change descriptions (change_desc.db, table `cd`).
#include "joxlib/db/change_desc.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// This is the miss logger handed to the list lookups below; it names the change number whose row
// could not be read.
void log_no_desc(int64_t change, const std::string& err) {
  joxlib::log::error("db accord error -- no desc for change:{}, err:{}", change, err);
}
}  // namespace

// The table is created on open if it is missing. Since change is the primary key, a change holds
// at most one description.
ChangeDescDB::ChangeDescDB(std::string path)
    : TableFile(std::move(path), {"create table if not exists cd (change integer primary key, desc text)"}) {}

// Returns column 0 of the first row that matches the change.
std::string ChangeDescDB::query_desc(int64_t change) {
  return sql([&] {
    Statement st(conn_, "select desc from cd where change=(?1)");
    st.bind(1, change);
    first_row(st);
    return col_text(st, 0);
  });
}

std::vector<std::optional<std::string>> ChangeDescDB::query_desc_list(const std::vector<int64_t>& changes) {
  // Runs the same select as query_desc once for each number through lookup_keys, and gives an
  // optional description per entry.
  return lookup_keys(conn_, "select desc from cd where change=(?1)", changes, read_text_0, log_no_desc);
}

std::vector<std::optional<std::string>> ChangeDescDB::query_desc_list_by_change_opt(
    const std::vector<std::optional<int64_t>>& changes) {
  // Takes input entries that may themselves be absent.
  return lookup_opt_keys(conn_, "select desc from cd where change=(?1)", changes, read_text_0, log_no_desc);
}

std::vector<bool> ChangeDescDB::exists(const std::vector<int64_t>& changes) {
  return exist_keys(conn_, "select change from cd where change=(?1)", changes);
}

// An update never inserts, so the count is 0 for a change that has no row yet.
int64_t ChangeDescDB::update(int64_t change, const std::string& desc) {
  return sql([&] {
    Statement st(conn_, "update cd set desc=(?2) where change=(?1)");
    st.bind(1, change);
    st.bind(2, desc);
    return exec_count(st);
  });
}

// All items share one transaction and one prepared statement, rebound for each pair. The result is
// the total count of rows changed.
int64_t ChangeDescDB::update_list(const std::vector<std::pair<int64_t, std::string>>& items) {
  return sql([&] {
    int64_t sum = 0;
    Tx tx(conn_);
    {
      Statement st(conn_, "update cd set desc=(?2) where change=(?1)");
      for (const auto& [change, desc] : items) {
        st.bind(1, change);
        st.bind(2, desc);
        sum += exec_count(st);
      }
    }
    // The commit comes after the inner scope has destroyed the statement.
    tx.commit();
    return sum;
  });
}

}  // namespace joxlib::db
