// Host records (host.db, table `host`).
#include "joxlib/db/host.hpp"

#include <fmt/format.h>
#include "joxlib/logger.hpp"

#include "joxlib/path.hpp"

namespace joxlib::db {

namespace {

// Reads the row in the table's column order (id, user, host, workspace), so it fits only `select
// *` or a select list in that same order.
HostItem read_host(Statement& st) {
  return HostItem{col_i64(st, 0), col_text(st, 1), col_text(st, 2), col_text(st, 3)};
}

// A filter made only of white space counts as blank, the same as an empty one.
bool is_blank(const std::string& text) { return trim_white_space(text).empty(); }

}  // namespace

// Every statement uses "if not exists", so opening an existing file keeps its rows and indexes.
HostDB::HostDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists host ("
                                     "id integer primary key autoincrement, user text, host text, workspace text)",
                                     "create index if not exists index_user_host on host (user);",
                                     "create index if not exists index_host_host on host (host);",
                                     "create index if not exists index_workspace_host on host (workspace);",
                                 }) {}

int64_t HostDB::add_if_not_exist(const std::string& user, const std::string& host, const std::string& workspace) {
  return sql([&] {
    {
      // Only a lookup that found no row leads to the insert: a failed lookup
      // is an error, never a second row for the same triple.
      Statement st(conn_, "select id from host where user = ?1 and host = ?2 and workspace = ?3");
      st.bind(1, user);
      st.bind(2, host);
      st.bind(3, workspace);
      // The id of the first matching row is returned and nothing is inserted.
      if (st.executeStep()) return col_i64(st, 0);
    }
    Statement ins(conn_, "insert into host values (?1, ?2, ?3, ?4)");
    // The id is bound as null, so autoincrement assigns it; insert_one's result is what
    // add_if_not_exist returns.
    ins.bind_all(std::nullopt, user, host, workspace);
    return insert_one(conn_, ins);
  });
}

// Any SQLite::Exception or JoxError becomes false, whether it comes from preparing, binding,
// first_row or reading the column.
bool HostDB::host_exists(const std::string& host) {
  try {
    Statement st(conn_, "select host from host where host=(?1)");
    st.bind(1, host);
    first_row(st);
    col_text(st, 0);
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  } catch (const JoxError&) {
    return false;
  }
}

// A blank filter turns its test into "column != value". For example, user "alice", workspace ""
// and host " " give "user=(?1) and workspace!=(?2) and host!=(?3)", with "" and " " bound as they
// are. Rows whose column holds exactly that blank text are left out, and so are rows where the
// column is null.
std::vector<int64_t> HostDB::get_list(const std::string& user, const std::string& workspace,
                                      const std::string& host) {
  // The operators are fixed texts chosen from whether a filter is blank; the
  // filters themselves are bound.
  auto op = [](const std::string& filter) { return is_blank(filter) ? "!=" : "="; };
  std::string text = fmt::format("select id from host where user{}(?1) and workspace{}(?2) and host{}(?3)", op(user),
                                 op(workspace), op(host));
  return sql([&] {
    std::vector<int64_t> ids;
    // The read transaction puts every id in one snapshot. The inner scope closes the statement
    // before the commit.
    Tx tx(conn_, Tx::Read);
    {
      Statement st(conn_, text);
      st.bind(1, user);
      st.bind(2, workspace);
      st.bind(3, host);
      while (st.executeStep()) ids.push_back(col_i64(st, 0));
    }
    tx.commit();
    return ids;
  });
}

HostItem HostDB::query_by_id(int64_t id) {
  return sql([&] {
    Statement st(conn_, "select * from host where id=(?1)");
    st.bind(1, id);
    first_row(st);
    // first_row has already placed the statement on the first row with this id.
    return read_host(st);
  });
}

std::vector<std::optional<HostItem>> HostDB::query_by_host_id_opt_list(
    const std::vector<std::optional<int64_t>>& ids) {
  return each_key(conn_, "select * from host where id=(?1)", ids,
                  [](Statement& st, const std::optional<int64_t>& id) -> std::optional<HostItem> {
                    // A missing id gives an empty slot without touching the statement. A present
                    // id with no row is logged through the error callback.
                    if (!id) return std::nullopt;
                    return one_row(
                        st, [&](Statement& s) { s.bind(1, *id); }, read_host,
                        [&](const std::string& err) {
                          joxlib::log::error("db accord error -- no item for host id={}, err:{}", *id, err);
                        });
                  });
}

std::vector<std::optional<std::vector<std::optional<HostItem>>>> HostDB::query_by_host_id_opt_list_opt_vec(
    const std::vector<std::optional<std::vector<std::optional<int64_t>>>>& lists) {
  using Inner = std::vector<std::optional<HostItem>>;
  return each_key(conn_, "select * from host where id=(?1)", lists,
                  [](Statement& st, const std::optional<std::vector<std::optional<int64_t>>>& list)
                      -> std::optional<Inner> {
                    if (!list) return std::nullopt;
                    Inner inner;
                    inner.reserve(list->size());
                    for (const auto& id : *list) {
                      if (!id) {
                        // An empty optional keeps `inner` the same length and order as `list`, so
                        // each result lines up with the id that asked for it.
                        inner.emplace_back();
                        continue;
                      }
                      inner.push_back(one_row(
                          st, [&](Statement& s) { s.bind(1, *id); }, read_host, [&](const std::string& err) {
                            joxlib::log::error("db accord error -- no item for id={}, err:{}", *id, err);
                          }));
                    }
                    return inner;
                  });
}

}  // namespace joxlib::db
