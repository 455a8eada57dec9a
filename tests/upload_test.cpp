// The upload of contents: the dialogue of submit's upload over a connected
// pair of sockets, the uploads-in-progress guard, the content store (sizes,
// first content wins, the order in which a content is made durable, the
// start-up clean-up) and the conflict texts.
#include "func/upload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "content_support.hpp"
#include "db_test_support.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/json.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

// Every fsync, fdatasync, syncfs and rename of this test program passes through these
// recorders: while a test listens they note the file concerned, then they make
// the system call itself. The order of a content's sync, rename and directory
// syncs is seen here exactly as the server makes them.
namespace durability {

std::mutex mutex;
bool listening = false;
std::vector<std::string> events;

std::string fd_path(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

void note_sync(int fd) {
  std::lock_guard<std::mutex> hold(mutex);
  if (listening) events.push_back("sync " + fd_path(fd));
}

void note_rename(const char* from, const char* to) {
  std::lock_guard<std::mutex> hold(mutex);
  if (listening) events.push_back(std::string("rename ") + from + " -> " + to);
}

// Listens while it lives; gives the events whose text holds `under`.
class Recorder {
 public:
  Recorder() {
    std::lock_guard<std::mutex> hold(mutex);
    events.clear();
    listening = true;
  }
  ~Recorder() {
    std::lock_guard<std::mutex> hold(mutex);
    listening = false;
  }
  std::vector<std::string> seen(const std::string& under) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      if (e.find(under) != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

}  // namespace durability

extern "C" int fsync(int fd) {
  durability::note_sync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  durability::note_sync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int syncfs(int fd) noexcept {
  durability::note_sync(fd);
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  durability::note_rename(from, to);
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  durability::note_rename(from, to);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

namespace fs = std::filesystem;
namespace db = joxlib::db;
using joxlib::JoxError;
using joxlib::JoxMsg;
using joxlib::JoxStreamExt;
using joxlib::MsgFlags;

// A JSON array of booleans ("[true,false]").
std::vector<bool> parse_flags(const std::string& text) {
  std::vector<bool> out;
  for (size_t at = 1; at < text.size(); at = text.find_first_of(",]", at) + 1) {
    if (text.compare(at, 4, "true") == 0) out.push_back(true);
    else if (text.compare(at, 5, "false") == 0) out.push_back(false);
    else break;
  }
  return out;
}

using contenttest::hash_of;
using contenttest::read_file;

// One upload: the tables and content store of a fresh directory, and the two
// ends of a connection, the server's run here and the client's in a thread.
class Upload : public ::testing::Test {
 protected:
  Upload()
      : repo_(db::RepoDB::open([this](std::string_view key) { return dir_.file(std::string(key.substr(2)) + ".db"); })),
        store_(dir_.path() / "data") {}

  struct Outcome {
    std::optional<func::upload::Transferred> result;
    std::string error;         // the server's JoxError, or ""
    std::string client_error;  // what stopped the client, or ""
  };

  // Runs `server` on one end of a connection and `client` on the other.
  Outcome exchange(const std::function<void(JoxStreamExt&, Outcome&)>& server,
                   const std::function<void(JoxStreamExt&)>& client) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    Outcome outcome;
    std::thread peer([&] {
      JoxStreamExt conn = JoxStreamExt::owning(fds[1]);
      try {
        client(conn);
      } catch (const JoxError& e) {
        outcome.client_error = e.detail;
      }
    });
    {
      JoxStreamExt conn = JoxStreamExt::owning(fds[0]);
      try {
        server(conn, outcome);
      } catch (const JoxError& e) {
        outcome.error = e.detail;
      }
    }
    peer.join();
    return outcome;
  }

  // Runs the server's side for the files (ids, paths) against `client`.
  Outcome run(const std::vector<int64_t>& ids, const std::vector<std::string>& paths,
              const std::function<void(JoxStreamExt&)>& client) {
    return exchange(
        [&](JoxStreamExt& conn, Outcome& outcome) {
          outcome.result = func::upload::transfer_editing_list(conn, store_.string(), kHost, ids, paths, repo_);
        },
        client);
  }

  // Receives one content under `hash` into `root` (recv_content) from a
  // client that sends `content` and the closing byte 0.
  Outcome receive(const std::string& hash, const std::string& content, const fs::path& root) {
    return exchange(
        [&](JoxStreamExt& conn, Outcome&) {
          func::upload::Contents batch(root);
          func::upload::recv_content(conn, hash, root, "file is changing during submit.", batch);
          batch.store();
        },
        [&](JoxStreamExt& conn) {
          send_content(conn, content);
          conn.send_bytes(std::string(1, '\0'));
        });
  }

  // The registrations of these hashes still in the table.
  size_t registered(const std::vector<std::string>& hashes) {
    const auto rows = repo_.hash_writing->with([&](db::HashWritingDB& t) { return t.query_by_hash_list(hashes); });
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.has_value(); }));
  }

  // Puts a content into the store under its final name.
  void store(const std::string& content) {
    const fs::path path = joxlib::get_hash_path(hash_of(content), store_);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Sends one content from memory as a file-content transfer.
  void send_content(JoxStreamExt& conn, const std::string& content) {
    const fs::path source = dir_.path() / "outgoing";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    conn.send_file(source);
  }

  // The client up to the files: takes the offer, answers `hashes`, takes the
  // Ok and gives the skip flags.
  static std::vector<bool> answer_offer(JoxStreamExt& conn, const std::vector<std::string>& hashes) {
    conn.recv_mf();
    conn.send_mf(MsgFlags::Send, joxlib::to_json(hashes));
    conn.recv_mf();
    return parse_flags(conn.recv_mf().detail);
  }

  // The client's turn for one file that travels: its HashMod, its content and
  // the closing message.
  void send_one(JoxStreamExt& conn, int64_t id, const std::string& hash, const std::string& content,
                const std::string& closing = std::string(1, '\0')) {
    conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{id, hash, 1}));
    send_content(conn, content);
    conn.send_bytes(closing);
  }

