// The change counter, the four change tables and the counter's seeding.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "joxlib/db/repo.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

// Fixture with the four change tables, each in its own file in a fresh temporary directory, so
// every test starts from empty tables.
class ChangeTables : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  ChangeStatusDB cs{dir.file("change_status.db")};
  ChangeDescDB cd{dir.file("change_desc.db")};
  ChangeHostDB ch{dir.file("change_host.db")};
  ChangeTimeDB ct{dir.file("change_time.db")};

  // Writes one row for a change into each of the four tables; the description goes through a bound
  // parameter, so its text needs no quoting inside the SQL, while the integers are formatted
  // straight in.
  void put(int64_t change, int64_t status, const std::string& desc, int64_t host, int64_t time) {
    cs.conn().exec(fmt::format("insert into cs values ({}, {})", change, status));
    Statement st(cd.conn(), "insert into cd values (?1, ?2)");
    st.bind(1, change);
    st.bind(2, desc);
    st.exec();
    ch.conn().exec(fmt::format("insert into ch values ({}, {})", change, host));
    ct.conn().exec(fmt::format("insert into ct values ({}, {})", change, time));
  }
};

// Lists the connection's index names from sqlite_master, sorted by name so the comparisons below
// do not depend on creation order.
std::vector<std::string> indexes(Connection& c) {
  Statement st(c, "select name from sqlite_master where type='index' order by name");
  std::vector<std::string> names;
  while (st.executeStep()) names.push_back(col_text(st, 0));
  return names;
}

// Opening each table creates its own indexes: cs and ch get one each and cd gets none; an older
// index on ct is replaced when the file is opened again.
TEST_F(ChangeTables, CreationScriptsAndLegacyIndex) {
  EXPECT_EQ(indexes(cs.conn()), std::vector<std::string>{"index_cs"});
  EXPECT_EQ(indexes(cd.conn()), std::vector<std::string>{});
  EXPECT_EQ(indexes(ch.conn()), std::vector<std::string>{"index_ch"});
  // Creates an index of the older layout by hand, so the reopen below must drop it and leave only
  // index_time_ct.
  ct.conn().exec("create index index_ct on ct (change, time)");
  ChangeTimeDB reopened(dir.file("change_time.db"));
  EXPECT_EQ(indexes(reopened.conn()), std::vector<std::string>{"index_time_ct"});
}

// current reads the next number without taking it, get hands it out and advances, and set makes
// the next get return the given value: 1, then 1 and 2 handed out, so current is 3.
TEST(Counter, TakesReadsAndSets) {
  CounterDB c;
  EXPECT_EQ(c.current(), 1);
  EXPECT_EQ(c.get(), 1);
  EXPECT_EQ(c.get(), 2);
  EXPECT_EQ(c.current(), 3);
  c.set(42);
  EXPECT_EQ(c.get(), 42);
}

