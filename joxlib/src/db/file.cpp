// The file table (file.db, table `file`).
#include "joxlib/db/file.hpp"

#include "joxlib/logger.hpp"

#include "joxlib/path.hpp"

namespace joxlib::db {

namespace {

// Shared by the four id-to-path lookups below; ?1 is the file id.
constexpr const char* kPathById = "select path from file where id=(?1)";

// Failure callback for those lookups: it logs the id and the error text at trace level and does
// nothing else.
void trace_no_path(int64_t id, const std::string& err) {
  joxlib::log::trace("db accord error -- no path for id={}, err:{}", id, err);
}

}  // namespace

// Wraps each of the three GLOB metacharacters in a one-character class so that it matches only
// itself, and copies every other byte. Example: "a*b[1]/" becomes "a[*]b[[]1]/"; the closing "]"
// needs no escape outside a class.
std::string glob_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '*': out += "[*]"; break;
      case '?': out += "[?]"; break;
      case '[': out += "[[]"; break;
      default: out += c;
    }
  }
  return out;
}

// The table maps an autoincrement id to a path. The index on path serves every lookup below that
// searches by path.
FileDB::FileDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists file (id integer primary key autoincrement, path text)",
                                     "create index if not exists index_file on file (path)",
                                 }) {}

// For each path the lambda yields that path's id, or an empty entry when no row matches. The empty
// callback drops errors.
std::vector<std::optional<int64_t>> FileDB::query(const std::vector<std::string>& paths) {
  return each_key(conn_, "select id from file where path=(?1)", paths, [](Statement& st, const std::string& path) {
    return one_row(st, bind1(path), read_i64_0, [](const std::string&) {});
  });
}

// Single-path form that returns the id itself. An absent path is handled by first_row within sql
// rather than by an empty result.
int64_t FileDB::query_file_id(const std::string& path) {
  return sql([&] {
    Statement st(conn_, "select id from file where path=(?1)");
    st.bind(1, path);
    first_row(st);
    return col_i64(st, 0);
  });
}

std::vector<std::optional<std::string>> FileDB::query_path_by_file_id_list(const std::vector<int64_t>& ids) {
  return lookup_keys(conn_, kPathById, ids, read_text_0, trace_no_path);
}

std::vector<std::optional<std::string>> FileDB::query_file_by_file_id_opt_list(
    const std::vector<std::optional<int64_t>>& ids) {
  return lookup_opt_keys(conn_, kPathById, ids, read_text_0, trace_no_path);
}

// Makes one inner list per outer list, and all of them run through the one prepared statement st.
// Each id that yields no path becomes an empty entry and is traced with its file_id.
std::vector<std::vector<std::optional<std::string>>> FileDB::query_path_by_file_id_list_vec(
    const std::vector<std::vector<int64_t>>& lists) {
  return each_key(conn_, kPathById, lists, [](Statement& st, const std::vector<int64_t>& list) {
    std::vector<std::optional<std::string>> inner;
    inner.reserve(list.size());
    for (int64_t id : list) {
      inner.push_back(one_row(st, bind1(id), read_text_0, [&](const std::string& err) {
        joxlib::log::trace("db accord error -- no file for file_id:{}, err:{}", id, err);
      }));
    }
    return inner;
  });
}

std::vector<std::optional<std::vector<std::optional<std::string>>>> FileDB::query_path_by_file_id_list_opt_vec(
    const std::vector<std::optional<std::vector<int64_t>>>& lists) {
  using Inner = std::vector<std::optional<std::string>>;
  return each_key(conn_, kPathById, lists,
                  [](Statement& st, const std::optional<std::vector<int64_t>>& list) -> std::optional<Inner> {
                    // An absent outer list stays absent and runs no query.
                    if (!list) return std::nullopt;
                    Inner inner;
                    inner.reserve(list->size());
                    for (int64_t id : *list) {
                      inner.push_back(one_row(st, bind1(id), read_text_0,
                                              [&](const std::string& err) { trace_no_path(id, err); }));
                    }
                    return inner;
                  });
}