  static constexpr int64_t kHost = 7;
  dbtest::TempDir dir_;
  db::RepoDB repo_;
  fs::path store_;
};

// The client of a well-behaved upload: takes the offer, answers `hashes`,
// and sends each content the server asks for, closed by the byte `closing`.
struct Client {
  std::vector<std::string> hashes;
  std::vector<std::string> contents;  // per file, sent when its flag is false
  std::vector<int64_t> modified;
  std::string closing = std::string(1, '\0');
  // What the client saw.
  std::vector<joxlib::IdPath> offer;
  std::vector<bool> flags;
  JoxMsg after_hashes;
};

TEST_F(Upload, StoresNewContentsAndSkipsRepeatsAndStoredOnes) {
  const std::string a = "first content\n", b(20000, 'b'), c = "already here";
  store(c);
  Client cl;
  cl.hashes = {hash_of(a), hash_of(b), hash_of(a), hash_of(c)};
  cl.contents = {a, b, a, c};
  cl.modified = {11, 12, 13, 14};
  const Outcome out = run({1, 2, 3, 4}, {"//p/a", "//p/b", "//p/a2", "//p/c"}, [&](JoxStreamExt& conn) {
    const JoxMsg offer = conn.recv_mf();
    ASSERT_EQ(offer.mf, MsgFlags::Recv);
    cl.offer = joxlib::from_json<std::vector<joxlib::IdPath>>(offer.detail);
    conn.send_mf(MsgFlags::Send, joxlib::to_json(cl.hashes));
    cl.after_hashes = conn.recv_mf();
    const JoxMsg flags = conn.recv_mf();
    ASSERT_EQ(flags.mf, MsgFlags::Recv);
    cl.flags = parse_flags(flags.detail);
    for (size_t i = 0; i < cl.offer.size(); ++i) {
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{cl.offer[i].id, cl.hashes[i], cl.modified[i]}));
      if (!cl.flags[i]) {
        send_content(conn, cl.contents[i]);
        conn.send_bytes(cl.closing);
      }
    }
  });
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.client_error, "");
  ASSERT_EQ(cl.offer.size(), 4u);
  EXPECT_EQ(cl.offer[1].id, 2);
  EXPECT_EQ(cl.offer[1].file, "//p/b");
  EXPECT_EQ(cl.after_hashes.mf, MsgFlags::Ok);
  EXPECT_EQ(cl.after_hashes.detail, "");
  EXPECT_EQ(cl.flags, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(out.result->hashes, cl.hashes);
  EXPECT_EQ(out.result->modified, cl.modified);
  EXPECT_EQ(read_file(joxlib::get_hash_path(hash_of(a), store_)), a);
  EXPECT_EQ(read_file(joxlib::get_hash_path(hash_of(b), store_)), b);
  EXPECT_FALSE(fs::exists(fs::path(joxlib::get_hash_path(hash_of(b), store_)).replace_extension("saving")));
  EXPECT_EQ(registered(cl.hashes), 0u);
}

