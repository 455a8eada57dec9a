// Version history: the operation of each version (file_op.db, table `file_op`).
#include "joxlib/db/file_op.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// Shared by both op lookups below; ?1 is f_id and ?2 is v.
constexpr const char* kOpByFidV = "select op from file_op where f_id=(?1) and v=(?2)";
}  // namespace

// Rows of (f_id, v, op). The earlier index is dropped, and the (f_id, v) index serves the lookups.
FileOpDB::FileOpDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists file_op (f_id integer, v integer, op text)",
                                     // the index of an earlier layout
                                     "drop index if exists index_op",
                                     "create index if not exists index_fv_op on file_op (f_id, v)",
                                 }) {}

// Returns one op per (f_id, v) pair. A missing row and a null op both end up as an empty entry
// after flatten.
std::vector<std::optional<std::string>> FileOpDB::get_op_list_by_fid_v(const std::vector<int64_t>& f_ids,
                                                                       const std::vector<int64_t>& vs) {
  return flatten(lookup_pairs(conn_, kOpByFidV, f_ids, vs, read_opt_text_0,
                              [](int64_t f_id, int64_t v, const std::string& err) {
                                joxlib::log::error("db accord error -- no op for f_id={} and v={}, err:{}", f_id, v, err);
                              }));
}

std::vector<std::vector<std::optional<std::string>>> FileOpDB::get_op_list_by_fid_v_list_vec(
    const std::vector<std::vector<int64_t>>& f_id_lists, const std::vector<std::vector<int64_t>>& v_lists) {
  using Key = std::pair<std::vector<int64_t>, std::vector<int64_t>>;
  // Outer lists are paired by position, and then each pair of inner lists is paired by position
  // too. Every lookup reuses the one statement.
  return each_key(conn_, kOpByFidV, zip(f_id_lists, v_lists), [](Statement& st, const Key& lists) {
    std::vector<std::optional<std::string>> inner;
    for (const auto& [f_id, v] : zip(lists.first, lists.second)) {
      auto op = one_row(
          st,
          [&](Statement& s) {
            s.bind(1, f_id);
            s.bind(2, v);
          },
          read_opt_text_0, [&](const std::string& err) {
            joxlib::log::error("db accord error -- no op for file_id:{}, v:{}, err:{}", f_id, v, err);
          });
      // Joins the two levels of optional by hand, as flatten does above, so a missing row and a
      // null op both give an empty entry.
      inner.push_back(op ? std::move(*op) : std::nullopt);
    }
    return inner;
  });
}

}  // namespace joxlib::db
