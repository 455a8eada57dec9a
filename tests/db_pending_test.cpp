// The pending-change helpers and the multi-file transaction they write with.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

#include "db_test_support.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"

using namespace joxlib;
using namespace joxlib::db;
using namespace joxlib::func::change;

namespace {

// Each test opens a whole repository in a fresh temporary directory.
class Pending : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  // open hands every table's key to this callback; the keys carry a two-character prefix (as
  // "s_edit" below), which is cut so each table lives in "<name>.db" in the directory.
  RepoDB repo = RepoDB::open([this](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });

  // Counts rows of one table through the given connection.
  int64_t count(const char* table, Connection& c) {
    Statement st(c, std::string("select count(*) from ") + table);
    first_row(st);
    return col_i64(st, 0);
  }
  // Rows of the four change tables, in field order.
  std::vector<int64_t> rows() {
    // Counts of the description, host, status and time tables, in that order; a created change
    // adds one row to each.
    return {count("cd", repo.change_desc->lock()->conn()),
            count("ch", repo.change_host->lock()->conn()),
            count("cs", repo.change_status->lock()->conn()),
            count("ct", repo.change_time->lock()->conn())};
  }
  // Returns the id of the host record for this triple, adding it when absent.
  int64_t host(const char* user, const char* h, const char* ws) { return repo.host->lock()->add_if_not_exist(user, h, ws); }
};

// Numbers start at 1 and rise by one per call; an empty description is stored as the default text,
// while a single space is kept as given.
TEST_F(Pending, CreateWritesFourRows) {
  int64_t h = host("u", "pc", "ws");
  int64_t first = create_pending("", h, repo);
  int64_t second = create_pending(" ", h, repo);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(repo.change_desc->lock()->query_desc(first), "Default description.");
  EXPECT_EQ(repo.change_desc->lock()->query_desc(second), " ");
  EXPECT_EQ(repo.change_host->lock()->query_by_change(second), h);
  EXPECT_TRUE(repo.change_status->lock()->pending_exists(second));
  auto time = repo.change_time->lock()->query_time({second}).at(0);
  ASSERT_TRUE(time);
  EXPECT_GT(*time, 1600000000000);
}

// The pre-inserted status row makes the status insert of change 1 fail; the description, host and
// time tables stay empty, so the four inserts succeed or fail together.
TEST_F(Pending, AFailingStatementLeavesEveryFileUnchanged) {
  // A status row left with the number the counter hands out next: its
  // insert fails, and no other row of the change is written.
  repo.change_status->lock()->conn().exec("insert into cs values (1, 1)");
  try {
    create_pending("d", 1, repo);
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "UNIQUE constraint failed: cs.change");
  }
  // The only row left is the one inserted by hand.
  EXPECT_EQ(rows(), (std::vector<int64_t>{0, 0, 1, 0}));
  // The number is lost; the next call gets the following one.
  EXPECT_EQ(create_pending("d", 1, repo), 2);
  EXPECT_EQ(rows(), (std::vector<int64_t>{1, 1, 2, 1}));
}

// Each vector is written by one thread only and read after both joins; 40 distinct numbers whose
// smallest is 1 and largest 40 are exactly 1 to 40, so no number is handed out twice or skipped.
TEST_F(Pending, TwoThreadsGetDistinctNumbers) {
  int64_t h = host("u", "pc", "ws");
  std::vector<int64_t> a, b;
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) a.push_back(create_pending("a", h, repo));
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) b.push_back(create_pending("b", h, repo));
  });
  t1.join();
  t2.join();
  std::set<int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 40);
  EXPECT_EQ(rows(), (std::vector<int64_t>{40, 40, 40, 40}));
}

