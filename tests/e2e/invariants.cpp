// The table invariants (see invariants.hpp).
#include "e2e/invariants.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "joxlib/db/conn.hpp"
#include "joxlib/path.hpp"

namespace e2e {

namespace fs = std::filesystem;
namespace db = joxlib::db;

namespace {

// Collects what the four version tables say about one (file id, version) key. Each optional holds
// the value from the last row read, and the counts of duplicate rows are kept in separate maps.
struct Version {
  int64_t rows = 0;  // rows of this (file, version) in the change table
  std::optional<int64_t> change;
  std::optional<std::string> op;
  std::optional<int64_t> size;
  // A size row may hold a null size, so this flag is what tells "row with null size" apart from
  // "no row at all". The hash flag below works the same way.
  bool has_size_row = false;
  std::optional<std::string> hash;
  bool has_hash_row = false;
};

using Key = std::pair<int64_t, int64_t>;

// Opens each table file fresh for every query. A table whose .db file is absent yields no rows, so
// it counts as empty rather than as an error.
class Reader {
 public:
  explicit Reader(const fs::path& dir) : dir_(dir) {}
  // Calls f(statement) for every row of `query` on table file `name`.
  template <class F>
  void each(const char* name, const char* query, F&& f) {
    const fs::path path = dir_ / (std::string(name) + ".db");
    if (!fs::exists(path)) return;
    db::Connection conn = db::open_connection(path.string());
    db::Statement st(conn, query);
    while (st.executeStep()) f(st);
  }

