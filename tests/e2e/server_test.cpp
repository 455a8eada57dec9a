// The real binary: start-up, refusals, dispatch, the set-up dialogue, the
// repair of interrupted submits, and many clients at once.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

#include "e2e/fixture.hpp"
#include "joxlib/error.hpp"

using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::MsgFlags;

namespace {

// Builds a raw request as the server reads it: byte 0 is the protocol version, byte 1 the command
// code, then the body text, so message_of(3, 21, "{}") is the four bytes 0x03 0x15 '{' '}'.
std::string message_of(uint8_t version, uint8_t code, const std::string& text) {
  std::string m;
  m.push_back(static_cast<char>(version));
  m.push_back(static_cast<char>(code));
  return m + text;
}

}  // namespace

// With no account created, the binary only logs its reminder and still exits 0; it never starts
// serving.
TEST(ServerStartup, NoAccountLogsReminderAndExitsZero) {
  ServerDir server;
  const e2e::Exit exit = server.run({});
  EXPECT_EQ(exit.code, 0) << exit.err;
  EXPECT_NE(exit.out.find("ERROR Please run \"joxs init\" to initialize admin user."), std::string::npos) << exit.out;
  EXPECT_NE(server.log_text().find("INFO joxs version: 1.4.0"), std::string::npos);
  // Start-up made its roots and tables beside the executable.
  EXPECT_TRUE(std::filesystem::is_directory(server.dir() / "root"));
  EXPECT_TRUE(std::filesystem::is_directory(server.dir() / "data"));
  EXPECT_TRUE(std::filesystem::exists(server.dir() / "user.db"));
}

TEST(ServerStartup, AddressInUseExitsOneWithErrorLine) {
  ServerDir first;
  first.create_admin("boss", "secret1");
  first.start();
  ServerDir second;
  second.create_admin("boss", "secret1");
  // The second server is pointed at the port the first one already holds, so its listen fails and
  // the exact stderr line can be checked.
  std::ofstream(second.dir() / "joxs.cfg") << "ip_port = 127.0.0.1:" << first.port() << "\n";
  const e2e::Exit exit = second.run({});
  EXPECT_EQ(exit.code, 1);
  const std::string prefix = "Error: JoxError { detail: \"failed to listen on 127.0.0.1:" +
                             std::to_string(first.port()) + ", err:Address already in use (os error 98)\" }\n";
  EXPECT_EQ(exit.err, prefix);
  EXPECT_NE(second.log_text().find("ERROR failed to listen on 127.0.0.1:"), std::string::npos);
}

TEST(ServerStartup, MalformedConfigIsAnErrorLine) {
  ServerDir server("login_failed_tolerance = many\n");
  const e2e::Exit exit = server.run({});
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(exit.err.rfind("Error: JoxError { detail: \"error in config file ", 0), 0u) << exit.err;
  EXPECT_NE(exit.err.find("line 2"), std::string::npos) << exit.err;
}

// Each test gets a started server with the administrator "boss".
class ServerRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    server.start();
  }
  // Two hundred clients at once come from one address: room for them all.
  ServerDir server{"connection_limit_per_address = 1000\n"};
};

TEST_F(ServerRunning, RefusedRequestsCloseWithoutReply) {
  // Only version byte 3 is accepted, so 2 and 4 are refused. In the fourth body, 0xFF follows the
  // 9 bytes of {"user":", which gives "index 9" in the log.
  const std::string cases[] = {
      std::string("\x03\x01", 2),                      // too short
      message_of(2, 21, "{}"),                         // older protocol
      message_of(4, 21, "{}"),                         // newer protocol
      message_of(3, 21, "{\"user\":\"\xFF\"}"),        // not UTF-8
      message_of(3, 0, "\xC3"),                        // encoding is checked before the code
  };
  for (const std::string& m : cases) {
    joxlib::JoxStreamExt conn = server.send_raw(m);
    // The trace names the command from byte 1, or from 0 when the message is shorter than two
    // bytes.
    EXPECT_TRUE(e2e::closed_without_reply(conn)) << joxlib::cmd_name(joxlib::cmd_from_byte(m.size() > 1 ? m[1] : 0));
  }
  EXPECT_TRUE(server.log_has(" -- error bytes length"));
  EXPECT_TRUE(server.log_has("ERROR error bytes length"));
  EXPECT_TRUE(server.log_has(" -- socket version error"));
  EXPECT_TRUE(server.log_has("socket version error, please update client to the same version with joxs, current joxs "
                     "version is 1.4.0"));
  EXPECT_TRUE(server.log_has("ERROR invalid utf-8 sequence of 1 bytes from index 9"));
  EXPECT_TRUE(server.log_has("ERROR incomplete utf-8 byte sequence from index 0"));
  // A refused request closes only that connection, not the server.
  EXPECT_TRUE(server.running());
}

TEST_F(ServerRunning, UnknownCodesGetOneError) {
  // Codes 0, 19, 51 and 255 all resolve to the same unknown command, and each gets exactly one
  // Error message.
  for (int code : {0, 19, 51, 255}) {
    joxlib::JoxStreamExt conn = server.send_raw(message_of(3, static_cast<uint8_t>(code), "{}"));
    const auto msgs = e2e::read_all(conn);
    ASSERT_EQ(msgs.size(), 1u) << code;
    EXPECT_EQ(msgs[0].mf, MsgFlags::Error);
    EXPECT_EQ(msgs[0].detail, "unknown command 'Unknown'");
  }
  EXPECT_TRUE(server.log_has("INFO connected from ip 127.0.0.1"));
}

TEST_F(ServerRunning, ManyClientsAtOnceAreAllAnswered) {
  constexpr int kClients = 200;
  // Every thread spins on `go` so that all 200 connect together. A thrown JoxError is swallowed
  // and only leaves `answered` short, so the equality check below catches it.
  std::atomic<int> answered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      try {
        joxlib::JoxStreamExt conn = server.send_raw(message_of(3, 0, "{}"));
        const auto msgs = e2e::read_all(conn);
        if (msgs.size() == 1 && msgs[0].detail == "unknown command 'Unknown'") ++answered;
      } catch (const joxlib::JoxError&) {
      }
    });
  }
  go = true;
  for (auto& t : clients) t.join();
  // The time includes thread creation and joining: for example, 200 answers in 0.5 s are reported
  // as 400 requests/s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(answered.load(), kClients);
  RecordProperty("requests_per_second", std::to_string(static_cast<int>(kClients / seconds)));
  std::printf("%d requests answered in %.3f s (%.0f requests/s)\n", kClients, seconds, kClients / seconds);
  // Still serving afterwards.
  joxlib::JoxStreamExt conn = server.send_raw(message_of(3, 51, "{}"));
  EXPECT_EQ(e2e::read_all(conn).size(), 1u);
}

// Login bodies that fail to decode come back as one Error carrying the decoder's own text.
TEST_F(ServerRunning, HandlerDecodingErrorReachesTheClientWithItsText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"user":"boss","host":"h","uid":""})", "missing field `passwd` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    const auto msgs = server.request(CmdFlags::Login, c.text);
    ASSERT_EQ(msgs.size(), 1u) << c.text;
    EXPECT_EQ(msgs[0].mf, MsgFlags::Error);
    EXPECT_EQ(msgs[0].detail, c.error);
  }
}
