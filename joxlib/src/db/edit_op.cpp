// The operation of each opened file (edit_op.db, table `edit_op`).
#include "joxlib/db/edit_op.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

namespace {
// e_id is indexed but not unique, and all three lookups share this text.
constexpr const char* kOpById = "select op from edit_op where e_id=(?1)";
void log_no_op(int64_t id, const std::string& err) {
  joxlib::log::error("db accord error -- no op for e_id:{}, err:{}", id, err);
}
}  // namespace

EditOpDB::EditOpDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists edit_op (e_id integer, op text)",
                                     "create index if not exists index_op on edit_op (e_id);",
                                 }) {}

// One optional op per id, and failures are logged by log_no_op.
std::vector<std::optional<std::string>> EditOpDB::query_by_id_list(const std::vector<int64_t>& ids) {
  return lookup_keys(conn_, kOpById, ids, read_text_0, log_no_op);
}

// A nullopt id skips the lookup.
std::vector<std::optional<std::string>> EditOpDB::query_by_id_opt_list(const std::vector<std::optional<int64_t>>& ids) {
  return lookup_opt_keys(conn_, kOpById, ids, read_text_0, log_no_op);
}

// An outer nullopt stays nullopt. Each inner id is looked up with one_row on the same statement,
// so the inner list matches its input in length and order.
std::vector<std::optional<std::vector<std::optional<std::string>>>> EditOpDB::query_op_by_id_list_vec(
    const std::vector<std::optional<std::vector<int64_t>>>& lists) {
  using Inner = std::vector<std::optional<std::string>>;
  return each_key(conn_, kOpById, lists,
                  [](Statement& st, const std::optional<std::vector<int64_t>>& list) -> std::optional<Inner> {
                    if (!list) return std::nullopt;
                    Inner inner;
                    inner.reserve(list->size());
                    for (int64_t id : *list) {
                      inner.push_back(
                          one_row(st, bind1(id), read_text_0, [&](const std::string& err) { log_no_op(id, err); }));
                    }
                    return inner;
                  });
}

}  // namespace joxlib::db