std::vector<std::optional<std::vector<std::string>>> FileDB::list_files(const std::vector<std::string>& patterns) {
  return sql([&] {
    std::vector<std::optional<std::vector<std::string>>> out;
    out.reserve(patterns.size());
    // Both statements are prepared once, inside one read transaction, and reused for every
    // pattern.
    Tx tx(conn_, Tx::Read);
    {
      Statement exact(conn_, "select path from file where path=(?1)");
      Statement dir(conn_, "select path from file where path glob ?1");
      auto quiet = [](const std::string&) {};
      for (const std::string& pattern : patterns) {
        // The trailing-slash test below is made on the normalized text, not on the raw pattern.
        std::string text = Normalize::normalize(pattern);
        if (!text.empty() && text.back() == '/') {
          // A request's path must select only what lies below that directory:
          // its own "*", "?" and "[" are matched literally.
          std::string glob = glob_escape(text) + "*";
          out.push_back(all_rows(dir, bind1(glob), read_text_0, quiet));
        } else {
          auto found = one_row(exact, bind1(text), read_text_0, quiet);
          if (found) {
            out.push_back(std::vector<std::string>{*found});
          } else {
            // No exact match and a failed lookup silenced by quiet both give an empty entry.
            out.emplace_back();
          }
        }
      }
    }
    // The statements' block has closed before this commit, so neither statement is still alive
    // when the transaction ends.
    tx.commit();
    return out;
  });
}

// Finds a stored path that clashes with path through a "/v" segment, in either direction. Returns
// the first one found, or an empty optional.
std::optional<std::string> FileDB::marker_collision(const std::string& path) {
  return sql([&] {
    // A stored F with path == F + "/v" + rest, rest empty or below "/".
    Statement exact(conn_, "select path from file where path=(?1)");
    // Tries each "/v" occurrence in turn. Searching again from at + 1 also finds overlapping
    // occurrences.
    for (size_t at = path.find("/v"); at != std::string::npos; at = path.find("/v", at + 1)) {
      const size_t end = at + 2;
      // Only a whole "v" segment counts. For "a/vx" the occurrence is skipped, while "a/v" and
      // "a/v/b" both check whether "a" is stored.
      if (end != path.size() && path[end] != '/') continue;
      // The statement is reused, so it is reset before each new binding.
      exact.reset();
      exact.bind(1, path.substr(0, at));
      if (exact.executeStep()) return std::optional<std::string>(col_text(exact, 0));
    }
    // A stored file below path + "/v/": the range ["P/v/", "P/v0"), "0"
    // being the byte after "/".
    Statement below(conn_, "select path from file where path >= (?1) and path < (?2) limit 1");
    below.bind(1, path + "/v/");
    below.bind(2, path + "/v0");
    if (below.executeStep()) return std::optional<std::string>(col_text(below, 0));
    return std::optional<std::string>();
  });
}

// Returns one id per input path, in order: either the existing row's id or the id of a row
// inserted here, all in one write transaction. A path given twice gets the same id both times,
// because the second lookup sees the row inserted for the first.
std::vector<int64_t> FileDB::add_if_not_exist(const std::vector<std::string>& paths) {
  return sql([&] {
    std::vector<int64_t> ids;
    ids.reserve(paths.size());
    Tx tx(conn_);
    {
      Statement lookup(conn_, "select id from file where path=(?1)");
      Statement insert(conn_, "insert into file values (?1, ?2)");
      for (const std::string& path : paths) {
        // Only a lookup that found no row leads to the insert; a failed
        // lookup fails the call (and rolls it back) instead of adding a
        // second row for the path.
        lookup.reset();
        lookup.bind(1, path);
        if (lookup.executeStep()) {
          ids.push_back(col_i64(lookup, 0));
          lookup.reset();
          continue;
        }
        lookup.reset();
        // bind(1) with no value sets ?1 to null, so SQLite assigns the next autoincrement id.
        insert.bind(1);
        insert.bind(2, path);
        ids.push_back(insert_one(conn_, insert));
      }
    }
    // Nothing is committed unless every path was found or inserted.
    tx.commit();
    return ids;
  });
}

}  // namespace joxlib::db
