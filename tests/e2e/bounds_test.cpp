// What one careless or hostile peer can do to the real binary, and what it
// cannot: hold memory past the request bounds, hold connections past the
// limits or for longer than the idle time, stop the server through its
// standard output or its log rolling, or write forged or huge log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/header/info.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/record.hpp"

namespace fs = std::filesystem;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::MsgFlags;

namespace {

// A number from the process's status file ("Threads", "VmRSS", "VmHWM").
int64_t status_value(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

int64_t threads(const ServerDir& server) { return status_value(server.pid(), "Threads"); }

// Waits, a few seconds at most, until the server runs no more than `most`
// threads; gives the count it saw last.
int64_t threads_fall_to(const ServerDir& server, int64_t most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int64_t now = threads(server);
  while (now > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = threads(server);
  }
  return now;
}

// The server's thread count once the start-up probe's thread has gone.
int64_t settled_threads(const ServerDir& server) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return threads(server);
}

std::string login_text(const std::string& user, const std::string& host, const std::string& password) {
  return joxlib::to_json(joxlib::LoginHeader{user, host, "", password});
}

// Whether the server still answers a request.
bool answers(ServerDir& server) {
  const auto msgs = server.request(CmdFlags::Login, login_text("boss", "h", "secret1"));
  return msgs.size() == 1 && msgs[0].mf == MsgFlags::Ok;
}

// Streams data frames of one message, never its end frame, until `bytes` are
// sent or the server closes; gives the bytes it got out.
uint64_t stream_without_end(int fd, uint64_t bytes) {
  std::string frame(10 + 8192, 'x');
  frame[0] = 0;
  frame[1] = 0;
  for (int i = 2; i < 10; ++i) frame[i] = 0;
  frame[8] = static_cast<char>(8192 >> 8);
  frame[9] = 0;
  // The first data bytes are the request's protocol byte and command code.
  frame[10] = 3;
  frame[11] = 21;
  uint64_t sent = 0;
  while (sent < bytes) {
    const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
    frame[10] = 'x';
    frame[11] = 'x';
  }
  return sent;
}

class Bounded : public ::testing::Test {
 protected:
  explicit Bounded(const std::string& config) : server(config) {}
  void SetUp() override {
    server.create_admin("boss", "secret1");
    server.start();
  }
  ServerDir server;
};

class SmallRequests : public Bounded {
 protected:
  SmallRequests() : Bounded("request_size_limit = 8388608\n") {}
};

}  // namespace

// A request streamed past the size limit without its end frame is refused as
// it arrives: the server's memory grows by about the limit, not by the stream.
TEST_F(SmallRequests, StreamPastTheLimitIsCutOff) {
  const int64_t rss_before = status_value(server.pid(), "VmRSS");
  joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::connect("127.0.0.1", server.port());
  const uint64_t sent = stream_without_end(conn.fd(), uint64_t{96} << 20);
  EXPECT_LT(sent, uint64_t{96} << 20);
  EXPECT_TRUE(e2e::closed_without_reply(conn));
  EXPECT_TRUE(server.log_has("request size limit exceeded"));
  const int64_t peak_kib = status_value(server.pid(), "VmHWM") - rss_before;
  EXPECT_LT(peak_kib, (8 + 24) * 1024) << "the server held " << peak_kib << " KiB";
  EXPECT_TRUE(answers(server));
}

namespace {

class MemoryBudget : public Bounded {
 protected:
  MemoryBudget() : Bounded("request_memory_limit = 1048576\n") {}
};

class IdleTimeOut : public Bounded {
 protected:
  IdleTimeOut() : Bounded("idle_time_out = 1\n") {}
};

class ConnectionLimit : public Bounded {
 protected:
  ConnectionLimit() : Bounded("connection_limit = 2\n") {}
};

class PerAddressLimit : public Bounded {
 protected:
  PerAddressLimit() : Bounded("connection_limit_per_address = 1\n") {}
};

}  // namespace

// A message past the server-wide memory budget closes its connection; the
// thread ends and the server answers.
TEST_F(MemoryBudget, MessagePastTheBudgetIsCutOff) {
  const int64_t before = settled_threads(server);
  joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::connect("127.0.0.1", server.port());
  EXPECT_LT(stream_without_end(conn.fd(), uint64_t{16} << 20), uint64_t{16} << 20);
  EXPECT_TRUE(e2e::closed_without_reply(conn));
  EXPECT_TRUE(server.log_has("request memory limit exceeded"));
  EXPECT_LE(threads_fall_to(server, before), before);
  EXPECT_TRUE(answers(server));
}