TEST_F(Upload, EmptyListAndUnevenLists) {
  {
    std::vector<std::string> seen;
    const Outcome out = run({}, {}, [&](JoxStreamExt& conn) {
      seen.push_back(conn.recv_mf().detail);
      conn.send_mf(MsgFlags::Send, "[]");
      const JoxMsg ok = conn.recv_mf();
      seen.push_back(std::string(joxlib::msg_flags_name(ok.mf)) + ":" + ok.detail);
      seen.push_back(conn.recv_mf().detail);
    });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"[]", "Ok:", "[]"}));
    EXPECT_TRUE(out.result->hashes.empty());
    EXPECT_TRUE(out.result->modified.empty());
  }
  {
    // More hashes than files: the surplus is returned and flagged, nothing is
    // awaited for it (the surplus content is already stored here).
    const std::string x = "x", extra = "extra";
    store(extra);
    const Outcome out = run({5}, {"//x"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{hash_of(x), hash_of(extra)}));
      conn.recv_mf();
      EXPECT_EQ(conn.recv_mf().detail, "[false,true]");
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{5, hash_of(x), 99}));
      send_content(conn, x);
      conn.send_bytes(std::string(1, '\0'));
    });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result->hashes.size(), 2u);
    EXPECT_EQ(out.result->modified, (std::vector<int64_t>{99}));
  }
  {
    // Fewer hashes than files: the file without a hash is not handled.
    const std::string y = "y";
    const Outcome out = run({5, 6}, {"//y", "//z"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{hash_of(y)}));
      conn.recv_mf();
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{5, hash_of(y), 1}));
      send_content(conn, y);
      conn.send_bytes(std::string(1, '\0'));
    });
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.result->modified.size(), 1u);
  }
}

TEST_F(Upload, RefusedWhileAnotherUploadHoldsAHash) {
  const int64_t other = repo_.host->with([](db::HostDB& t) { return t.add_if_not_exist("ann", "box", "ws1"); });
  const std::string a = "a", b = "b", c = "c";
  repo_.hash_writing->with([&](db::HashWritingDB& t) {
    t.add_hash_list(other, {"//elsewhere/b"}, {hash_of(b)}, 1000);
    t.add_hash_list(4242, {"//gone"}, {hash_of(c)}, 2000);  // no host record has that id
  });
  JoxMsg refusal;
  const Outcome out = run({1, 2, 3}, {"//p/a", "//p/b", "//p/c"}, [&](JoxStreamExt& conn) {
    conn.recv_mf();
    conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{hash_of(a), hash_of(b), hash_of(c)}));
    refusal = conn.recv_mf();
  });
  EXPECT_EQ(out.error, "hash file writing conflict");
  EXPECT_EQ(refusal.mf, MsgFlags::Error);
  const auto entries = joxlib::from_json<std::vector<std::optional<std::string>>>(refusal.detail);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].has_value());
  EXPECT_EQ(entries[1], "same file is being written by ann box ws1, start time:" + joxlib::time_to_local(1000) +
                            ", path://p/b, size:1, hash:" + hash_of(b));
  EXPECT_EQ(entries[2], "same file is being written by unknown host, start time:" + joxlib::time_to_local(2000) +
                            ", path://p/c, size:1, hash:" + hash_of(c));
  // Nothing of the refused upload was registered; the other uploads' rows stay.
  EXPECT_EQ(registered({hash_of(a)}), 0u);
  EXPECT_EQ(registered({hash_of(b), hash_of(c)}), 2u);
}

