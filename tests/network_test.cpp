// The framed wire protocol: the frames senders make, the receiver's checks in
// their order, contents to and from files, and a peer that has gone.
#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/network.hpp"

namespace fs = std::filesystem;
using joxlib::JoxError;
using joxlib::JoxStreamExt;

namespace {

// Two connected ends; each closes its descriptor when destroyed.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  int a, b;
};

// The digest text computed here straight from BLAKE3, independently of the library.
std::string blake_hex(std::string_view data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[64];
  blake3_hasher_finalize(&h, out, sizeof out);
  std::string hex;
  char buf[3];
  for (uint8_t b : out) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string header(uint8_t mark, uint8_t is_end, uint64_t len) {
  return std::string{static_cast<char>(mark), static_cast<char>(is_end)} + be64(len);
}

std::string data_frame(uint8_t mark, std::string_view payload) {
  return header(mark, 0, payload.size()) + std::string(payload);
}

std::string end_frame(uint8_t mark, std::string_view digest, uint64_t total) {
  return header(mark, 1, digest.size()) + std::string(digest) + be64(total);
}

std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void write_raw(int fd, std::string_view raw) {
  while (!raw.empty()) {
    ssize_t n = ::write(fd, raw.data(), raw.size());
    ASSERT_GT(n, 0);
    raw.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

struct Frame {
  uint8_t mark;
  uint8_t is_end;
  std::string payload;
  uint64_t total;  // end frame only
};

// Splits what a sender wrote into frames, by the layout alone.
std::vector<Frame> parse_frames(std::string_view raw) {
  std::vector<Frame> frames;
  while (!raw.empty()) {
    EXPECT_GE(raw.size(), 10u);
    if (raw.size() < 10) break;
    Frame f{static_cast<uint8_t>(raw[0]), static_cast<uint8_t>(raw[1]), {}, 0};
    uint64_t len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(raw[i]);
    raw.remove_prefix(10);
    EXPECT_LE(len, raw.size());
    if (len > raw.size()) break;
    f.payload = std::string(raw.substr(0, len));
    raw.remove_prefix(len);
    if (f.is_end == 1) {
      EXPECT_GE(raw.size(), 8u);
      if (raw.size() < 8) break;
      for (int i = 0; i < 8; ++i) f.total = (f.total << 8) | static_cast<uint8_t>(raw[i]);
      raw.remove_prefix(8);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "joxnet-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of the JoxError that `f` throws, or "" when it throws nothing.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "";
}

}  // namespace

TEST(Digest, EmptyInputIsTheKnownText) {
  EXPECT_EQ(joxlib::digest_text(""), blake_hex(""));
  EXPECT_EQ(joxlib::digest_text("").substr(0, 16), "af1349b9f5f9a1a6");
  EXPECT_EQ(joxlib::digest_text("abc"), blake_hex("abc"));
}

// What a sender writes, frame by frame, for messages and contents of the edge sizes.
TEST(WireSend, FrameLayoutBySize) {
  struct Case {
    size_t size;
    std::vector<size_t> data_frames;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {8192, {8192}},
      {8193, {8192, 1}},
      {3 * 8192 + 5, {8192, 8192, 8192, 5}},
      {70000, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 4464}},
  };
  for (const auto& c : cases) {
    for (uint8_t mark : {joxlib::kMarkMessage, joxlib::kMarkContent}) {
      SCOPED_TRACE("size " + std::to_string(c.size) + " mark " + std::to_string(mark));
      std::string data = pattern(c.size, static_cast<unsigned>(c.size));
      TempDir dir;
      write_file(dir.path / "src", data);
      SocketPair sp;
      std::thread sender([&] {
        JoxStreamExt out(sp.a);
        if (mark == joxlib::kMarkMessage) {
          out.send_bytes(data);
        } else {
          out.send_file(dir.path / "src", mark);
        }
        out.shutdown_write();
      });
      std::string raw = read_to_end(sp.b);
      sender.join();

      auto frames = parse_frames(raw);
      ASSERT_EQ(frames.size(), c.data_frames.size() + 1);
      std::string joined;
      for (size_t i = 0; i < c.data_frames.size(); ++i) {
        EXPECT_EQ(frames[i].mark, mark);
        EXPECT_EQ(frames[i].is_end, 0);
        EXPECT_EQ(frames[i].payload.size(), c.data_frames[i]);
        joined += frames[i].payload;
      }
      EXPECT_EQ(joined, data);
      const Frame& end = frames.back();
      EXPECT_EQ(end.mark, mark);
      EXPECT_EQ(end.is_end, 1);
      EXPECT_EQ(end.payload, blake_hex(data));
      EXPECT_EQ(end.total, c.size);
    }
  }
}

// Sent and received through the library at both ends, as messages and as contents.
TEST(WireRoundTrip, MessagesAndContents) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{65536},
                      size_t{65537}, size_t{1} << 20, (size_t{3} << 20) + 17}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data = pattern(size, static_cast<unsigned>(size) + 7);
    TempDir dir;
    write_file(dir.path / "src", data);
    SocketPair sp;
    std::thread sender([&] {
      JoxStreamExt out(sp.a);
      out.send_bytes(data);
      out.send_file(dir.path / "src");
      out.send_bytes("after");
    });
    JoxStreamExt in(sp.b);
    EXPECT_EQ(in.recv_bytes(), data);
    in.recv_file(dir.path / "dst");
    // Nothing of the next transfer was read by the one before it.
    EXPECT_EQ(in.recv_bytes(), "after");
    sender.join();
    EXPECT_EQ(read_file(dir.path / "dst"), data);
  }
}

