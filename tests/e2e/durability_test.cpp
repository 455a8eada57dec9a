// What reaches the table files themselves on a live server: after a quiet
// moment the database files alone hold every change and the WAL files are
// small again; and record numbers go on above what the tables have had, even
// when the commit log was removed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/header/change.hpp"

namespace fs = std::filesystem;
using joxlib::CmdFlags;
using joxlib::MsgFlags;

namespace {

int64_t count_rows(const fs::path& file, const std::string& table) {
  joxlib::db::Connection conn(file.string());
  joxlib::db::Statement st(conn, "select count(*) from " + table);
  joxlib::db::first_row(st);
  return joxlib::db::col_i64(st, 0);
}

// Bytes in every WAL file of the directory.
uintmax_t wal_bytes(const fs::path& dir) {
  uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().string().ends_with("-wal")) total += entry.file_size();
  }
  return total;
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    joxlib::db::WorkspaceDB workspaces((server.dir() / "workspace.db").string());
    joxlib::WorkspaceItem item;
    item.name = "ws";
    item.root = "/w/";
    item.mapping = "//... --> ...\n";
    item.user = "boss";
    item.host = e2e::kTestHost;
    item.time = joxlib::get_utc_time();
    workspaces.add_item(item);
    uid = e2e::open_session(server.dir(), "boss");
  }

  // A new pending change (a write over four table files); gives its reply.
  joxlib::JoxMsg change_new() {
    joxlib::ChangeHeader h;
    h.workspace = "ws";
    h.max_number = -1;
    return e2e::Client{server, "boss", uid}.one(CmdFlags::ChangeNew, h);
  }

  // Waits (ten seconds at most) until the commit log holds no record.
  bool log_emptied() {
    for (int i = 0; i < 100; ++i) {
      if (count_rows(server.dir() / "commit_log.db", "commit_record") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  e2e::ServerDir server;
  std::string uid;
};

TEST_F(Durability, AfterAQuietMomentTheDatabaseFilesAloneHoldEveryChange) {
  constexpr int kChanges = 200;
  server.start();
  for (int i = 1; i <= kChanges; ++i) {
    const joxlib::JoxMsg reply = change_new();
    ASSERT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // A copy of the database files without their WAL files: what a checkpoint
  // really copied and synced.
  const fs::path copy = server.dir() / "db-only";
  fs::create_directory(copy);
  for (const char* name : {"change_status.db", "change_desc.db", "change_host.db", "change_time.db"}) {
    fs::copy_file(server.dir() / name, copy / name);
  }
  EXPECT_EQ(count_rows(copy / "change_status.db", "cs"), kChanges);
  EXPECT_EQ(count_rows(copy / "change_desc.db", "cd"), kChanges);
  EXPECT_EQ(count_rows(copy / "change_host.db", "ch"), kChanges);
  EXPECT_EQ(count_rows(copy / "change_time.db", "ct"), kChanges);
  fs::remove_all(copy);

  EXPECT_LE(wal_bytes(server.dir()), uintmax_t{8} << 20);
  EXPECT_EQ(count_rows(server.dir() / "commit_log.db", "commit_record"), 0);
}

// The log may be removed once it is empty, or be older than the tables (a
// backup restored without it): the numbers of later records must still be
// above what every table file has applied, or the tables skip them in silence.
TEST_F(Durability, ARemovedCommitLogSkipsNoLaterWrite) {
  server.start();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(change_new().detail, std::to_string(i));
  ASSERT_TRUE(log_emptied());
  server.stop();
  for (const char* name : {"commit_log.db", "commit_log.db-wal", "commit_log.db-shm"}) fs::remove(server.dir() / name);

  server.start();
  const joxlib::JoxMsg reply = change_new();
  ASSERT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
  EXPECT_EQ(reply.detail, "4");
  EXPECT_TRUE(server.log_has("commit log is behind table"));
  server.stop();

  joxlib::db::Connection conn((server.dir() / "change_status.db").string());
  joxlib::db::Statement st(conn, "select count(*) from cs where change=4");
  joxlib::db::first_row(st);
  EXPECT_EQ(joxlib::db::col_i64(st, 0), 1);
  EXPECT_EQ(count_rows(server.dir() / "change_desc.db", "cd"), 4);
}

}  // namespace