// Status 0 marks a pending change and status 1 a submitted one: 9 is pending and 5 is not, so each
// of them answers only one of the two existence checks.
TEST_F(ChangeTables, StatusQueries) {
  // An empty table has no last change, which is not the same as change 0.
  EXPECT_EQ(cs.get_last_change(), std::nullopt);
  put(5, 1, "submitted", 1, 100);
  put(9, 0, "pending", 1, 200);
  EXPECT_EQ(cs.get_last_change(), 9);  // pending changes count too
  EXPECT_EQ(cs.get_pendinglist(), std::vector<int64_t>{9});
  EXPECT_TRUE(cs.pending_exists(9));
  EXPECT_FALSE(cs.pending_exists(5));
  EXPECT_TRUE(cs.change_exists(5));
  EXPECT_FALSE(cs.change_exists(9));
  // One flag per input number, in input order; 77 is in neither table, so it is false for both
  // checks, and an empty input gives an empty result.
  EXPECT_EQ(cs.pendinglist_exists({9, 5, 77}), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(cs.changelist_exists({9, 5, 77}), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(cs.pendinglist_exists({}), std::vector<bool>{});
  // Captures the log lines written from here to the end of the test.
  dbtest::LogCapture log;
  // Results follow input order; the missing 77 becomes nullopt and writes one error line, while
  // the rest of the list is still read.
  EXPECT_EQ(cs.query_status_by_change_list({5, 77, 9}), (std::vector<std::optional<int64_t>>{1, std::nullopt, 0}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error db accord error -- no status for change:77, err:Query returned no rows"});
}

// Single reads throw on a missing change, list reads give nullopt and log it, and updates report
// how many rows they changed.
TEST_F(ChangeTables, DescriptionQueriesAndUpdates) {
  put(3, 0, "three", 1, 1);
  put(4, 0, "four", 1, 1);
  EXPECT_EQ(cd.query_desc(3), "three");
  try {
    cd.query_desc(99);
    FAIL();
  } catch (const JoxError& e) {
    // The error keeps the database's own message as its detail.
    EXPECT_EQ(e.detail, "Query returned no rows");
  }
  {
    dbtest::LogCapture log;
    EXPECT_EQ(cd.query_desc_list({4, 99}), (std::vector<std::optional<std::string>>{"four", std::nullopt}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error db accord error -- no desc for change:99, err:Query returned no rows"});
  }
  // A nullopt input entry gives a nullopt result without being looked up.
  EXPECT_EQ(cd.query_desc_list_by_change_opt({std::nullopt, 3}),
            (std::vector<std::optional<std::string>>{std::nullopt, "three"}));
  EXPECT_EQ(cd.exists({3, 99}), (std::vector<bool>{true, false}));
  EXPECT_EQ(cd.update(3, "new three"), 1);
  EXPECT_EQ(cd.update(99, "x"), 0);
  EXPECT_EQ(cd.query_desc(3), "new three");
  // Three pairs are given but change 99 has no row, so 2 rows change, and the later pairs still
  // apply after the miss.
  EXPECT_EQ(cd.update_list({{3, "a"}, {99, "b"}, {4, "c"}}), 2);
  EXPECT_EQ(cd.query_desc_list({3, 4}), (std::vector<std::optional<std::string>>{"a", "c"}));
}

// update_list runs its updates as one transaction: when the second one is refused, the first one
// is undone too.
TEST_F(ChangeTables, UpdateListIsAllOrNothing) {
  put(3, 0, "three", 1, 1);
  // A trigger makes the second update fail.
  cd.conn().exec(
      "create trigger no_bad before update on cd when new.desc = 'bad' begin select raise(abort, 'refused'); end");
  try {
    cd.update_list({{3, "changed"}, {3, "bad"}});
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "refused");
  }
  // The first update in the list is rolled back along with the refused one.
  EXPECT_EQ(cd.query_desc(3), "three");
}

// Host and time lookups follow the same rules as the other tables: a single read throws, a list
// read gives nullopt and logs, and a nullopt input stays nullopt.
TEST_F(ChangeTables, HostAndTimeQueries) {
  put(3, 0, "d", 11, 1000);
  put(4, 0, "d", 12, 2000);
  EXPECT_EQ(ch.query_by_change(3), 11);
  EXPECT_THROW(ch.query_by_change(99), JoxError);
  dbtest::LogCapture log;
  EXPECT_EQ(ch.query_by_changelist({4, 99}), (std::vector<std::optional<int64_t>>{12, std::nullopt}));
  EXPECT_EQ(ch.query_by_pending_opt_list({std::nullopt, 3}), (std::vector<std::optional<int64_t>>{std::nullopt, 11}));
  // In the nested form, an absent outer entry stays absent and a present list is mapped entry by
  // entry.
  auto nested = ch.query_by_pendinglist_opt_vec({std::nullopt, std::vector<int64_t>{3, 4}});
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_FALSE(nested[0]);
  EXPECT_EQ(nested[1], (std::vector<std::optional<int64_t>>{11, 12}));
  EXPECT_EQ(ct.query_time({4, 99}), (std::vector<std::optional<int64_t>>{2000, std::nullopt}));
  EXPECT_EQ(ct.query_time_by_change_opt_list({3, std::nullopt}),
            (std::vector<std::optional<int64_t>>{1000, std::nullopt}));
  // Only the two misses for 99 are logged; nullopt inputs write no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "error db accord error -- no host_id for change:99, err:Query returned no rows",
                             "error db accord error -- no time for change:99, err:Query returned no rows",
                         }));
}

// A NULL stored in a value column is a failed read, never 0.
TEST_F(ChangeTables, NullValueIsAFailedReadNotZero) {
  cs.conn().exec("insert into cs values (7, null)");
  ch.conn().exec("insert into ch values (7, null)");
  EXPECT_EQ(cs.query_status_by_change_list({7}), std::vector<std::optional<int64_t>>{std::nullopt});
  EXPECT_THROW(ch.query_by_change(7), JoxError);
  // Reading NULL as 0 would turn change 7 into a pending change.
  EXPECT_FALSE(cs.pending_exists(7));
}

// --- seeding through RepoDB ----------------------------------------------------

RepoDB open_repo(const dbtest::TempDir& dir) {
  // Each table file is named after its key without the key's first two characters, inside the test
  // directory.
  return RepoDB::open([&](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
}

// seed_counter sets the counter to one above the highest change in the status table, pending ones
// included, or to 1 when the table is empty.
TEST(Seeding, OneForAnEmptyTableElseHighestPlusOne) {
  struct Case {
    std::vector<std::pair<int64_t, int64_t>> rows;  // change, status
    int64_t want;
  };
  // Examples: {41} gives 42; {5, 9 pending} gives 10; {3, 41, 7} gives 42, the highest and not the
  // last inserted.
  for (const Case& k : {Case{{}, 1}, Case{{{41, 1}}, 42}, Case{{{5, 1}, {9, 0}}, 10}, Case{{{3, 0}, {41, 1}, {7, 1}}, 42}}) {
    dbtest::TempDir dir;
    RepoDB repo = open_repo(dir);
    for (auto [change, status] : k.rows) {
      // Rows are written straight into the status table, so seeding has nothing but these rows to
      // go on.
      repo.change_status->lock()->conn().exec(fmt::format("insert into cs values ({}, {})", change, status));
    }
    EXPECT_EQ(seed_counter(repo), k.want);
    // Seeding also stores the value, so current reports it without taking it.
    EXPECT_EQ(repo.counter->lock()->current(), k.want);
  }
}

}  // namespace
