// The commit log: one sync per multi-file write, nothing written when a
// statement fails, records left by a crash completed once, checkpoints that
// empty the log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "db_test_support.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"

using namespace joxlib;
using namespace joxlib::db;

namespace {

// A VFS in front of the default one that counts the syncs of every file it
// opens, so a test can tell how many times a write reached the disk.
struct SyncSpy {
  static inline std::atomic<int> syncs{0};
  static inline sqlite3_vfs* base = nullptr;
  // The unix VFS gives database files one set of methods and journals and
  // WAL files another: each set gets a counting copy.
  static constexpr int kKinds = 4;
  static inline const sqlite3_io_methods* real[kKinds] = {};
  static inline sqlite3_io_methods counting[kKinds] = {};

  template <int K>
  static int sync(sqlite3_file* file, int flags) {
    ++syncs;
    return real[K]->xSync(file, flags);
  }
  template <int K>
  static void wrap(sqlite3_file* file) {
    if (real[K] == nullptr) {
      real[K] = file->pMethods;
      counting[K] = *real[K];
      counting[K].xSync = sync<K>;
    }
    if (file->pMethods == real[K]) {
      file->pMethods = &counting[K];
      return;
    }
    if constexpr (K + 1 < kKinds) wrap<K + 1>(file);
  }
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    const int rc = base->xOpen(base, name, file, flags, out);
    if (rc == SQLITE_OK && file->pMethods != nullptr) wrap<0>(file);
    return rc;
  }
  sqlite3_vfs vfs{};
  SyncSpy() {
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "joxs_sync_spy";
    vfs.xOpen = open;
    sqlite3_vfs_register(&vfs, 1);
  }
  ~SyncSpy() {
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(base, 1);
  }
};

class CommitLog : public ::testing::Test {
 protected:
  dbtest::TempDir dir;

  RepoDB open() {
    return RepoDB::open([this](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
  }
  static int64_t count(Guarded<ChangeStatusDB>& table) {
    auto held = table.lock();
    Statement st(held->conn(), "select count(*) from cs");
    first_row(st);
    return col_i64(st, 0);
  }
  static int64_t count_cd(Guarded<ChangeDescDB>& table) {
    auto held = table.lock();
    Statement st(held->conn(), "select count(*) from cd");
    first_row(st);
    return col_i64(st, 0);
  }
  void TearDown() override { ::unsetenv("JOXS_FAULT"); }
};

TEST_F(CommitLog, AMultiFileWriteSyncsOnceAndItsTablesNotAtAll) {
  SyncSpy spy;
  RepoDB repo = open();
  func::change::create_pending("d", 1, repo);  // the first write creates the WAL files
  SyncSpy::syncs = 0;
  func::change::create_pending("d", 1, repo);
  EXPECT_EQ(SyncSpy::syncs.load(), 1);
  EXPECT_EQ(count(*repo.change_status), 2);

  // The checkpoint syncs what the records wrote, then forgets them.
  EXPECT_EQ(repo.commit_log->size(), 2);
  repo.commit_log->checkpoint();
  EXPECT_EQ(repo.commit_log->size(), 0);
  EXPECT_EQ(repo.commit_log->waiting_count(), 0u);
}

TEST_F(CommitLog, EveryTableFileRunsInWalModeWithFullSyncs) {
  for (int start = 0; start < 2; ++start) {
    RepoDB repo = open();
    for (const std::string& path : repo.table_paths()) {
      Connection conn = open_connection(path);
      Statement mode(conn, "pragma journal_mode");
      first_row(mode);
      EXPECT_EQ(col_text(mode, 0), "wal") << path;
    }
    auto held = repo.edit->lock();
    Statement sync(held->conn(), "pragma synchronous");
    first_row(sync);
    EXPECT_EQ(col_i64(sync, 0), 2);  // FULL: a direct write of a table is durable
  }
}

TEST_F(CommitLog, AFailingStatementWritesNothingAnywhere) {
  RepoDB repo = open();
  // A status row with the number the counter hands out next: the status
  // insert fails, and the description, written first by nobody, stays away.
  repo.change_status->lock()->conn().exec("insert into cs values (1, 1)");
  EXPECT_THROW(func::change::create_pending("d", 1, repo), JoxError);
  EXPECT_EQ(count_cd(*repo.change_desc), 0);
  EXPECT_EQ(repo.commit_log->size(), 0);
}

TEST_F(CommitLog, ARecordLeftByACrashIsCompletedOnceAtTheNextStart) {
#ifndef JOXS_FAULT_POINTS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#else
  {
    RepoDB repo = open();
    // The process stops right after the commit point: the record is on
    // disk, no table has it.
    ::setenv("JOXS_FAULT", "after-commit-point:1:fail", 1);
    try {
      func::change::create_pending("d", 1, repo);
      FAIL() << "the fault did not fire";
    } catch (const JoxError& e) {
      EXPECT_EQ(e.detail, "fault point after-commit-point");
    }
    ::unsetenv("JOXS_FAULT");
    EXPECT_EQ(count(*repo.change_status), 0);
    EXPECT_EQ(repo.commit_log->size(), 1);
  }
  RepoDB repo = open();
  const auto left = repo.commit_log->leftovers();
  ASSERT_EQ(left.size(), 1u);
  // Applied twice, it still writes its rows once.
  const auto find = [&](const std::string& alias) { return repo.table_unlocked(alias); };
  CommitLogDB::apply(left[0].second, left[0].first, find);
  CommitLogDB::apply(left[0].second, left[0].first, find);
  EXPECT_EQ(count(*repo.change_status), 1);
  EXPECT_EQ(repo.complete_commit_records(), 1);
  EXPECT_EQ(count(*repo.change_status), 1);
  EXPECT_EQ(count_cd(*repo.change_desc), 1);
  EXPECT_EQ(repo.commit_log->size(), 0);
  // The counter counts the number the record held.
  EXPECT_EQ(seed_counter(repo), 2);
#endif
}

TEST_F(CommitLog, ValuesOfEveryKindSurviveTheLog) {
  RepoDB repo = open();
  const std::string odd("a\0b'\"\n", 6);
  {
    auto held = lock_in_order(*repo.change_desc, *repo.change_time);
    auto& [cd, ct] = held.tables;
    CommitRecord record;
    record.add(cd, "insert into cd values (?1, ?2)", {int64_t{-7}, odd});
    record.add(ct, "insert into ct values (?1, ?2)", {int64_t{9}, std::monostate{}});
    // Read back below, before any checkpoint deletes it.
    repo.commit_log->write(record);
  }
  const auto left = repo.commit_log->leftovers();
  ASSERT_EQ(left.size(), 1u);
  const auto& steps = left[0].second.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].alias, "change_desc");
  EXPECT_EQ(std::get<int64_t>(steps[0].values[0]), -7);
  EXPECT_EQ(std::get<std::string>(steps[0].values[1]), odd);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(steps[1].values[1]));
  EXPECT_EQ(repo.change_desc->lock()->query_desc(-7), odd);
}

}  // namespace