// Setup: one change per differing field of the caller's triple, one moved to status 1, one made
// under host id 999 with no host record, and one whose host row is deleted; creation itself does
// not check that the host exists.
TEST_F(Pending, CheckPendingNamesTheFirstDifference) {
  int64_t me = host("ann", "pc1", "ws1");
  int64_t other_user = host("bob", "pc1", "ws1");
  int64_t other_host = host("ann", "pc2", "ws1");
  int64_t other_ws = host("ann", "pc1", "ws2");
  int64_t mine = create_pending("d", me, repo);
  int64_t p_user = create_pending("d", other_user, repo);
  int64_t p_host = create_pending("d", other_host, repo);
  int64_t p_ws = create_pending("d", other_ws, repo);
  int64_t submitted = create_pending("d", me, repo);
  repo.change_status->lock()->conn().exec(fmt::format("update cs set status=1 where change={}", submitted));
  int64_t orphan = create_pending("d", 999, repo);
  int64_t hostless = create_pending("d", me, repo);
  repo.change_host->lock()->conn().exec(fmt::format("delete from ch where change={}", hostless));

  // The caller's own pending change passes.
  EXPECT_NO_THROW(check_pending(mine, me, repo));
  struct Case {
    int64_t pending;
    int64_t caller;
    std::string want;
  };
  // The cases show the comparison order user, host, workspace and the wording for each other
  // failure; an unknown caller surfaces the raw no-rows error.
  const Case cases[] = {
      {p_user, me, fmt::format("pending {} not in user ann pending", p_user)},
      {p_host, me, fmt::format("pending {} not in host pc1", p_host)},
      {p_ws, me, fmt::format("pending {} not in workspace ws1", p_ws)},
      {submitted, me, fmt::format("pending {} doesn't exist", submitted)},
      {12345, me, "pending 12345 doesn't exist"},
      {orphan, me, fmt::format("missing host item for pending {}", orphan)},
      {hostless, me, fmt::format("missing host for pending {}", hostless)},
      {mine, 777, "Query returned no rows"},  // the caller's own record is missing
  };
  for (const Case& k : cases) {
    try {
      check_pending(k.pending, k.caller, repo);
      ADD_FAILURE() << k.want;
    } catch (const JoxError& e) {
      EXPECT_EQ(e.detail, k.want);
    }
  }
}

// p4 is moved off pending, p5 gets an opened file and p6 a shelved file, while p3 stays deletable.
TEST_F(Pending, DeletePending) {
  int64_t h = host("u", "pc", "ws");
  int64_t p3 = create_pending("three", h, repo);
  int64_t p4 = create_pending("four", h, repo);
  int64_t p5 = create_pending("five", h, repo);
  int64_t p6 = create_pending("six", h, repo);
  repo.change_status->lock()->conn().exec(fmt::format("update cs set status=1 where change={}", p4));
  repo.edit->lock()->conn().exec(fmt::format("insert into edit values (null, 10, {})", p5));
  repo.shelve->lock()->add_or_update_items({ShelveItem{0, p6, 10, "h"}});

  struct Case {
    std::vector<int64_t> pendings;
    std::string want;
  };
  // Each failing call names only the offending ids in brackets, and every one leaves all four
  // tables at four rows, so even p3, valid on its own, is not deleted when listed with a refused
  // change.
  const Case cases[] = {
      {{p3, p4}, fmt::format("pending [{}] doesn't exist", p4)},
      {{p3, 70, 71}, "pending [70, 71] doesn't exist"},
      {{p5, p3}, fmt::format("pending [{}] contain files, can not be deleted", p5)},
      // Shelved files are tested under the same hold as the deletion.
      {{p3, p6}, fmt::format("[{}] contains shelved files, you should delete shelved files first", p6)},
  };
  for (const Case& k : cases) {
    try {
      delete_pending(k.pendings, repo);
      ADD_FAILURE() << k.want;
    } catch (const JoxError& e) {
      EXPECT_EQ(e.detail, k.want);
    }
    EXPECT_EQ(rows(), (std::vector<int64_t>{4, 4, 4, 4})) << "nothing deleted";
  }
  // An empty list is accepted and deletes nothing.
  EXPECT_NO_THROW(delete_pending({}, repo));
  // Deleting p3 removes one row from each of the four tables.
  EXPECT_NO_THROW(delete_pending({p3}, repo));
  EXPECT_EQ(rows(), (std::vector<int64_t>{3, 3, 3, 3}));
  EXPECT_FALSE(repo.change_status->lock()->pending_exists(p3));
}