TEST_F(Upload, HashThatIsNoFileHashIsRefusedBeforeRegistration) {
  const std::string bad = std::string(128, 'f') + "zz";
  const std::string good = hash_of("good");
  for (const std::string& hash : {bad, std::string("ab"), std::string("../../etc/passwd")}) {
    const Outcome out = run({1, 2}, {"//g", "//b"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{good, hash}));
      conn.recv_mf();
    });
    EXPECT_EQ(out.error, "invalid file hash: " + hash);
    EXPECT_EQ(registered({good, hash}), 0u);
  }
}

TEST(UploadConflictText, HostAndSize) {
  const db::HashWritingItem row{1, 3, "//registered/path", "h", 0};
  const std::string good = std::string(128, 'a') + "1F";
  struct Case {
    std::optional<db::HostItem> owner;
    std::string hash;
    std::string who;
    std::string size;
  } cases[] = {
      {db::HostItem{3, "u", "h", "w"}, good, "u h w", "31"},
      {std::nullopt, good, "unknown host", "31"},
      {std::nullopt, std::string(128, 'a') + "xyz", "unknown host", "unknown"},
      {std::nullopt, std::string(128, 'a'), "unknown host", "unknown"},
      {std::nullopt, "short", "unknown host", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(func::upload::conflict_text(c.owner, row, "//mine", c.hash),
              "same file is being written by " + c.who + ", start time:" + joxlib::time_to_local(0) +
                  ", path://mine, size:" + c.size + ", hash:" + c.hash);
  }
}

// Failures after the registration: each leaves no registration behind.
TEST_F(Upload, FailuresUnregisterTheUpload) {
  const std::string content = "some content";
  const std::string h = hash_of(content);
  struct Case {
    const char* name;
    MsgFlags hash_mod_flag;
    int64_t hash_mod_id;
    std::string closing;
    std::string expected;
  } cases[] = {
      {"changed while sent", MsgFlags::Send, 1, std::string(1, '\1'), "file is changing during submit."},
      {"two closing bytes", MsgFlags::Send, 1, std::string(2, '\0'), "file is changing during submit."},
      {"another id", MsgFlags::Send, 2, std::string(1, '\0'), "recv file id not match."},
      {"not Send", MsgFlags::Ok, 1, std::string(1, '\0'), "recv hash mod failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, joxlib::to_json(std::vector<std::string>{h}));
      conn.recv_mf();
      conn.recv_mf();
      conn.send_mf(c.hash_mod_flag, joxlib::to_json(joxlib::HashMod{c.hash_mod_id, h, 1}));
      send_content(conn, content);
      conn.send_bytes(c.closing);
    });
    EXPECT_EQ(out.error, c.expected);
    EXPECT_EQ(registered({h}), 0u);
    EXPECT_FALSE(func::upload::content_stored(h, store_));
  }
  // A refused content leaves no temporary file behind either.
  EXPECT_FALSE(fs::exists(fs::path(joxlib::get_hash_path(h, store_)).replace_extension("saving")));

  {
    // The hash list not sent with Send.
    const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Ok, "[]");
    });
    EXPECT_EQ(out.error, "unknown MsgFlags.");
  }
  {
    // A hash list that is not a list of texts.
    const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
      conn.recv_mf();
      conn.send_mf(MsgFlags::Send, "[1]");
    });
    EXPECT_NE(out.error, "");
    EXPECT_EQ(registered({h}), 0u);
  }
  {
    // The client goes away in the middle of a content.
    const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
      answer_offer(conn, {h});
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{1, h, 1}));
    });
    EXPECT_EQ(out.error, "recv file error, err:failed to fill whole buffer");
    EXPECT_EQ(registered({h}), 0u);
  }
}