// A large content streams through fixed buffers: the peak memory of the
// process does not grow with its size.
TEST(WireRoundTrip, LargeContentKeepsMemoryFlat) {
  constexpr off_t kSize = off_t{96} << 20;
  TempDir dir;
  fs::path src = dir.path / "large";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no memory or disk behind it
    ::close(fd);
  }
  int sink = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(sink, 0);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  SocketPair sp;
  std::thread sender([&] { JoxStreamExt(sp.a).send_file(src); });
  JoxStreamExt(sp.b).recv(sink, joxlib::kMarkContent);
  sender.join();
  ::close(sink);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is in KiB; the content is 96 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

// A content received into an open file is appended at the file's offset, and a
// content sent from an open file starts at its offset.
TEST(WireRoundTrip, OpenFilesAtTheirOffsets) {
  TempDir dir;
  write_file(dir.path / "src", "skipTHE CONTENT");
  write_file(dir.path / "dst", "kept:");
  int src = ::open((dir.path / "src").c_str(), O_RDONLY);
  int dst = ::open((dir.path / "dst").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  ASSERT_EQ(::lseek(src, 4, SEEK_SET), 4);
  SocketPair sp;
  JoxStreamExt(sp.a).send(src, joxlib::kMarkContent);
  JoxStreamExt(sp.b).recv(dst, joxlib::kMarkContent);
  ::close(src);
  ::close(dst);
  EXPECT_EQ(read_file(dir.path / "dst"), "kept:THE CONTENT");
}

// Hand-made streams against the receiver: what it accepts, and which check
// refuses a stream that is wrong in several ways.
TEST(WireRecv, ChecksInTheirOrder) {
  const std::string good = "hello";
  const std::string digest = blake_hex(good);
  const std::string big(8193, 'x');
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // "" for success
    std::string want = "hello";  // what a successful receive returns
  };
  const Case cases[] = {
      {"plain", data_frame(0, good) + end_frame(0, digest, 5), ""},
      {"empty transfer", end_frame(0, blake_hex(""), 0), "", ""},
      {"empty data frames change nothing",
       data_frame(0, "") + data_frame(0, "hel") + data_frame(0, "") + data_frame(0, "lo") + data_frame(0, "") +
           end_frame(0, digest, 5),
       ""},
      {"wrong mark whatever the length", header(1, 0, 8193) + big + end_frame(0, digest, 5), "content mark error."},
      {"wrong mark whatever is_end", header(1, 9, 5) + good, "content mark error."},
      {"wrong mark on a later frame", data_frame(0, "hel") + data_frame(1, "lo") + end_frame(0, digest, 5),
       "content mark error."},
      {"wrong mark on the end frame", data_frame(0, good) + end_frame(1, digest, 5), "content mark error."},
      {"too long data frame", header(0, 0, 8193) + big, "invalid size."},
      {"too long end frame", header(0, 1, 8193) + big + be64(5), "invalid size."},
      {"too long before unknown is_end", header(0, 2, 8193) + big, "invalid size."},
      {"8192 bytes are allowed",
       data_frame(0, std::string(8192, 'x')) + end_frame(0, blake_hex(std::string(8192, 'x')), 8192), "",
       std::string(8192, 'x')},
      {"unknown is_end", header(0, 2, 5) + good, "unknown is_end value."},
      {"unknown is_end 255", data_frame(0, good) + header(0, 255, 0), "unknown is_end value."},
      {"wrong total", data_frame(0, good) + end_frame(0, digest, 6), "nonequal size."},
      {"size before digest", data_frame(0, good) + end_frame(0, blake_hex("other"), 4), "nonequal size."},
      {"wrong digest", data_frame(0, good) + end_frame(0, blake_hex("hellO"), 5), "nonequal file hash."},
      {"short digest text", data_frame(0, good) + end_frame(0, digest.substr(0, 127), 5), "nonequal file hash."},
      {"long digest text", data_frame(0, good) + end_frame(0, digest + "0", 5), "nonequal file hash."},
      {"empty digest text", data_frame(0, good) + end_frame(0, "", 5), "nonequal file hash."},
      {"upper-case digest text", data_frame(0, good) + end_frame(0, [&] {
                                   std::string d = digest;
                                   for (auto& c : d) c = static_cast<char>(std::toupper(c));
                                   return d;
                                 }(),
                                 5),
       "nonequal file hash."},
      {"digest that is not UTF-8", data_frame(0, good) + end_frame(0, std::string(128, '\xff'), 5),
       "nonequal file hash."},
      {"nothing at all", "", "failed to fill whole buffer"},
      {"half a header", header(0, 0, 5).substr(0, 6), "failed to fill whole buffer"},
      {"short payload", header(0, 0, 5) + "hel", "failed to fill whole buffer"},
      {"no end frame", data_frame(0, good), "failed to fill whole buffer"},
      {"short digest", header(0, 1, 128) + digest.substr(0, 100), "failed to fill whole buffer"},
      {"short total", data_frame(0, good) + header(0, 1, 128) + digest + be64(5).substr(0, 7),
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    std::thread writer([&] {
      write_raw(sp.a, c.raw);
      ::shutdown(sp.a, SHUT_WR);
    });
    JoxStreamExt in(sp.b);
    std::string got;
    std::string err = error_of([&] { got = in.recv_bytes(); });
    writer.join();
    EXPECT_EQ(err, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// A message and a content are told apart by their mark, from the first frame on.
TEST(WireRecv, MessageAndContentMarksDoNotMix) {
  {
    TempDir dir;
    write_file(dir.path / "src", "content");
    SocketPair sp;
    JoxStreamExt(sp.a).send_file(dir.path / "src", joxlib::kMarkContent);
    EXPECT_EQ(error_of([&] { JoxStreamExt(sp.b).recv_bytes(); }), "content mark error.");
  }
  {
    TempDir dir;
    SocketPair sp;
    JoxStreamExt(sp.a).send_bytes("message");
    EXPECT_EQ(error_of([&] { JoxStreamExt(sp.b).recv_file(dir.path / "dst", joxlib::kMarkContent); }),
              "content mark error.");
  }
  {
    // An empty content is the end frame alone, and still carries its mark.
    TempDir dir;
    write_file(dir.path / "src", "");
    SocketPair sp;
    JoxStreamExt(sp.a).send_file(dir.path / "src");
    EXPECT_EQ(error_of([&] { JoxStreamExt(sp.b).recv_bytes(); }), "content mark error.");
  }
}

// Frames reach the file as they arrive; a refused transfer leaves what came before.
TEST(WireRecv, ContentIntoFileKeepsWhatArrivedBeforeAFailure) {
  TempDir dir;
  std::string first = pattern(8192, 3);
  std::string second = pattern(100, 4);
  SocketPair sp;
  std::thread writer([&] {
    write_raw(sp.a, data_frame(1, first) + data_frame(1, second) + end_frame(1, blake_hex("other"), 8292));
    ::shutdown(sp.a, SHUT_WR);
  });
  EXPECT_EQ(error_of([&] { JoxStreamExt(sp.b).recv_file(dir.path / "dst"); }), "nonequal file hash.");
  writer.join();
  EXPECT_EQ(read_file(dir.path / "dst"), first + second);
}

TEST(WireRecv, TextMustBeUtf8) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"plain text", ""},
      {"caf\xc3\xa9", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    JoxStreamExt(sp.a).send_bytes(c.bytes);
    std::string got;
    EXPECT_EQ(error_of([&] { got = JoxStreamExt(sp.b).recv_text(); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got, c.bytes);
    }
  }
}

// Writing to a peer that has gone fails with the system's text; the process lives on.
TEST(WireSend, PeerThatHasGone) {
  TempDir dir;
  write_file(dir.path / "src", pattern(1 << 20));
  for (int kind = 0; kind < 2; ++kind) {
    SocketPair sp;
    ::close(sp.b);
    sp.b = -1;
    JoxStreamExt out(sp.a);
    std::string err = error_of([&] {
      if (kind == 0) {
        out.send_bytes("hello");
      } else {
        out.send_file(dir.path / "src");
      }
    });
    EXPECT_EQ(err, "Broken pipe (os error 32)");
  }
}

TEST(WireSend, MissingSourceFile) {
  TempDir dir;
  SocketPair sp;
  EXPECT_EQ(error_of([&] { JoxStreamExt(sp.a).send_file(dir.path / "absent"); }),
            "No such file or directory (os error 2)");
}

// The connect helper over a real loopback TCP connection, with an owned descriptor.
TEST(WireConnect, LoopbackTcp) {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lst, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);

  std::string data = pattern(100000, 9);
  std::thread server([&] {
    JoxStreamExt conn = JoxStreamExt::owning(::accept(lst, nullptr, nullptr));
    conn.send_bytes(conn.recv_bytes() + "!");
  });
  JoxStreamExt client = JoxStreamExt::connect("127.0.0.1", port);
  // Requests and messages are small: none waits for the peer's acknowledgement.
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(::getsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_EQ(no_delay, 1);
  client.send_bytes(data);
  EXPECT_EQ(client.recv_bytes(), data + "!");
  server.join();
  ::close(lst);

  // Nobody listens there any more.
  std::string err = error_of([&] { JoxStreamExt::connect("127.0.0.1", port); });
  EXPECT_EQ(err, "Connection refused (os error 111)");
}

// send_mf writes the compact JSON text of the message as one raw message.
TEST(WireMsg, SendMfWritesCompactJson) {
  struct Case {
    joxlib::MsgFlags flag;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {joxlib::MsgFlags::Ok, "", R"({"mf":"Ok","detail":""})"},
      {joxlib::MsgFlags::Warning, "a\"b\\c\n\x01/\xc3\xa9", R"({"mf":"Warning","detail":"a\"b\\c\n\u0001/)"
                                                              "\xc3\xa9\"}"},
      {joxlib::MsgFlags::Recv, R"({"id":1})", R"({"mf":"Recv","detail":"{\"id\":1}"})"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    JoxStreamExt(sp.a).send_mf(c.flag, c.text);
    EXPECT_EQ(JoxStreamExt(sp.b).recv_bytes(), c.json);
    // And back through recv_mf.
    JoxStreamExt(sp.a).send_mf(c.flag, c.text);
    joxlib::JoxMsg got = JoxStreamExt(sp.b).recv_mf();
    EXPECT_EQ(got.mf, c.flag);
    EXPECT_EQ(got.detail, c.text);
  }
}

// recv_mf decodes with the record rules; failures carry the reader's text.
TEST(WireMsg, RecvMfDecoding) {
  const std::string names =
      "`Close`, `Debug`, `Ok`, `Error`, `Info`, `Warning`, `Recv`, `Send`, `DialogOk`, `DialogError`, "
      "`DialogInfo`, `DialogWarning`";
  struct Case {
    std::string raw;
    std::string error;
    joxlib::MsgFlags mf = joxlib::MsgFlags::Ok;
    std::string detail = "";
  };
  const Case cases[] = {
      {R"({"detail":"x","mf":"Ok","extra":[1,{"a":2}]})", "", joxlib::MsgFlags::Ok, "x"},
      {R"({"mf":"Error","detail":""})", "", joxlib::MsgFlags::Error, ""},
      {R"(["Info","text"])", "", joxlib::MsgFlags::Info, "text"},
      {R"({"mf":{"Send":null},"detail":"s"})", "", joxlib::MsgFlags::Send, "s"},
      {R"({"mf":"send","detail":""})", "unknown variant `send`, expected one of " + names + " at line 1 column 12"},
      {R"(["Info"])", "invalid length 1, expected struct JoxMsg with 2 elements at line 1 column 8"},
      {R"({"mf":"Ok"})", "missing field `detail` at line 1 column 11"},
      {R"({"mf":"Ok","detail":"a","mf":"Error"})", "duplicate field `mf` at line 1 column 28"},
      {R"({"mf":226,"detail":""})", "expected value at line 1 column 7"},
      {"{\"mf\":\"Ok\",\"detail\":\"\xff\"}", "invalid utf-8 sequence of 1 bytes from index 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    SocketPair sp;
    JoxStreamExt(sp.a).send_bytes(c.raw);
    joxlib::JoxMsg got;
    EXPECT_EQ(error_of([&] { got = JoxStreamExt(sp.b).recv_mf(); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(got.mf, c.mf);
      EXPECT_EQ(got.detail, c.detail);
    }
  }
}

namespace {

joxlib::StreamLimits bounds(uint64_t message_size, std::shared_ptr<joxlib::MemoryBudget> memory,
                            std::chrono::milliseconds idle) {
  joxlib::StreamLimits limits;
  limits.message_size = message_size;
  limits.memory = std::move(memory);
  limits.idle = idle;
  return limits;
}

}  // namespace

// A bounded stream refuses a message past its size or past the shared memory
// budget as it arrives, cuts the connection off and gives the budget back; a
// message within both passes.
TEST(WireLimits, MessageSizeAndMemoryBudget) {
  auto budget = std::make_shared<joxlib::MemoryBudget>(300000);
  struct Case {
    uint64_t message_size;
    size_t sent;
    std::string error;
  } cases[] = {
      {100000, 100000, ""},
      {100000, 100001, "request size limit exceeded"},
      {1u << 30, 400000, "request memory limit exceeded"},
      {1u << 30, 250000, ""},
  };
  for (const Case& c : cases) {
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(c.message_size, budget, {}));
    const std::string data = pattern(c.sent);
    std::thread sender([&] { error_of([&] { JoxStreamExt(sp.a).send_bytes(data); }); });
    std::string got;
    EXPECT_EQ(error_of([&] { got = in.recv_bytes(); }), c.error) << c.sent;
    sender.join();
    EXPECT_EQ(in.cut_off(), !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(got, data);
    }
    EXPECT_EQ(budget->used(), 0u);
  }
  // The budget is shared: while one message holds most of it, another cannot
  // take more than is left.
  ASSERT_TRUE(budget->take("", 290000));
  SocketPair sp;
  JoxStreamExt in(sp.b);
  in.set_limits(bounds(1u << 30, budget, {}));
  const std::string data = pattern(60000);
  std::thread sender([&] { error_of([&] { JoxStreamExt(sp.a).send_bytes(data); }); });
  EXPECT_EQ(error_of([&] { in.recv_bytes(); }), "request memory limit exceeded");
  sender.join();
  budget->give_back("", 290000);
  EXPECT_EQ(budget->used(), 0u);
}

// A connection on which nothing moves is cut off after the idle time; one
// whose other direction moves is not; a message must arrive whole within the
// idle time of its first byte, however slowly it trickles.
TEST(WireLimits, IdleTimeOutAndMessageDeadline) {
  using namespace std::chrono;
  const auto idle = milliseconds(300);
  {
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(1u << 20, {}, idle));
    const auto start = steady_clock::now();
    EXPECT_EQ(error_of([&] { in.recv_bytes(); }), "connection idle time-out");
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, idle);
    EXPECT_LT(waited, seconds(5));
    EXPECT_TRUE(in.cut_off());
  }
  {
    // The first byte comes at once, the rest one byte per 50 ms: each wait is
    // short, but the whole message takes longer than the idle time.
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(1u << 20, {}, idle));
    const std::string raw = data_frame(0, pattern(40)) + end_frame(0, blake_hex(pattern(40)), 40);
    std::thread trickler([&] {
      for (size_t i = 0; i < raw.size() && i < 200; ++i) {
        if (::send(sp.a, raw.data() + i, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
    EXPECT_EQ(error_of([&] { in.recv_bytes(); }), "request message time-out");
    trickler.join();
  }
  {
    // One handle waits for a message while the other sends for longer than
    // the idle time; the wait goes on, and the message is taken when it comes.
    SocketPair sp;
    JoxStreamExt out(sp.b);
    out.set_limits(bounds(1u << 20, {}, idle));
    JoxStreamExt reader = out.clone();
    std::string got;
    std::string err;
    std::thread waiting([&] { err = error_of([&] { got = reader.recv_bytes(); }); });
    JoxStreamExt peer(sp.a);
    for (int i = 0; i < 8; ++i) {
      out.send_bytes("tick");
      EXPECT_EQ(peer.recv_bytes(), "tick");
      std::this_thread::sleep_for(milliseconds(100));
    }
    peer.send_bytes("done");
    waiting.join();
    EXPECT_EQ(err, "");
    EXPECT_EQ(got, "done");
  }
}

// A send into a peer that never reads gives up after the idle time; the
// connection is cut off.
TEST(WireLimits, SendToAPeerThatStopsReading) {
  SocketPair sp;
  JoxStreamExt out(sp.a);
  out.set_limits(bounds(1u << 20, {}, std::chrono::milliseconds(300)));
  const std::string big = pattern(8 << 20);
  EXPECT_EQ(error_of([&] { out.send_bytes(big); }), "connection idle time-out");
  EXPECT_TRUE(out.cut_off());
}

namespace {

joxlib::StreamLimits charged(std::shared_ptr<joxlib::MemoryBudget> memory, const std::string& address) {
  joxlib::StreamLimits limits = bounds(1u << 30, std::move(memory), {});
  limits.address = address;
  limits.reserve = 64 * 1024;
  limits.charge_per_byte = 3;
  return limits;
}

// Receives `size` bytes on a fresh bounded stream from `address`, keeping the
// charge in `keep`; gives the receive's error text ("" on success).
std::string receive_kept(const std::shared_ptr<joxlib::MemoryBudget>& budget, const std::string& address,
                         size_t size, joxlib::MemoryCharge& keep) {
  SocketPair sp;
  JoxStreamExt in(sp.b);
  in.set_limits(charged(budget, address));
  const std::string data = pattern(size);
  std::thread sender([&] { error_of([&] { JoxStreamExt(sp.a).send_bytes(data); }); });
  std::string got;
  const std::string err = error_of([&] { got = in.recv_bytes(&keep); });
  sender.join();
  if (err.empty()) {
    EXPECT_EQ(got, data);
  }
  return err;
}

}  // namespace

// A kept message stays charged until its holder lets go: a small one in its
// connection's reserve, outside the budget; a larger one, at three bytes per
// byte, in its address's share, so one address cannot hold more than its share
// while another still gets in.
TEST(WireLimits, KeptChargesTheReserveAndTheAddressShare) {
  auto budget = std::make_shared<joxlib::MemoryBudget>(4u << 20, 1u << 20);
  {
    joxlib::MemoryCharge small;
    EXPECT_EQ(receive_kept(budget, "10.0.0.1", 20000, small), "");
    EXPECT_GE(small.bytes(), 3u * 20000);
    EXPECT_EQ(budget->used(), 0u);  // in the reserve
  }
  joxlib::MemoryCharge first;
  EXPECT_EQ(receive_kept(budget, "10.0.0.1", 200000, first), "");
  EXPECT_GE(first.bytes(), 3u * 200000);
  EXPECT_EQ(budget->used_by("10.0.0.1"), first.bytes());
  joxlib::MemoryCharge second;
  EXPECT_EQ(receive_kept(budget, "10.0.0.1", 200000, second), "request memory limit exceeded");
  EXPECT_EQ(budget->used_by("10.0.0.1"), first.bytes());  // the refused one gave its charge back
  joxlib::MemoryCharge other;
  EXPECT_EQ(receive_kept(budget, "10.0.0.2", 200000, other), "");
  first.release();
  other.release();
  EXPECT_EQ(budget->used(), 0u);
  // Given back, the share takes a message again.
  EXPECT_EQ(receive_kept(budget, "10.0.0.1", 200000, second), "");
  second.release();
  EXPECT_EQ(budget->used(), 0u);
}

// A content given a size stops at the first frame past it: nothing of that
// frame is written and the stream says it left the rest unread. A content of
// exactly that size passes.
TEST(WireLimits, ContentStopsAtItsSize) {
  TempDir dir;
  struct Case {
    size_t sent;
    uint64_t most;
    std::string error;
  } cases[] = {
      {8192 * 3, 8192 * 3, ""},
      {8192 * 3 + 1, 8192 * 3, std::string(joxlib::kContentPastItsSize)},
      {200000, 1, std::string(joxlib::kContentPastItsSize)},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string data = pattern(c.sent);
    write_file(dir.path / "src", data);
    SocketPair sp;
    std::thread sender([&] { error_of([&] { JoxStreamExt(sp.a).send_file(dir.path / "src"); }); });
    JoxStreamExt in(sp.b);
    const int dst = ::open((dir.path / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(dst, 0);
    EXPECT_EQ(error_of([&] { in.recv(dst, joxlib::kMarkContent, c.most); }), c.error);
    ::close(dst);
    EXPECT_EQ(in.left_unread(), !c.error.empty());
    const std::string kept = read_file(dir.path / "dst");
    EXPECT_LE(kept.size(), c.most);
    if (c.error.empty()) {
      EXPECT_EQ(kept, data);
    }
    ::shutdown(sp.b, SHUT_RDWR);
    sender.join();
  }
}

namespace {

// Sends `raw` one byte per `gap` until the reader's stream fails; gives the
// time from the first byte to that failure and the failure's text.
std::pair<std::chrono::milliseconds, std::string> trickle_until_refused(int peer, const std::string& raw,
                                                                       std::chrono::milliseconds gap,
                                                                       const std::function<void()>& receive) {
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread trickler([&] {
    for (size_t i = 0; i < raw.size() && !done; ++i) {
      if (::send(peer, raw.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      for (auto slept = std::chrono::milliseconds(0); slept < gap && !done; slept += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  const std::string err = error_of(receive);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  done = true;
  trickler.join();
  return {took, err};
}

}  // namespace

// The clock of a message starts at its first byte, header included, and a
// content's clock at the first byte of each frame: a header, a message body
// or one content frame trickled slower than that is refused within the idle
// time and one socket time-out of its first byte; a message given a deadline
// is held to it from the start; a content whose frames each arrive in time
// may take much longer than the idle time.
TEST(WireLimits, DeadlinesRunFromTheFirstByte) {
  using namespace std::chrono;
  const auto idle = milliseconds(400);
  const auto bound = idle + idle / 4 + milliseconds(300);
  const std::string message = data_frame(0, pattern(40)) + end_frame(0, blake_hex(pattern(40)), 40);
  const std::string content = data_frame(1, pattern(300)) + end_frame(1, blake_hex(pattern(300)), 300);
  struct Case {
    const char* name;
    std::string raw;
    bool is_content;
  } cases[] = {
      {"header", message, false},
      {"content frame", content, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(1u << 20, {}, idle));
    TempDir dir;
    const int dst = ::open((dir.path / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto [took, err] = trickle_until_refused(sp.a, c.raw, milliseconds(150), [&] {
      if (c.is_content) {
        in.recv(dst, joxlib::kMarkContent);
      } else {
        in.recv_bytes();
      }
    });
    ::close(dst);
    EXPECT_EQ(err, "request message time-out");
    EXPECT_LT(took, bound);
  }
  {
    // A deadline set before the first byte holds from then on.
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(1u << 20, {}, seconds(5)));
    in.expect_message_by(steady_clock::now() + idle);
    const auto start = steady_clock::now();
    EXPECT_EQ(error_of([&] { in.recv_bytes(); }), "request message time-out");
    EXPECT_LT(steady_clock::now() - start, seconds(5) / 4 + idle + milliseconds(300));
  }
  {
    // Eight frames, each whole at once, 150 ms apart: 1.2 s for the content.
    SocketPair sp;
    JoxStreamExt in(sp.b);
    in.set_limits(bounds(1u << 20, {}, idle));
    std::string all;
    std::vector<std::string> frames;
    for (int i = 0; i < 8; ++i) {
      const std::string part = pattern(8192, static_cast<unsigned>(i + 2));
      all += part;
      frames.push_back(data_frame(1, part));
    }
    frames.push_back(end_frame(1, blake_hex(all), all.size()));
    std::thread steady([&] {
      for (const std::string& f : frames) {
        write_raw(sp.a, f);
        std::this_thread::sleep_for(milliseconds(150));
      }
    });
    TempDir dir;
    EXPECT_EQ(error_of([&] { in.recv_file(dir.path / "dst"); }), "");
    steady.join();
    EXPECT_EQ(read_file(dir.path / "dst"), all);
  }
}
