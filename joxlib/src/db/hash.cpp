// Version history: the file hash of each version (hash.db, table `hash`).
#include "joxlib/db/hash.hpp"

#include "joxlib/logger.hpp"

namespace joxlib::db {

// Rows of (f_id, v, hash). The earlier index is dropped, and (f_id, v) is indexed for the lookup
// below.
HashDB::HashDB(std::string path)
    : TableFile(std::move(path), {
                                     "create table if not exists hash (f_id integer, v integer, hash text)",
                                     // the index of an earlier layout
                                     "drop index if exists index_hash",
                                     "create index if not exists index_fv_hash on hash (f_id, v)",
                                 }) {}

// Keeps both levels of optional: the outer one comes from lookup_opt_pairs, and the inner one from
// read_opt_text_0 for a null hash column. Misses are logged at error level.
std::vector<std::optional<std::optional<std::string>>> HashDB::get_hash_list_by_f_v_opt_list(
    const std::vector<std::optional<int64_t>>& f_ids, const std::vector<std::optional<int64_t>>& vs) {
  return lookup_opt_pairs(conn_, "select hash from hash where f_id=(?1) and v=(?2)", f_ids, vs, read_opt_text_0,
                          [](int64_t f_id, int64_t v, const std::string& err) {
                            joxlib::log::error("db accord error -- no hash for f_id={} and v={}, err:{}", f_id, v, err);
                          });
}

}  // namespace joxlib::db