TEST_F(Upload, CleanupThreadDeletesTheRowsItIsGiven) {
  std::vector<int64_t> mine, theirs;
  repo_.hash_writing->with([&](db::HashWritingDB& t) {
    mine = t.add_hash_list(1, {"//a", "//b"}, {"h1", "h1"}, 0);
    theirs = t.add_hash_list(2, {"//c"}, {"h1"}, 0);
  });
  {
    func::upload::Cleanup cleanup(repo_.hash_writing);
    cleanup.done("h1", mine[0]);
    cleanup.done("h1", mine[1]);
    cleanup.done("h1", std::nullopt);
    cleanup.finish();
  }
  const auto left = repo_.hash_writing->with([](db::HashWritingDB& t) { return t.query_by_hash_list({"h1"}); });
  ASSERT_TRUE(left[0]);
  EXPECT_EQ(left[0]->id, theirs[0]);
  // Dropped without finish (a failed upload): what was passed is still deleted.
  std::vector<int64_t> second;
  repo_.hash_writing->with([&](db::HashWritingDB& t) { second = t.add_hash_list(1, {"//a"}, {"h2"}, 0); });
  { func::upload::Cleanup(repo_.hash_writing).done("h2", second[0]); }
  EXPECT_EQ(registered({"h2"}), 0u);
}

// A failed upload withdraws only its own registrations. Here its first
// content is stored and handed to the clean-up, another connection then
// registers that hash again, and the upload fails on its second file: the
// other connection's row must stay.
TEST_F(Upload, UndoOfAFailedUploadKeepsAnotherUploadsRowOfTheSameHash) {
  const std::string a = "first file", b = "second file";
  const int64_t other = 99;
  const Outcome out = run({1, 2}, {"//p/a", "//p/b"}, [&](JoxStreamExt& conn) {
    answer_offer(conn, {hash_of(a), hash_of(b)});
    send_one(conn, 1, hash_of(a), a);
    repo_.hash_writing->with([&](db::HashWritingDB& t) { t.add_hash_list(other, {"//q/a"}, {hash_of(a)}, 5); });
    send_one(conn, 2, hash_of(b), b, std::string(1, '\1'));
  });
  ASSERT_EQ(out.error, "file is changing during submit.");
  const auto rows =
      repo_.hash_writing->with([&](db::HashWritingDB& t) { return t.query_by_hash_list({hash_of(a), hash_of(b)}); });
  ASSERT_TRUE(rows[0]);
  EXPECT_EQ(rows[0]->host_id, other);
  EXPECT_EQ(rows[0]->path, "//q/a");
  EXPECT_FALSE(rows[1]);
  // A failed upload stores nothing: its contents take their final names together.
  EXPECT_FALSE(fs::exists(joxlib::get_hash_path(hash_of(a), store_)));
}

// The byte count of a content must be the size its hash carries, both ways:
// otherwise nothing is stored (neither name), nothing stays registered. More
// bytes are what a file that grew while it was read sends: refused at the
// first one, as the file changing.
TEST_F(Upload, ContentOfAnotherSizeThanItsHashIsRefused) {
  struct Case {
    const char* name;
    std::string claimed;  // the content the hash is made for
    std::string sent;
    bool longer;
  } cases[] = {
      {"more bytes than the hash says", "12345", "123456", true},
      {"fewer bytes than the hash says", "12345", "1234", false},
      {"nothing where the hash says bytes", "1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = hash_of(c.claimed);
    const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
      answer_offer(conn, {h});
      send_one(conn, 1, h, c.sent);
    });
    EXPECT_EQ(out.error, c.longer ? "file is changing during submit."
                                  : "size of received content differs from its file hash: " + h);
    EXPECT_FALSE(out.result.has_value());
    EXPECT_EQ(registered({h}), 0u);
    const fs::path final_path = joxlib::get_hash_path(h, store_);
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_FALSE(fs::exists(fs::path(final_path).replace_extension("saving")));
  }
}

