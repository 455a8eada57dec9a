// The table handle: connections, strict reads, rarray, transactions, the
// table mutexes and their order, and the multi-file transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "db_test_support.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/handle.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

// Fixture giving each test its own temporary directory for database files.
class DbHandle : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
};

// Opening creates a missing file; when the file cannot be opened, the error detail is SQLite's
// message followed by the path.
TEST_F(DbHandle, OpenCreatesFileAndAppendsPathWhenItCannotOpen) {
  std::string path = dir.file("a.db");
  { Connection c = open_connection(path); c.exec("create table t (x)"); }
  EXPECT_TRUE(std::filesystem::exists(path));

  std::string bad = dir.file("missing/dir/b.db");
  try {
    open_connection(bad);
    FAIL() << "opened a file in a missing directory";
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "unable to open database file: " + bad);
  }
}

// A connection waits on another connection's write lock instead of failing at once, and has no
// SQLite mutex of its own.
TEST_F(DbHandle, ConnectionHasBusyTimeoutAndNoSharedMutex) {
  Connection a = open_connection(dir.file("busy.db"));
  a.exec("create table t (x)");
  a.exec("BEGIN IMMEDIATE");
  a.exec("insert into t values (1)");
  Connection b = open_connection(dir.file("busy.db"));
  auto start = std::chrono::steady_clock::now();
  // The releaser commits about 300 ms later; until then, b's insert has to wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.exec("COMMIT");
  });
  // The writer waits for the other's lock instead of failing at once.
  EXPECT_NO_THROW(b.exec("insert into t values (2)"));
  releaser.join();
  // 250 ms leaves some slack below the 300 ms sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // SQLite gives no connection mutex when the connection was opened without one.
  EXPECT_EQ(sqlite3_db_mutex(a.getHandle()), nullptr);
}

// Strict reads convert nothing: col_i64 accepts only integers and col_text only text, and any
// other type throws, naming the type and the index.
TEST_F(DbHandle, StrictColumnReads) {
  Connection c = open_connection(":memory:");
  Statement st(c, "select 5, 'text', null, 1.5, x'00'");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(col_i64(st, 0), 5);
  EXPECT_EQ(col_text(st, 1), "text");
  EXPECT_EQ(col_opt_i64(st, 2), std::nullopt);
  EXPECT_EQ(col_opt_text(st, 2), std::nullopt);
  struct Case {
    int index;
    bool text;
    const char* type;
  };
  for (Case k : {Case{2, false, "Null"}, Case{1, false, "Text"}, Case{3, false, "Real"}, Case{0, true, "Integer"},
                 Case{2, true, "Null"}, Case{4, true, "Blob"}}) {
    try {
      if (k.text) col_text(st, k.index); else col_i64(st, k.index);
      ADD_FAILURE() << "read column " << k.index;
    } catch (const JoxError& e) {
      EXPECT_EQ(e.detail.rfind(std::string("Invalid column type ") + k.type + " at index: " + std::to_string(k.index), 0),
                0u) << e.detail;
    }
  }
  // The optional readers map only NULL to nullopt; a value of the wrong type still throws.
  EXPECT_THROW(col_opt_i64(st, 1), JoxError);  // text where an optional integer is read
}

// first_row throws on an empty result, and insert_one returns the new row's id and throws if the
// statement changed no row.
TEST_F(DbHandle, FirstRowAndInsertOne) {
  Connection c = open_connection(":memory:");
  c.exec("create table t (id integer primary key autoincrement, x)");
  Statement sel(c, "select x from t");
  try {
    first_row(sel);
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "Query returned no rows");
  }
  Statement ins(c, "insert into t values (?1, ?2)");
  ins.bind(1);
  ins.bind(2, int64_t{7});
  EXPECT_EQ(insert_one(c, ins), 1);
  // The id is bound to NULL again, so the table assigns 2.
  ins.bind(1);
  EXPECT_EQ(insert_one(c, ins), 2);
  Statement none(c, "update t set x=1 where id=99");
  EXPECT_THROW(insert_one(c, none), JoxError);
}

// rarray turns a bound integer list into a table: as a filter it keeps only the rows it lists, and
// read directly it keeps the bound order and duplicates.
TEST_F(DbHandle, RarrayYieldsTheBoundIntegers) {
  Connection c = open_connection(":memory:");
  c.exec("create table t (x integer)");
  c.exec("insert into t values (1), (2), (3), (4)");
  Statement st(c, "select x from t where x in rarray(?1) order by x");
  bind_rarray(st, 1, {4, 2, 9});
  std::vector<int64_t> got;
  while (st.executeStep()) got.push_back(col_i64(st, 0));
  EXPECT_EQ(got, (std::vector<int64_t>{2, 4}));

  Statement direct(c, "select value from rarray(?1)");
  bind_rarray(direct, 1, {3, -1, 3});
  got.clear();
  while (direct.executeStep()) got.push_back(col_i64(direct, 0));
  EXPECT_EQ(got, (std::vector<int64_t>{3, -1, 3}));

  Statement empty(c, "select value from rarray(?1)");
  bind_rarray(empty, 1, {});
  EXPECT_FALSE(empty.executeStep());
  // A value that is not a bound list gives no rows.
  Statement text(c, "select value from rarray('1,2')");
  EXPECT_FALSE(text.executeStep());
}

