// Opened files, their operations and locks.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "joxlib/db/edit.hpp"
#include "joxlib/db/edit_op.hpp"
#include "joxlib/db/lock.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

using OptI = std::optional<int64_t>;
using OptS = std::optional<std::string>;

// Fixture with the edit, edit_op and lock tables in fresh files, so each test starts with no rows.
class EditTables : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  EditDB edit{dir.file("edit.db")};
  EditOpDB op{dir.file("edit_op.db")};
  LockDB lock{dir.file("lock.db")};

  // Opens a file for a pending change: writes an edit row whose id the table assigns, then the
  // operation row keyed by that new id, and returns the id.
  int64_t open_file(int64_t f_id, int64_t pending, const std::string& operation) {
    Statement st(edit.conn(), "insert into edit values (?1, ?2, ?3)");
    // Binding no value leaves the id NULL, so the table assigns the next id and insert_one returns
    // it.
    st.bind(1);
    st.bind(2, f_id);
    st.bind(3, pending);
    int64_t id = insert_one(edit.conn(), st);
    Statement o(op.conn(), "insert into edit_op values (?1, ?2)");
    o.bind(1, id);
    o.bind(2, operation);
    o.exec();
    return id;
  }
  // Counts the lock rows held on one file, whichever edit holds them.
  int64_t lock_rows(int64_t f_id) {
    Statement st(lock.conn(), "select count(*) from lock where f_id=?1");
    st.bind(1, f_id);
    first_row(st);
    return col_i64(st, 0);
  }
};

// Sorted index names, so the comparisons do not depend on creation order.
std::vector<std::string> indexes(Connection& c) {
  Statement st(c, "select name from sqlite_master where type='index' order by name");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(col_text(st, 0));
  return names;
}

// Opening a file again drops indexes of the older layout and keeps only the current ones.
TEST_F(EditTables, OlderLayoutIndexesAreDropped) {
  edit.conn().exec("create index index_edit on edit (f_id, pending)");
  lock.conn().exec("create index index_lock on lock (e_id, f_id)");
  EditDB e2(dir.file("edit.db"));
  LockDB l2(dir.file("lock.db"));
  EXPECT_EQ(indexes(e2.conn()), (std::vector<std::string>{"index_f_edit", "index_p_edit"}));
  EXPECT_EQ(indexes(l2.conn()), (std::vector<std::string>{"index_e_lock", "index_f_lock"}));
  EXPECT_EQ(indexes(op.conn()), (std::vector<std::string>{"index_op"}));
}

