// What one careless or hostile peer can do to the real binary, and what it
// cannot: hold memory past the request bounds, hold connections past the
// limits or for longer than the idle time, stop the server through its
// standard output or its log rolling, or write forged or huge log lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// One message of 1 MiB is charged 3 MiB: the least budget is 6 MiB, and each
// address's share 3 MiB.
class MemoryBudget : public Bounded {
 protected:
  MemoryBudget() : Bounded("request_size_limit = 1048576\nrequest_memory_limit = 6291456\n") {}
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

// While one connection holds most of its address's share, a second message
// from that address past what is left closes its connection; another address
// still gets in, and small requests from the first one too (they are charged
// to their connection's reserve). The threads end and the server answers.
TEST_F(MemoryBudget, MessagePastTheAddressShareIsCutOff) {
  const int64_t before = settled_threads(server);
  joxlib::JoxStreamExt holder = server.connect_from("127.0.0.2");
  stream_without_end(holder.fd(), 900 << 10);  // charged 3 MiB as it grows to 1 MiB
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  joxlib::JoxStreamExt second = server.connect_from("127.0.0.2");
  EXPECT_LT(stream_without_end(second.fd(), uint64_t{16} << 20), uint64_t{16} << 20);
  EXPECT_TRUE(e2e::closed_without_reply(second));
  EXPECT_TRUE(server.log_has("request memory limit exceeded"));
  const auto small = server.request_from("127.0.0.2", CmdFlags::Login, login_text("boss", "h", "secret1"));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].mf, MsgFlags::Ok);
  joxlib::JoxStreamExt other = server.connect_from("127.0.0.3");
  stream_without_end(other.fd(), 900 << 10);
  ::shutdown(other.fd(), SHUT_WR);
  // Taken whole: the rest of the message never comes, so nothing is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string log = server.log_text();
  EXPECT_EQ(log.find("request memory limit exceeded"), log.rfind("request memory limit exceeded"));
  holder = joxlib::JoxStreamExt(-1);
  other = joxlib::JoxStreamExt(-1);
  EXPECT_LE(threads_fall_to(server, before), before);
  EXPECT_TRUE(answers(server));
}