// A peer that connects and sends nothing, or sends a request only in part, is
// closed after the idle time; its thread ends.
TEST_F(IdleTimeOut, SilentAndHalfSentRequestsAreClosed) {
  const int64_t before = settled_threads(server);
  joxlib::JoxStreamExt silent = joxlib::JoxStreamExt::connect("127.0.0.1", server.port());
  joxlib::JoxStreamExt half = joxlib::JoxStreamExt::connect("127.0.0.1", server.port());
  const std::string head("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x03\x15{\"us", 15);
  ASSERT_EQ(::send(half.fd(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(e2e::closed_without_reply(silent));
  EXPECT_TRUE(e2e::closed_without_reply(half));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(server.log_has("connection idle time-out"));
  EXPECT_LE(threads_fall_to(server, before), before);
  EXPECT_TRUE(answers(server));
}

// Past the connection limit one more connection is closed at once; once the
// held ones go, the server serves again.
TEST_F(ConnectionLimit, OneMoreIsClosedAtOnce) {
  const int64_t before = settled_threads(server);
  std::vector<joxlib::JoxStreamExt> held;
  held.push_back(joxlib::JoxStreamExt::connect("127.0.0.1", server.port()));
  held.push_back(server.connect_from("127.0.0.2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    joxlib::JoxStreamExt extra = server.connect_from("127.0.0.3");
    EXPECT_TRUE(e2e::closed_without_reply(extra)) << i;
  }
  EXPECT_TRUE(server.log_has("connection from ip 127.0.0.3 refused"));
  held.clear();
  EXPECT_LE(threads_fall_to(server, before), before);
  EXPECT_TRUE(answers(server));
  // One refusal line per minute at most.
  const std::string log = server.log_text();
  EXPECT_EQ(log.find("refused"), log.rfind("refused"));
}

// One peer address cannot hold every slot: its second connection is closed
// at once while another address is served.
TEST_F(PerAddressLimit, SecondFromOneAddressIsClosed) {
  settled_threads(server);
  joxlib::JoxStreamExt held = joxlib::JoxStreamExt::connect("127.0.0.1", server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  joxlib::JoxStreamExt second = server.connect_from("127.0.0.1");
  EXPECT_TRUE(e2e::closed_without_reply(second));
  const auto other = server.request_from("127.0.0.2", CmdFlags::Login, login_text("boss", "h", "secret1"));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].mf, MsgFlags::Ok);
}

namespace {

class TinyLogSegment : public Bounded {
 protected:
  TinyLogSegment() : Bounded("log_segment_size = 100\n") {}
};

}  // namespace

// A tiny log segment is raised to 1 MiB with a warning; a burst of requests
// leaves Info answering at once, with a bounded number of threads and archives.
TEST_F(TinyLogSegment, BurstKeepsTheServerAnswering) {
  EXPECT_TRUE(server.log_has("WARN log_segment_size 100 is below 1048576 bytes; 1048576 is used"));
  const e2e::Caller boss = e2e::log_in(server, "boss", "secret1");
  std::atomic<bool> stop{false};
  std::atomic<int64_t> most_threads{0};
  std::vector<std::thread> burst;
  for (int t = 0; t < 16; ++t) {
    burst.emplace_back([&, t] {
      for (int i = 0; i < 40 && !stop; ++i) {
        server.request(CmdFlags::Login, login_text("nobody" + std::to_string(t), "h", "x"));
        int64_t seen = most_threads.load();
        const int64_t now = threads(server);
        while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const joxlib::JoxMsg reply = e2e::ask(server, CmdFlags::Info, e2e::head<joxlib::info::InfoHeader>(boss));
    EXPECT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  stop = true;
  for (auto& t : burst) t.join();
  EXPECT_LT(most_threads.load(), 100);
  int archives = 0;
  for (const auto& entry : fs::directory_iterator(server.dir() / "log")) {
    if (entry.path().string().ends_with(".tar.gz")) ++archives;
  }
  EXPECT_LE(archives, 2);
}

// Standard output on a pipe whose reader has gone: the next log line fails to
// reach it, and the server goes on serving.
TEST(ServerOutput, ClosedStandardOutputPipeIsNotFatal) {
  ServerDir server;
  server.create_admin("boss", "secret1");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  server.start(pipe_fds[1]);
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers(server)) << i;
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(server.log_has("INFO 127.0.0.1 -- login -- user:boss"));
}

// Client-supplied texts cannot start a log line of their own, and a huge one
// adds a few KiB to the log, not its size.
TEST(ServerOutput, ClientTextsInTheLogAreSingleBoundedLines) {
  ServerDir server;
  server.create_admin("boss", "secret1");
  server.start();
  const std::string forged = "--2024-01-01--00:00:00.000--INFO forged line";
  server.request(CmdFlags::Login, login_text("boss", "evil\n" + forged, "wrong"));
  ASSERT_TRUE(server.log_has("host:evil\\n" + forged));
  std::istringstream lines(server.log_text());
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind(forged, 0), 0u) << line;

  // NEL, LS and PS end a line for some readers: they are escaped by code
  // point, while a name in another script is logged as it is.
  server.request(CmdFlags::Login,
                 login_text("boss", "nel\xC2\x85" + forged + "\xE2\x80\xA8ls\xE2\x80\xA9ps", "wrong"));
  ASSERT_TRUE(server.log_has("host:nel\\x85" + forged + "\\u2028ls\\u2029ps"));
  const std::string name = "j\xC3\xB6rg-\xE6\x97\xA5\xE6\x9C\xAC";
  server.request(CmdFlags::Login, login_text(name, "h", "x"));
  ASSERT_TRUE(server.log_has("user:" + name + ","));
  for (const char* breaker : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(server.log_text().find(breaker), std::string::npos);
  }

  const uintmax_t before = fs::file_size(server.dir() / "log" / "joxs.log");
  const std::string huge(16 << 20, 'u');
  const auto reply = server.request(CmdFlags::Login, login_text(huge, "h", "x"));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].detail, "user " + huge + " doesn't exist");
  ASSERT_TRUE(server.log_has("(16777216 bytes)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uintmax_t grown = fs::file_size(server.dir() / "log" / "joxs.log") - before;
  EXPECT_LT(grown, 16u * 1024) << grown;
}