// Opened files a and b belong to pending 1 and c to pending 2, and files 10 and 11 are used; the
// lookups below go by these numbers.
TEST_F(EditTables, EditLookups) {
  int64_t a = open_file(10, 1, "add");
  int64_t b = open_file(11, 1, "edit");
  int64_t c = open_file(10, 2, "delete");
  // Ids come back in order of opening; an unknown pending gives an empty list, not an error.
  EXPECT_EQ(edit.query_id_list_by_pending(1), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(edit.query_id_list_by_pending(9), std::vector<int64_t>{});
  EXPECT_EQ(edit.query_file_id_list_by_id_list({c, 99}), (std::vector<OptI>{10, std::nullopt}));
  EXPECT_EQ(edit.query_item_by_edit_id_list({b}), (std::vector<std::optional<EditItem>>{EditItem{b, 11, 1}}));
  // A pending change with no opened files gives a present, empty list rather than nullopt.
  EXPECT_EQ(edit.query_item_by_pending_list({2, 9}),
            (std::vector<std::optional<std::vector<EditItem>>>{std::vector<EditItem>{{c, 10, 2}},
                                                                std::vector<EditItem>{}}));
  // File 10 was opened under pendings 1 and 2; file 12 was never opened, so its list is empty.
  EXPECT_EQ(edit.query_pendinglist_by_file_id_list({10, 12}),
            (std::vector<std::optional<std::vector<int64_t>>>{std::vector<int64_t>{1, 2}, std::vector<int64_t>{}}));
  EXPECT_EQ(edit.query_pendinglist_by_file_id_opt_list({std::nullopt, 11}),
            (std::vector<std::optional<std::vector<int64_t>>>{std::nullopt, std::vector<int64_t>{1}}));
  EXPECT_EQ(edit.query_item_by_file_id_opt_list({11}),
            (std::vector<std::optional<std::vector<EditItem>>>{std::vector<EditItem>{{b, 11, 1}}}));
  // A pending change without opened files: a present, empty list.
  EXPECT_EQ(edit.query_file_id_list_by_pendinglist({1, 7}),
            (std::vector<std::optional<std::vector<int64_t>>>{std::vector<int64_t>{10, 11}, std::vector<int64_t>{}}));

  // Misses in the single-value list reads give nullopt and one error line each; nullopt inputs are
  // skipped without a line.
  dbtest::LogCapture log;
  EXPECT_EQ(edit.query_pending_by_id_opt_list({std::nullopt, a, 99}), (std::vector<OptI>{std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(edit.query_item_by_edit_id_list({98}), (std::vector<std::optional<EditItem>>{std::nullopt}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error db accord error -- no pending for id:99, err:Query returned no rows",
                             "error db accord error -- no item for id:98, err:Query returned no rows",
                         }));
  // debug prints the three fields by name.
  EXPECT_EQ((EditItem{1, 2, 3}).debug(), "EditItem { id: 1, file_id: 2, pending: 3 }");
}

// A NULL f_id under pending 4 makes the whole entry for that pending nullopt, not a shorter list.
TEST_F(EditTables, UnreadableRowsMakeTheEntryAbsentAndLog) {
  edit.conn().exec("insert into edit values (50, null, 4)");
  dbtest::LogCapture log;
  EXPECT_EQ(edit.query_file_id_list_by_pendinglist({4}), (std::vector<std::optional<std::vector<int64_t>>>{std::nullopt}));
  EXPECT_EQ(edit.query_item_by_pending_list({4}), (std::vector<std::optional<std::vector<EditItem>>>{std::nullopt}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The check is a prefix match (rfind at position 0), so the line may carry more text after this.
  EXPECT_EQ(lines[0].rfind("error db accord error -- no f_id for pending:4, err:Invalid column type Null at index: 0", 0), 0u)
      << lines[0];
  // The item read fails at column 1, its f_id column, and is logged as a plain db error, not an
  // accord error.
  EXPECT_EQ(lines[1].rfind("error db error, err:Invalid column type Null at index: 1", 0), 0u) << lines[1];
}

// The count is taken per id in the list: 99 changes nothing, and a repeated id counts twice even
// though it names one row.
TEST_F(EditTables, UpdatePendingCountsRowsChanged) {
  int64_t a = open_file(10, 1, "add");
  EXPECT_EQ(edit.update_pending_by_id_list({a, 99}, 5), 1u);
  EXPECT_EQ(edit.update_pending_by_id_list({}, 5), 0u);
  EXPECT_EQ(edit.update_pending_by_id_list({a, a}, 6), 2u);
  EXPECT_EQ(edit.query_pending_by_id_opt_list({a}), std::vector<OptI>{6});
}

// Operation lookups by edit id follow the same optional rules as the edit table.
TEST_F(EditTables, OperationLookups) {
  int64_t a = open_file(10, 1, "add");
  int64_t b = open_file(11, 1, "delete");
  dbtest::LogCapture log;
  EXPECT_EQ(op.query_by_id_list({a, 99}), (std::vector<OptS>{"add", std::nullopt}));
  EXPECT_EQ(op.query_by_id_opt_list({std::nullopt, b}), (std::vector<OptS>{std::nullopt, "delete"}));
  // Outer nullopt stays nullopt, an empty inner list gives an empty result, and a present list is
  // mapped entry by entry.
  EXPECT_EQ(op.query_op_by_id_list_vec({std::nullopt, std::vector<int64_t>{}, std::vector<int64_t>{b}}),
            (std::vector<std::optional<std::vector<OptS>>>{std::nullopt, std::vector<OptS>{}, std::vector<OptS>{"delete"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error db accord error -- no op for e_id:99, err:Query returned no rows"});
}

// add pairs edit ids with file ids by position: three edit ids and two files give 2 rows, and edit
// 3 gets none.
TEST_F(EditTables, LockWriters) {
  EXPECT_EQ(lock.add({1, 2, 3}, {100, 200}), 2u);
  EXPECT_EQ(lock.query({100, 200, 300}), (std::vector<OptI>{1, 2, std::nullopt}));
  EXPECT_EQ(lock.query_by_file_id_opt_list({std::nullopt, 200}), (std::vector<OptI>{std::nullopt, 2}));
  // A file locked already, by any edit id, is skipped.
  EXPECT_EQ(lock.add_if_not_exist({{5, 300}, {6, 100}, {7, 400}}), 2u);
  EXPECT_EQ(lock.add_if_not_exist({{1, 100}}), 0u);
  // The same file twice in one call gets one lock row.
  EXPECT_EQ(lock.add_if_not_exist({{8, 500}, {9, 500}}), 1u);
  EXPECT_EQ(lock_rows(500), 1);
  EXPECT_EQ(lock.query({500}), std::vector<OptI>{8});

  // Edit 20 holds two locks, to be deleted together below.
  lock.conn().exec("insert into lock values (20, 600), (20, 601)");
  // True only for edit 1 with its single lock row; edit 20 reports false although both its rows
  // are deleted, and the absent 99 reports false.
  EXPECT_EQ(lock.delete_by_edit_id_list({1, 20, 99}), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(lock_rows(600) + lock_rows(601) + lock_rows(100), 0);
}

// Each lock writer runs as one transaction: a refused row undoes the rows written before it in the
// same call.
TEST_F(EditTables, LockWritersAreAllOrNothing) {
  lock.conn().exec(
      "create trigger no_bad before insert on lock when new.f_id = 666 begin select raise(abort, 'refused'); end");
  EXPECT_THROW(lock.add({1, 2}, {100, 666}), JoxError);
  EXPECT_THROW(lock.add_if_not_exist({{1, 100}, {2, 666}}), JoxError);
  EXPECT_EQ(lock_rows(100), 0);
}

}  // namespace