// The test a write into a pending change repeats under its hold: the change
// must still be pending and the caller's.
TEST_F(Pending, HeldCheckWantsAPendingChangeOfTheCaller) {
  int64_t me = host("ann", "pc1", "ws1");
  int64_t other = host("bob", "pc1", "ws1");
  int64_t mine = create_pending("d", me, repo);
  int64_t theirs = create_pending("d", other, repo);
  int64_t submitted = create_pending("d", me, repo);
  repo.change_status->lock()->conn().exec(fmt::format("update cs set status=1 where change={}", submitted));
  int64_t hostless = create_pending("d", me, repo);
  repo.change_host->lock()->conn().exec(fmt::format("delete from ch where change={}", hostless));

  dbtest::LogCapture log;
  // Takes the host and status tables together and binds their held handles to ch and cs.
  auto held = lock_in_order(*repo.change_host, *repo.change_status);
  auto& [ch, cs] = held.tables;
  // Unlike check_pending, the held form reports every refusal (another caller's change, a
  // submitted one, one without a host row, an unknown number) with the same "doesn't exist"
  // detail.
  EXPECT_TRUE(is_own_pending(ch, cs, mine, me));
  EXPECT_NO_THROW(check_pending_held(ch, cs, mine, me));
  for (const int64_t refused : {theirs, submitted, hostless, int64_t{12345}}) {
    EXPECT_FALSE(is_own_pending(ch, cs, refused, me)) << refused;
    try {
      check_pending_held(ch, cs, refused, me);
      ADD_FAILURE() << refused;
    } catch (const JoxError& e) {
      EXPECT_EQ(e.detail, fmt::format("pending {} doesn't exist", refused));
    }
  }
}

// The opened file row has a NULL in its second column, so the files of p cannot be read and the
// deletion is refused rather than treated as "no files".
TEST_F(Pending, DeleteRefusesAPendingChangeWhoseOpenedFilesCannotBeRead) {
  int64_t h = host("u", "pc", "ws");
  int64_t p = create_pending("d", h, repo);
  repo.edit->lock()->conn().exec(fmt::format("insert into edit values (null, null, {})", p));
  dbtest::LogCapture log;
  try {
    delete_pending({p}, repo);
    FAIL();
  } catch (const JoxError& e) {
    // p is still pending afterwards.
    EXPECT_EQ(e.detail, fmt::format("pending [{}] opened files unreadable, can not be deleted", p));
  }
  EXPECT_TRUE(repo.change_status->lock()->pending_exists(p));
}

// --- the multi-file transaction -------------------------------------------------