// A Tx that goes out of scope without commit rolls back, so only the committed 2 remains.
TEST_F(DbHandle, TxRollsBackUnlessCommitted) {
  Connection c = open_connection(dir.file("tx.db"));
  c.exec("create table t (x)");
  {
    Tx tx(c);
    c.exec("insert into t values (1)");
  }
  {
    Tx tx(c);
    c.exec("insert into t values (2)");
    tx.commit();
  }
  Statement st(c, "select group_concat(x) from t");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(col_text(st, 0), "2");
}

// A failed COMMIT carries the extended code it failed with, which the
// ROLLBACK that follows would overwrite on the connection.
TEST_F(DbHandle, AFailedCommitCarriesItsExtendedCode) {
  // A deferred foreign key is checked only at COMMIT, so the commit itself fails.
  Connection c = open_connection(dir.file("fk.db"));
  c.exec("pragma foreign_keys=on");
  c.exec("create table p (id integer primary key)");
  c.exec("create table k (p integer references p(id) deferrable initially deferred)");
  int code = 0;
  {
    Tx tx(c);
    c.exec("insert into k values (7)");
    try {
      tx.commit();
    } catch (const CommitFailed& e) {
      code = e.extended_code;
    }
  }
  EXPECT_EQ(code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // After the rollback, the connection's own error code no longer shows the foreign-key failure;
  // only the exception kept it.
  EXPECT_NE(sqlite3_extended_errcode(c.getHandle()), SQLITE_CONSTRAINT_FOREIGNKEY);
}

// TableFile runs its creation scripts in its constructor; a script that fails throws, carrying
// SQLite's message.
TEST_F(DbHandle, ScriptFailureIsAnError) {
  struct Broken : TableFile {
    explicit Broken(std::string p) : TableFile(std::move(p), {"create table if not exists t (x)", "create nonsense"}) {}
  };
  try {
    Broken b(dir.file("broken.db"));
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_NE(e.detail.find("syntax error"), std::string::npos) << e.detail;
  }
}

// --- table mutexes ------------------------------------------------------------

struct Box {
  // Value the threads and the lock tests read and change under the lock.
  int value = 0;
};

// Only an exception other than JoxError poisons a lock; a poisoned lock refuses every later
// taking.
TEST(DbLocks, PoisonedOnlyByAbnormalFailure) {
  Guarded<Box> a(1);
  Guarded<Box> b(2);
  EXPECT_THROW(a.with([](Box&) -> int { throw JoxError("ordinary error"); }), JoxError);
  EXPECT_FALSE(a.poisoned());
  EXPECT_THROW(a.with([](Box&) -> int { throw std::out_of_range("bug"); }), std::out_of_range);
  EXPECT_TRUE(a.poisoned());
  try {
    a.lock();
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "poisoned lock: another task failed inside");
  }
  // Other tables stay usable, and a poisoned table can be taken by nothing.
  EXPECT_EQ(b.with([](Box& x) { return ++x.value; }), 1);
  // lock_in_order fails on the poisoned a, and b, already taken, is released again.
  EXPECT_THROW(lock_in_order(b, a), JoxError);
  EXPECT_EQ(b.lock()->value, 1);  // b was released again
}

// The number given at construction sets the order: lock_in_order takes the lower number first,
// whatever the argument order.
TEST(DbLocks, LockInOrderSortsByFieldAndRefusesReverseTaking) {
  Guarded<Box> first(3);
  Guarded<Box> second(7);
  {
    auto held = lock_in_order(second, first);  // named out of order, taken in order
    auto& [s, f] = held.tables;
    s.value = 2;
    f.value = 1;
  }
  EXPECT_EQ(first.lock()->value, 1);
  {
    auto g = second.lock();
    // While the higher-numbered table is held, taking a lower-numbered one breaks the order and
    // throws.
    EXPECT_THROW(first.lock(), std::logic_error);
  }
  {
    auto g = first.lock();
    EXPECT_NO_THROW(second.lock());
  }
  // Naming the same table twice throws instead of locking it a second time.
  EXPECT_THROW(lock_in_order(first, first), std::logic_error);
}

// Four threads each add 1 a thousand times with a separate read and write; without mutual
// exclusion some increments would be lost, so only exclusion gives exactly 4000.
TEST(DbLocks, MutexExcludesOtherThreads) {
  Guarded<Box> box(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto g = box.lock();
        int v = g->value;
        g->value = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(box.lock()->value, 4000);
}

}  // namespace