// Another upload completes the content between this upload's store test and
// its own receipt: the stored content stays, the later copy is discarded.
TEST_F(Upload, StoredContentIsNeverReplaced) {
  const std::string first = "content AAAA", later = "content BBBB";  // one length, one hash
  const std::string h = hash_of(first);
  const fs::path final_path = joxlib::get_hash_path(h, store_);
  const Outcome out = run({1}, {"//f"}, [&](JoxStreamExt& conn) {
    EXPECT_EQ(answer_offer(conn, {h}), std::vector<bool>{false});
    store(first);
    send_one(conn, 1, h, later);
  });
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.result->hashes, std::vector<std::string>{h});
  EXPECT_EQ(read_file(final_path), first);
  EXPECT_FALSE(fs::exists(fs::path(final_path).replace_extension("saving")));
  EXPECT_EQ(registered({h}), 0u);
}

// A file hash whose name starts with `prefix` and whose size is that of `content`.
std::string named_hash(const std::string& prefix, const std::string& content) {
  std::ostringstream size;
  size << std::hex << content.size();
  return prefix + std::string(128 - prefix.size(), '0') + size.str();
}

// What reaches the disk, in order, for each content: its data before its
// name, its name before its directory entries, and the parent of each
// directory the upload created. Nothing for a copy that is discarded or
// refused.
TEST_F(Upload, ContentIsSyncedBeforeItsRenameAndItsDirectoriesAfter) {
  const fs::path root = fs::canonical(dir_.path()) / "durable";
  fs::create_directories(root);
  const std::string r = root.string();
  struct Case {
    const char* name;
    std::string hash;
    std::string content;
    std::string error;
    std::vector<std::string> events;  // "{root}" stands for the store
  } cases[] = {
      {"both directory levels new", named_hash("abcd", "one"), "one", "",
       {"sync {root}/ab/cd/" + std::string(124, '0') + "3.saving",
        "rename {root}/ab/cd/" + std::string(124, '0') + "3.saving -> {root}/ab/cd/" + std::string(124, '0') + "3",
        "sync {root}", "sync {root}/ab", "sync {root}/ab/cd"}},
      {"outer level there, inner level new", named_hash("abce", "two!"), "two!", "",
       {"sync {root}/ab/ce/" + std::string(124, '0') + "4.saving",
        "rename {root}/ab/ce/" + std::string(124, '0') + "4.saving -> {root}/ab/ce/" + std::string(124, '0') + "4",
        "sync {root}/ab", "sync {root}/ab/ce"}},
      {"both levels there", named_hash("abcd1", "three"), "three", "",
       {"sync {root}/ab/cd/1" + std::string(123, '0') + "5.saving",
        "rename {root}/ab/cd/1" + std::string(123, '0') + "5.saving -> {root}/ab/cd/1" + std::string(123, '0') + "5",
        "sync {root}/ab/cd"}},
      {"a stored content received again", named_hash("abcd", "one"), "eno", "", {}},
      {"a content of the wrong size", named_hash("abcd2", "four"), "fou",
       "size of received content differs from its file hash: " + named_hash("abcd2", "four"), {}},
      {"a content past its size", named_hash("abcd3", "four"), "fourteen", "file is changing during submit.", {}},
      // A refused upload makes directories and syncs nothing; the next
      // content that relies on them syncs their entries, whoever made them.
      {"a refused content in new directories", named_hash("abcf2", "four"), "fou",
       "size of received content differs from its file hash: " + named_hash("abcf2", "four"), {}},
      {"a content in the directories it made", named_hash("abcf3", "five!"), "five!", "",
       {"sync {root}/ab/cf/3" + std::string(123, '0') + "5.saving",
        "rename {root}/ab/cf/3" + std::string(123, '0') + "5.saving -> {root}/ab/cf/3" + std::string(123, '0') + "5",
        "sync {root}/ab", "sync {root}/ab/cf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    durability::Recorder recorder;
    const Outcome out = receive(c.hash, c.content, root);
    EXPECT_EQ(out.error, c.error);
    std::vector<std::string> expected;
    for (std::string e : c.events) {
      for (size_t at; (at = e.find("{root}")) != std::string::npos;) e.replace(at, 6, r);
      expected.push_back(e);
    }
    EXPECT_EQ(recorder.seen(r), expected);
  }
  // The first content of a hash is the one kept.
  EXPECT_EQ(read_file(joxlib::get_hash_path(named_hash("abcd", "one"), root)), "one");
}

// A batch larger than a few contents is synced as a whole: one sync of the
// store's file system before all the renames, one after.
TEST_F(Upload, ALargeBatchIsSyncedWholeBeforeAndAfterItsRenames) {
  std::vector<int64_t> ids;
  std::vector<std::string> paths, contents, hashes;
  for (int i = 0; i < 9; ++i) {
    ids.push_back(i + 1);
    paths.push_back("//p/f" + std::to_string(i));
    contents.push_back("batch content " + std::to_string(i));
    hashes.push_back(hash_of(contents.back()));
  }
  fs::create_directories(store_);
  const std::string root = fs::canonical(store_).string();
  durability::Recorder recorder;
  const Outcome out = run(ids, paths, [&](JoxStreamExt& conn) {
    answer_offer(conn, hashes);
    for (size_t i = 0; i < ids.size(); ++i) send_one(conn, ids[i], hashes[i], contents[i]);
  });
  ASSERT_EQ(out.error, "");
  const std::vector<std::string> seen = recorder.seen(root);
  ASSERT_EQ(seen.size(), 11u) << joxlib::to_debug(seen);
  EXPECT_EQ(seen.front(), "sync " + root);
  EXPECT_EQ(seen.back(), "sync " + root);
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].starts_with("rename ")) << seen[i];
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(read_file(joxlib::get_hash_path(hashes[i], store_)), contents[i]);
}