 private:
  fs::path dir_;
};

}  // namespace

// Reads every table into maps first and checks them afterwards. Each table is reported only
// through the texts pushed to `out`, which stays empty when all invariants hold.
std::vector<std::string> broken_invariants(const fs::path& dir) {
  std::vector<std::string> out;
  Reader r(dir);
  std::map<Key, Version> versions;
  // Versions keep only the last value read, so duplicates are counted here: any count above 1 for
  // a key means that key was named twice in that table.
  std::map<Key, int64_t> count_op, count_size, count_hash;
  r.each("file_change", "select f_id, v, change from change", [&](db::Statement& st) {
    // operator[] creates the entry, and the later tables create entries too. A key seen only in,
    // say, the hash table therefore ends up with rows == 0.
    Version& v = versions[{db::col_i64(st, 0), db::col_i64(st, 1)}];
    ++v.rows;
    v.change = db::col_i64(st, 2);
  });
  r.each("file_op", "select f_id, v, op from file_op", [&](db::Statement& st) {
    const Key k{db::col_i64(st, 0), db::col_i64(st, 1)};
    ++count_op[k];
    versions[k].op = db::col_text(st, 2);
  });
  r.each("file_size", "select f_id, v, size from size", [&](db::Statement& st) {
    const Key k{db::col_i64(st, 0), db::col_i64(st, 1)};
    ++count_size[k];
    versions[k].size = db::col_opt_i64(st, 2);
    versions[k].has_size_row = true;
  });
  r.each("hash", "select f_id, v, hash from hash", [&](db::Statement& st) {
    const Key k{db::col_i64(st, 0), db::col_i64(st, 1)};
    ++count_hash[k];
    versions[k].hash = db::col_opt_text(st, 2);
    versions[k].has_hash_row = true;
  });
  std::map<int64_t, std::string> paths;
  r.each("file", "select id, path from file", [&](db::Statement& st) { paths[db::col_i64(st, 0)] = db::col_text(st, 1); });
  std::map<int64_t, int64_t> status;
  r.each("change_status", "select change, status from cs",
         [&](db::Statement& st) { status[db::col_i64(st, 0)] = db::col_i64(st, 1); });

  // Labels a key as "path#version", for example file 7 at "//p/a.c" with version 3 gives
  // "//p/a.c#3". When the file table has no row for the id, it falls back to the bare id ("7#3").
  const auto name = [&](const Key& k) {
    const auto p = paths.find(k.first);
    return fmt::format("{}#{}", p == paths.end() ? std::to_string(k.first) : p->second, k.second);
  };
  std::map<int64_t, std::vector<int64_t>> per_file;
  std::set<int64_t> changes_with_versions;
  // std::map visits keys in (file, version) order, so each per_file list is built in ascending
  // order, which the gap check below relies on.
  for (const auto& [k, v] : versions) {
    if (v.rows > 1 || count_op[k] > 1 || count_size[k] > 1 || count_hash[k] > 1) {
      out.push_back("version named twice: " + name(k));
    }
    if (v.rows == 0) {
      // An erased file keeps only its hash rows.
      if (v.op || v.has_size_row) out.push_back("version without its change row: " + name(k));
      continue;
    }
    if (!v.op || !v.has_size_row || !v.has_hash_row) out.push_back("version missing from a version table: " + name(k));
    per_file[k.first].push_back(k.second);
    // rows > 0 here, and only the change-table callback raises rows, always setting change along
    // with it.
    changes_with_versions.insert(*v.change);
    const auto s = status.find(*v.change);
    // Only status 1 counts as submitted; a change with no status row fails as well.
    if (s == status.end() || s->second != 1) out.push_back(fmt::format("version {} names change {} that is not submitted", name(k), *v.change));
    const bool is_delete = v.op == "delete";
    if (is_delete && (v.size || v.hash)) out.push_back("delete version with a size or hash: " + name(k));
    if (!is_delete && (!v.size || !v.hash)) out.push_back("version without size or hash: " + name(k));
    if (!is_delete && v.hash) {
      try {
        // get_hash_path can throw JoxError for a hash it rejects, which is reported below instead
        // of ending the check.
        const fs::path content = joxlib::get_hash_path(*v.hash, dir / "data");
        std::error_code ec;
        // The error_code overload turns a missing content file into a report rather than an
        // exception.
        const auto bytes = fs::file_size(content, ec);
        if (ec) {
          out.push_back("content missing from the store: " + name(k));
        } else if (v.size && static_cast<int64_t>(bytes) != *v.size) {
          out.push_back("stored content of another size: " + name(k));
        }
      } catch (const joxlib::JoxError& e) {
        out.push_back("bad hash of " + name(k) + ": " + e.detail);
      }
    }
  }
  for (const auto& [file, list] : per_file) {
    std::optional<std::string> previous;
    for (size_t i = 0; i < list.size(); ++i) {
      const Key k{file, list[i]};
      // Versions must run 1..n. For {1,2,4}, i = 2 expects 3 but finds 4, so "#4" is reported and
      // the rest of that file is skipped.
      if (list[i] != static_cast<int64_t>(i + 1)) {
        out.push_back("versions with a gap: " + name(k));
        break;
      }
      const std::string op = versions[k].op.value_or("");
      // "add" may come first or after a delete. Any other op, including a missing one read as "",
      // needs a preceding add or edit. So add, edit, delete, add passes, while a leading delete
      // fails.
      const bool ok = op == "add" ? (!previous || previous == "delete")
                                  : (previous == "add" || previous == "edit");
      if (!ok) out.push_back("operation " + op + " out of order: " + name(k));
      previous = op;
    }
    const auto p = paths.find(file);
    if (p == paths.end()) {
      out.push_back(fmt::format("versions of an unknown file {}", file));
    } else if (!fs::exists(dir / "root" / p->second.substr(2) / "v")) {
      out.push_back("file without its arc-tree marker: " + p->second);
    }
  }
  // This is the converse of the check at 107: every submitted change must own at least one version
  // with a change row.
  for (const auto& [change, st] : status) {
    if (st == 1 && !changes_with_versions.count(change)) out.push_back(fmt::format("submitted change {} without versions", change));
  }

  r.each("pending_writing", "select pending from pending_writing",
         [&](db::Statement& st) { out.push_back(fmt::format("change {} still being written", db::col_i64(st, 0))); });
  if (fs::exists(dir / "data")) {
    for (const auto& entry : fs::recursive_directory_iterator(dir / "data")) {
      if (entry.path().extension() == ".saving") out.push_back("unfinished content " + entry.path().string());
    }
  }

  std::map<int64_t, std::pair<int64_t, int64_t>> edits;  // id -> (file, pending)
  r.each("edit", "select id, f_id, pending from edit", [&](db::Statement& st) {
    edits[db::col_i64(st, 0)] = {db::col_i64(st, 1), db::col_i64(st, 2)};
  });
  std::map<int64_t, int64_t> ops;
  r.each("edit_op", "select e_id from edit_op", [&](db::Statement& st) { ++ops[db::col_i64(st, 0)]; });
  for (const auto& [id, row] : edits) {
    // operator[] yields 0 for an opened file with no operation row, so that case is reported as "0
    // operation rows".
    if (ops[id] != 1) out.push_back(fmt::format("opened file {} with {} operation rows", id, ops[id]));
    const auto s = status.find(row.second);
    // An opened file's change must have status 0, or it counts as not pending.
    if (s == status.end() || s->second != 0) out.push_back(fmt::format("opened file {} in change {} that is not pending", id, row.second));
  }
  for (const auto& [id, n] : ops) {
    if (!edits.count(id)) out.push_back(fmt::format("operation row of no opened file {}", id));
  }
  r.each("lock", "select e_id, f_id from lock", [&](db::Statement& st) {
    const auto e = edits.find(db::col_i64(st, 0));
    // A lock must name an existing opened file, and that opened file must be for the same file id.
    if (e == edits.end() || e->second.first != db::col_i64(st, 1)) {
      out.push_back(fmt::format("lock row ({}, {}) of no such opened file", db::col_i64(st, 0), db::col_i64(st, 1)));
    }
  });
  r.each("local", "select f_id, v from local where v is not null", [&](db::Statement& st) {
    const Key k{db::col_i64(st, 0), db::col_i64(st, 1)};
    const auto v = versions.find(k);
    // A version known only from other tables (rows == 0) does not count as existing here.
    if (v == versions.end() || v->second.rows == 0) out.push_back("have-list row of a missing version: " + name(k));
  });
  return out;
}

// Polls every 50 ms, up to 200 times (about 10 s), then checks once more so the result reflects
// the final state.
bool await_unfinished_contents_gone(const fs::path& server_dir) {
  const auto none_left = [&] {
    std::error_code ec;
    // If the data directory is missing or iteration fails, the loop ends and counts as nothing
    // left.
    for (fs::recursive_directory_iterator it(server_dir / "data", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".saving") return false;
    }
    return true;
  };
  for (int i = 0; i < 200 && !none_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return none_left();
}

}  // namespace e2e
