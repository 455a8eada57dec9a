// The content store against a real server: a submit whose content does not
// have the size its file hash carries records nothing and leaves nothing in
// the store, and temporary files that an interrupted upload left behind are
// removed when the server starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content_support.hpp"
#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "e2e/seed.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace {

namespace fs = std::filesystem;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;

constexpr const char* kUser = "boss";
constexpr const char* kPassword = "secret1";

using contenttest::hash_of;
using contenttest::read_file;

// A server whose account "boss" has the pending change `pending` in the
// workspace "ws", holding one file opened for add.
class Content : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "//proj/f.txt";

  Content() {
    server_.create_admin(kUser, kPassword);
    e2e::Seed seed(server_.dir());
    seed.workspace("ws", "/client/ws/", "//proj/ --> proj/", kUser);
    pending_ = seed.pending(seed.host(kUser, e2e::kTestHost, "ws"));
    file_ = seed.file(kPath);
    seed.open(file_, pending_, "add");
  }

  fs::path data() const { return server_.dir() / "data"; }

  // Submits the pending change as the client, naming the file's content by
  // `hash` and sending `content`; gives every message of the server.
  std::vector<JoxMsg> submit(const std::string& hash, const std::string& content) {
    joxlib::SubmitHeader header;
    header.user = kUser;
    header.host = e2e::kTestHost;
    header.uid = uid_;
    header.workspace = "ws";
    header.pending = pending_;
    joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Submit, joxlib::to_json(header));
    std::vector<JoxMsg> seen;
    seen.push_back(conn.recv_mf());  // Info: the locked files
    if (seen.back().mf != MsgFlags::Info) return seen;
    const auto offer = joxlib::from_json<std::vector<joxlib::IdPath>>(conn.recv_mf().detail);
    conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>(offer.size(), hash)));
    seen.push_back(conn.recv_mf());  // Ok
    seen.push_back(conn.recv_mf());  // the skip flags
    for (const auto& file : offer) {
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{file.id, hash, 1}));
      const fs::path outgoing = server_.dir() / "client-outgoing";
      std::ofstream(outgoing, std::ios::binary | std::ios::trunc) << content;
      conn.send_file(outgoing);
      conn.send_bytes(std::string(1, '\0'));
    }
    for (const JoxMsg& msg : e2e::read_all(conn)) seen.push_back(msg);
    return seen;
  }

  // The size of the file's newest version, if it has one.
  std::optional<int64_t> newest_size() {
    e2e::Seed tables(server_.dir());
    const auto item = tables.repo.file_size->lock()->get_last_item_by_fid_opt_list({file_}).front();
    return item ? item->size : std::nullopt;
  }

  bool still_pending() {
    e2e::Seed tables(server_.dir());
    return tables.repo.change_status->lock()->pending_exists(pending_);
  }

  e2e::ServerDir server_;
  std::string uid_;
  int64_t pending_ = 0;
  int64_t file_ = 0;
};

TEST_F(Content, ContentOfAnotherSizeThanItsHashRecordsNothing) {
  server_.start();
  uid_ = server_.login(kUser, kPassword);
  const std::string claimed = "twelve bytes";
  const std::string hash = hash_of(claimed);
  const fs::path final_path = joxlib::get_hash_path(hash, data());
  const std::string sent_cases[] = {claimed + " and more", "twelve"};
  for (const std::string& sent : sent_cases) {
    SCOPED_TRACE(sent);
    const auto msgs = submit(hash, sent);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().mf, MsgFlags::Error);
    EXPECT_EQ(msgs.back().detail, "size of received content differs from its file hash: " + hash);
    EXPECT_FALSE(newest_size().has_value());
    EXPECT_TRUE(still_pending());
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_FALSE(fs::exists(fs::path(final_path).replace_extension("saving")));
  }
  // Nothing of the refused uploads stays registered: the right content goes in.
  const auto msgs = submit(hash, claimed);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  EXPECT_EQ(newest_size(), static_cast<int64_t>(claimed.size()));
  EXPECT_EQ(read_file(final_path), claimed);
}

TEST_F(Content, StartUpRemovesTemporaryFilesLeftByAnInterruptedUpload) {
  const std::string kept = "a stored content";
  const fs::path stored = joxlib::get_hash_path(hash_of(kept), data());
  const fs::path leftover = fs::path(joxlib::get_hash_path(hash_of("cut short"), data())).replace_extension("saving");
  for (const fs::path& p : {stored, leftover}) fs::create_directories(p.parent_path());
  std::ofstream(stored, std::ios::binary) << kept;
  std::ofstream(leftover, std::ios::binary) << "cut";
  server_.start();
  EXPECT_TRUE(server_.log_has("removed unfinished content " + leftover.string()));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(read_file(stored), kept);
}

}  // namespace