// A peer that connects and sends nothing, or sends a request only in part, is
// closed once the idle time from the accept has passed without the whole
// request; its thread ends.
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
  EXPECT_TRUE(server.log_has("request message time-out"));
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
  // The reply quotes 4 KiB of the name, marked as cut.
  const std::string cut = "user " + huge.substr(0, 4096) + "... (16777216 bytes) doesn't exist";
  EXPECT_TRUE(reply[0].detail == cut) << reply[0].detail.size() << " bytes: " << reply[0].detail.substr(0, 64);
  ASSERT_TRUE(server.log_has("(16777216 bytes)"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uintmax_t grown = fs::file_size(server.dir() / "log" / "joxs.log") - before;
  EXPECT_LT(grown, 16u * 1024) << grown;
}

namespace {

// With 16 MiB messages charged 48 MiB each, 128 MiB hold two at once.
class HeldRequests : public ::testing::Test {
 protected:
  HeldRequests() : server("request_size_limit = 16777216\nrequest_memory_limit = 134217728\n") {}
  void SetUp() override {
    server.create_admin("boss", "secret1");
    // Under the address sanitizer, freed memory would wait in its quarantine,
    // resident, and hide what the server itself holds.
    const char* had = std::getenv("ASAN_OPTIONS");
    const std::string before = had != nullptr ? had : "";
    ::setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    server.start();
    if (had != nullptr) {
      ::setenv("ASAN_OPTIONS", before.c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  ServerDir server;
};

}  // namespace

// Twenty peers at twenty addresses each send a 15 MiB Login (the name or the
// password) and never read the answer: the server's resident memory, sampled
// every 20 ms, grows by at most 192 MiB, and a client at another address is
// answered all the while.
TEST_F(HeldRequests, UnreadHugeLoginsStayWithinTheBudget) {
  const std::string big(15 << 20, 'u');
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"user name", login_text(big, "h", "x")},
      {"password", login_text("boss", "h", big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t base_kib = status_value(server.pid(), "VmRSS");
    std::atomic<bool> holding{true};
    std::atomic<int64_t> peak_kib{base_kib};
    std::thread sampler([&] {
      for (int i = 0; i < 3000 && holding; ++i) {
        const int64_t now = status_value(server.pid(), "VmRSS");
        if (now > peak_kib) peak_kib = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::atomic<bool> sending{true};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::thread other([&] {
      for (int i = 0; i < 400 && (sending || i < 3); ++i) {
        const auto msgs = server.request_from("127.0.2.1", CmdFlags::Login, login_text("boss", "h", "secret1"));
        (msgs.size() == 1 && msgs[0].mf == MsgFlags::Ok ? answered : refused)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::optional<joxlib::JoxStreamExt>> peers(20);
    std::vector<std::thread> senders;
    for (int k = 0; k < 20; ++k) {
      senders.emplace_back([&, k] {
        try {
          peers[k] = server.connect_from("127.0.1." + std::to_string(k + 1));
          peers[k]->send_bytes(std::string{3, 21} + c.text);
        } catch (const joxlib::JoxError&) {
          // Refused past the budget: the server closed the connection.
        }
      });
    }
    for (auto& t : senders) t.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // held, unread
    sending = false;
    other.join();
    holding = false;
    sampler.join();
    peers.clear();
    const int64_t grown_kib = peak_kib - base_kib;
    std::printf("%s: resident memory grew by %lld KiB at most, %d answers to another address\n", c.what,
                static_cast<long long>(grown_kib), answered.load());
    EXPECT_LE(grown_kib, 192 * 1024) << "resident memory grew by " << grown_kib << " KiB";
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GE(answered.load(), 3);
  }
}

namespace {

class ShortIdle : public Bounded {
 protected:
  ShortIdle() : Bounded("idle_time_out = 2\nconnection_limit = 2\n") {}
};

// Sends `raw` on `fd` one byte per `gap`, stopping once the server has closed
// the connection; gives the time from the first byte to the close (or to the
// end of the bytes, 20 s at most).
std::chrono::milliseconds trickle_until_closed(int fd, const std::string& raw, std::chrono::milliseconds gap) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + std::chrono::seconds(20);
  for (size_t i = 0; i <= raw.size() && std::chrono::steady_clock::now() < limit; ++i) {
    if (i < raw.size() && ::send(fd, raw.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;  // closed (or reset)
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A request message: the header and payload of one data frame, then the end frame.
std::string request_frames(const std::string& request) {
  std::string raw(10, '\0');
  raw[9] = static_cast<char>(request.size());
  raw[8] = static_cast<char>(request.size() >> 8);
  raw += request;
  std::string end(10, '\0');
  end[1] = 1;
  end[9] = static_cast<char>(128);
  raw += end + joxlib::digest_text(request);
  for (int i = 7; i >= 0; --i) raw.push_back(static_cast<char>(request.size() >> (8 * i)));
  return raw;
}

}  // namespace

// A connection holds its slot no longer than the idle time without progress
// that counts: a request whose header or body trickles in, or that never
// comes, is closed within the idle time, its one-second tick and half a
// second of the accept.
TEST_F(ShortIdle, TrickledOrSilentRequestsLoseTheirSlot) {
  const std::string request = request_frames(std::string{3, 21} + login_text("boss", "h", "secret1"));
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"header", request},
      {"body", request.substr(10)},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    joxlib::JoxStreamExt conn = server.connect_from("127.0.0.2");
    std::string sent = c.sent;
    if (std::string(c.what) == "body") {
      ASSERT_EQ(::send(conn.fd(), request.data(), 10, MSG_NOSIGNAL), 10);
    }
    const auto took = trickle_until_closed(conn.fd(), sent, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << took.count() << " ms";
  }
}

// Two slots held by connections trickling their headers (a byte every 1.5 s,
// which never lets the connection fall idle) are free again, and a third
// client served, within 4.5 s.
TEST_F(ShortIdle, TricklingConnectionsFreeTheirSlotsInTime) {
  const std::string request = request_frames(std::string{3, 21} + login_text("boss", "h", "secret1"));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> tricklers;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    tricklers.emplace_back([&, from] {
      joxlib::JoxStreamExt conn = server.connect_from(from);
      trickle_until_closed(conn.fd(), request, std::chrono::milliseconds(1500));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool served = false;
  for (int i = 0; i < 200 && !served && std::chrono::steady_clock::now() - start < std::chrono::seconds(15); ++i) {
    try {
      const auto msgs = server.request_from("127.0.0.4", CmdFlags::Login, login_text("boss", "h", "secret1"));
      served = msgs.size() == 1 && msgs[0].mf == MsgFlags::Ok;
    } catch (const joxlib::JoxError&) {
      // Refused while no slot is free: closed at once, perhaps reset.
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto& t : tricklers) t.join();
  EXPECT_TRUE(served);
  EXPECT_LT(took, std::chrono::milliseconds(4500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}