// The clean-up removes what interrupted uploads left, and never the file of
// an upload in progress: one whose hash is registered keeps its temporary
// names (the plain one and a numbered copy's), until the registration ends.
TEST_F(Upload, CleanUpRemovesUnfinishedContentsButNoUploadInProgress) {
  const std::string kept = hash_of("kept");
  store("kept");
  const fs::path stored = joxlib::get_hash_path(kept, store_);
  const fs::path leftovers[] = {fs::path(stored).replace_extension("saving"),
                                store_ / "12" / "34" / (std::string(126, '5') + "1.saving")};
  const std::string busy = hash_of("busy");
  const fs::path busy_path = joxlib::get_hash_path(busy, store_);
  const fs::path in_progress[] = {fs::path(busy_path).replace_extension("saving"),
                                  fs::path(busy_path).replace_extension("1.saving")};
  for (const fs::path& p : {leftovers[0], leftovers[1], in_progress[0], in_progress[1]}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "partial";
  }
  std::vector<int64_t> rows;
  repo_.hash_writing->with([&](db::HashWritingDB& t) { rows = t.add_hash_list(1, {"//busy"}, {busy}, 0); });
  const fs::path odd_dir = store_ / "99" / "dir.saving";  // not a file: left alone
  fs::create_directories(odd_dir);
  dbtest::LogCapture log;
  func::upload::remove_unfinished_contents(store_, repo_);
  for (const fs::path& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : in_progress) EXPECT_EQ(read_file(p), "partial") << p;
  EXPECT_EQ(read_file(stored), "kept");
  EXPECT_TRUE(fs::is_directory(odd_dir));
  const auto lines = log.lines();
  for (const fs::path& p : leftovers) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), "info removed unfinished content " + p.string()), lines.end())
        << p;
  }

  // The upload has ended (its registration with it): the next walk removes them.
  repo_.hash_writing->with([&](db::HashWritingDB& t) { t.delete_ids(rows); });
  func::upload::remove_unfinished_contents(store_, repo_);
  for (const fs::path& p : in_progress) EXPECT_FALSE(fs::exists(p)) << p;
  // A store that does not exist: logged, nothing else.
  func::upload::remove_unfinished_contents(dir_.path() / "missing", repo_);
}

}  // namespace
