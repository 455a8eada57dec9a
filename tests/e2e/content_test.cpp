// The content store against a real server: a submit whose content does not
// have the size its file hash carries records nothing and leaves nothing in
// the store, and temporary files that an interrupted upload left behind are
// removed when the server starts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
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

  explicit Content(const std::string& config = "") : server_(config) {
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
    return submit_with(hash, [&](joxlib::JoxStreamExt& conn) {
      const fs::path outgoing = server_.dir() / "client-outgoing";
      std::ofstream(outgoing, std::ios::binary | std::ios::trunc) << content;
      conn.send_file(outgoing);
      conn.send_bytes(std::string(1, '\0'));
    });
  }

  // The same, with `send` sending the content and what follows it.
  std::vector<JoxMsg> submit_with(const std::string& hash, const std::function<void(joxlib::JoxStreamExt&)>& send) {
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
      send(conn);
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
  // A longer content is what a client sends when the file grew while it read
  // it: refused at its first byte past the size; a shorter one at its end.
  const struct {
    std::string sent;
    std::string refusal;
  } cases[] = {
      {claimed + " and more", "file is changing during submit."},
      {"twelve", "size of received content differs from its file hash: " + hash},
  };
  for (const auto& [sent, refusal] : cases) {
    SCOPED_TRACE(sent);
    const auto msgs = submit(hash, sent);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().mf, MsgFlags::Error);
    EXPECT_EQ(msgs.back().detail, refusal);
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

namespace {

// A data frame of `len` bytes of `fill` with mark 1, as a content travels.
std::string content_frame(size_t len, char fill) {
  std::string frame(10, '\0');
  frame[0] = 1;
  frame[8] = static_cast<char>(len >> 8);
  frame[9] = static_cast<char>(len);
  frame.append(len, fill);
  return frame;
}

// The largest temporary content in the store under `root`, in bytes.
uintmax_t largest_temporary(const fs::path& root) {
  uintmax_t most = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->path().extension() == ".saving") most = std::max(most, it->file_size(size_ec));
  }
  return most;
}

}  // namespace

// A hash that names 1 byte followed by a 256 MiB stream: the content stops
// being stored at its first byte past the size, no temporary content in the
// store ever passes 1 MiB, the client is told the file changed while it was
// sent, and nothing is recorded or kept.
TEST_F(Content, ContentPastItsSizeIsCutOffAtOnce) {
  server_.start();
  uid_ = server_.login(kUser, kPassword);
  const std::string hash = hash_of("x");
  std::atomic<bool> streaming{true};
  std::atomic<uintmax_t> largest{0};
  std::thread watcher([&] {
    for (int i = 0; i < 6000 && streaming; ++i) {
      largest = std::max<uintmax_t>(largest, largest_temporary(data()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint64_t sent = 0;
  const auto msgs = submit_with(hash, [&](joxlib::JoxStreamExt& conn) {
    const std::string frame = content_frame(8192, 'y');
    for (int i = 0; i < (256 << 20) / 8192; ++i) {
      if (::send(conn.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
      sent += 8192;
    }
    ::shutdown(conn.fd(), SHUT_WR);
  });
  streaming = false;
  watcher.join();
  EXPECT_LE(largest.load(), uintmax_t{1} << 20);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().mf, MsgFlags::Error);
  EXPECT_EQ(msgs.back().detail, "file is changing during submit.");
  EXPECT_FALSE(newest_size().has_value());
  EXPECT_TRUE(still_pending());
  EXPECT_EQ(largest_temporary(data()), 0u);
  EXPECT_FALSE(fs::exists(joxlib::get_hash_path(hash, data())));
  std::printf("streamed %llu bytes; largest temporary content %llu bytes\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(largest.load()));
}

// A content of the right size is unaffected however large: 100 MiB submit.
TEST_F(Content, LargeContentOfTheRightSizeIsStored) {
  server_.start();
  uid_ = server_.login(kUser, kPassword);
  std::string content(100 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  const std::string hash = hash_of(content);
  const auto msgs = submit(hash, content);
  ASSERT_FALSE(msgs.empty());
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  EXPECT_EQ(newest_size(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(fs::file_size(joxlib::get_hash_path(hash, data())), content.size());
}

namespace {

class SlowContent : public Content {
 protected:
  SlowContent() : Content("idle_time_out = 2\n") {}
};

}  // namespace

// With an idle time of 2 s, a content whose every frame arrives within 2 s of
// its first byte may take far longer as a whole, and is stored.
TEST_F(SlowContent, SteadyUploadCompletes) {
  server_.start();
  uid_ = server_.login(kUser, kPassword);
  std::string content;
  for (int i = 0; i < 6; ++i) content += std::string(8192, static_cast<char>('a' + i));
  const std::string hash = hash_of(content);
  const auto started = std::chrono::steady_clock::now();
  const auto steady = submit_with(hash, [&](joxlib::JoxStreamExt& conn) {
    for (int i = 0; i < 6; ++i) {
      const std::string frame = content_frame(8192, static_cast<char>('a' + i));
      ASSERT_EQ(::send(conn.fd(), frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    std::string end(10, '\0');
    end[0] = 1;
    end[1] = 1;
    end[9] = static_cast<char>(128);
    end += joxlib::digest_text(content);
    for (int i = 7; i >= 0; --i) end.push_back(static_cast<char>(content.size() >> (8 * i)));
    ASSERT_EQ(::send(conn.fd(), end.data(), end.size(), MSG_NOSIGNAL), static_cast<ssize_t>(end.size()));
    conn.send_bytes(std::string(1, '\0'));
  });
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ASSERT_FALSE(steady.empty());
  EXPECT_EQ(steady.back().mf, MsgFlags::Recv) << steady.back().detail;
  EXPECT_EQ(newest_size(), static_cast<int64_t>(content.size()));
}

// One content frame sent a byte every 400 ms loses the connection within the
// idle time, its tick and half a second of the frame's first byte.
TEST_F(SlowContent, TrickledFrameIsCutOff) {
  server_.start();
  uid_ = server_.login(kUser, kPassword);
  const std::string frame = content_frame(100, 'z');
  std::chrono::milliseconds took{0};
  submit_with(hash_of(std::string(100, 'z')), [&](joxlib::JoxStreamExt& conn) {
    const auto first = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frame.size() && std::chrono::steady_clock::now() - first < std::chrono::seconds(20); ++i) {
      if (::send(conn.fd(), frame.data() + i, 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, 400) > 0) {
        char c;
        if (::recv(conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
      }
    }
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
  });
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << took.count() << " ms";
}