TEST_F(Pending, TransactionsOnOtherTablesRunBesideEachOther) {
  // Every MultiFileRead shares the scratch main file; transactions over different
  // tables must not get in each other's way.
  std::atomic<int> failures{0};
  // This thread holds only the erasing and pending-writing tables and writes both in one
  // transaction, while the main thread creates pending changes over the change tables; the test
  // needs no failure on either side.
  std::thread other([&] {
    for (int i = 0; i < 30; ++i) {
      try {
        auto held = lock_in_order(*repo.erasing, *repo.pending_writing);
        auto& [erasing, pending_writing] = held.tables;
        MultiFileRead tx(repo.tx_main_path);
        // Each table is attached under its own name, which the statements use as schema name;
        // attaching comes before begin.
        erasing.attach(tx.conn());
        pending_writing.attach(tx.conn());
        tx.begin();
        Statement a(tx.conn(), "insert into erasing.erasing_file values (?1)");
        a.bind(1, "//p" + std::to_string(i));
        a.exec();
        Statement b(tx.conn(), "insert into pending_writing.pending_writing values (?1)");
        b.bind(1, i);
        b.exec();
        tx.commit();
      } catch (const JoxError&) {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 30; ++i) create_pending("d", 1, repo);
  other.join();
  // All thirty cross-file transactions committed, and all thirty pending changes were fully
  // written.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(repo.pending_writing->lock()->get_submitlist().size(), 30u);
  EXPECT_EQ(rows(), (std::vector<int64_t>{30, 30, 30, 30}));
}

// The three change tables stay held for the whole test, so nothing else writes them meanwhile.
TEST_F(Pending, MultiFileReadRollsBackWhenDroppedAndWhenAStatementFails) {
  auto held = lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status);
  auto& [cd, ch, cs] = held.tables;
  {
    // This transaction is dropped without commit, so its two inserts must not remain.
    MultiFileRead tx(repo.tx_main_path);
    cd.attach(tx.conn());
    ch.attach(tx.conn());
    tx.begin();
    tx.conn().exec("insert into change_desc.cd values (1, 'x')");
    tx.conn().exec("insert into change_host.ch values (1, 2)");
  }
  {
    // The same two inserts, then a third that fails; dropping the transaction after the failure
    // must undo the first two as well.
    MultiFileRead tx(repo.tx_main_path);
    cd.attach(tx.conn());
    ch.attach(tx.conn());
    cs.attach(tx.conn());
    tx.begin();
    tx.conn().exec("insert into change_desc.cd values (1, 'x')");
    tx.conn().exec("insert into change_host.ch values (1, 2)");
    Statement bad(tx.conn(), "insert into change_status.cs values (?1, ?2)");
    bad.bind(1, std::string("not a number"));
    bad.bind(2, 0);
    EXPECT_THROW(bad.exec(), JoxError);  // datatype mismatch on the key
  }
  // Counting through each table's own connection shows that neither attached file kept a row.
  Statement st(cd.conn(), "select count(*) from cd");
  first_row(st);
  EXPECT_EQ(col_i64(st, 0), 0);
  Statement st2(ch.conn(), "select count(*) from ch");
  first_row(st2);
  EXPECT_EQ(col_i64(st2, 0), 0);
}

// The opener is asked for keys one at a time; the path for "s_edit" lies in a directory that does
// not exist, so opening it fails with SQLite's message plus the path.
TEST(RepoOpen, FirstTableThatCannotOpenStopsTheRest) {
  dbtest::TempDir dir;
  std::vector<std::string> asked;
  try {
    RepoDB::open([&](std::string_view key) {
      asked.emplace_back(key);
      if (key == "s_edit") return dir.file("missing/edit.db");
      return dir.file(std::string(key.substr(2)) + ".db");
    });
    FAIL();
  } catch (const JoxError& e) {
    EXPECT_EQ(e.detail, "unable to open database file: " + dir.file("missing/edit.db"));
  }
  // No key is asked for after the failing one.
  EXPECT_EQ(asked.back(), "s_edit");
  // The file table, which comes after edit in field order, was never created, while the change
  // time table, before it, was.
  EXPECT_FALSE(std::filesystem::exists(dir.file("file.db")));
  // Tables are therefore opened in field order and opening stops at the first failure.
  EXPECT_TRUE(std::filesystem::exists(dir.file("change_time.db")));
}

// order() numbers the 25 tables 1 to 25 in the order they are listed here.
TEST(RepoOpen, FieldNumbersAreTheLockOrder) {
  dbtest::TempDir dir;
  RepoDB repo = RepoDB::open([&](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
  std::vector<int> orders{repo.change_desc->order(), repo.change_host->order(),   repo.change_status->order(),
                          repo.change_time->order(), repo.counter->order(),       repo.edit->order(),
                          repo.edit_op->order(),     repo.erasing->order(),       repo.file->order(),
                          repo.file_change->order(), repo.file_op->order(),       repo.file_size->order(),
                          repo.group->order(),       repo.hash->order(),          repo.hash_writing->order(),
                          repo.host->order(),        repo.local->order(),         repo.lock->order(),
                          repo.login->order(),       repo.login_error->order(),   repo.pending_writing->order(),
                          repo.privilege->order(),   repo.shelve->order(),        repo.user->order(),
                          repo.workspace->order()};
  for (int i = 0; i < 25; ++i) EXPECT_EQ(orders[i], i + 1);
  // Every file-backed table has its file beside the others.
  for (const char* name : {"change_desc", "erasing", "file_change", "file_size", "hash", "local", "pending_writing",
                           "shelve"}) {
    // Each of these names has its database file in the same directory.
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::string(name) + ".db"))) << name;
  }
}

}  // namespace
