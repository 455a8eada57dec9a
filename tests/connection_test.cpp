#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection.hpp"

// The request text of a trace line never carries a password or a session id.
TEST(Connection, RedactRequestText) {
  struct Case {
    const char* text;
    const char* logged;
  } cases[] = {
      {R"({"user":"a","uid":"0b8f-11","passwd":"p\"w"})", R"({"user":"a","uid":"<redacted>","passwd":"<redacted>"})"},
      {R"({"new_passwd" : "x", "desc":"uid"})", R"({"new_passwd":"<redacted>","desc":"uid"})"},
      {R"({"user":"passwd"})", R"({"user":"passwd"})"},
      {R"(["a","h","secret-uid"])", "<redacted>"},
      {"", "<redacted>"},
      {"  {\"uid\":\"1\"}", "{\"uid\":\"<redacted>\"}"},
      // Keys are compared decoded: an escaped name is the same key.
      {R"({"user":"a","pass\u0077d":"hunter2"})", R"({"user":"a","passwd":"<redacted>"})"},
      {R"({"\u0075id":{"x":1},"n":[1,{"passwd":[2]}],"ok":true})",
       R"({"uid":"<redacted>","n":[1,{"passwd":"<redacted>"}],"ok":true})"},
      {R"({"passwd":"unterminated)", "<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(joxs::redact_request_text(c.text), c.logged) << c.text;
}

// Every accepted socket sends without waiting for the peer's acknowledgement.
TEST(Connection, AcceptedSocketHasNoDelay) {
  const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lst, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lst, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  joxlib::JoxStreamExt accepted = joxlib::JoxStreamExt::owning(::accept(lst, nullptr, nullptr));

  auto no_delay = [](int fd) {
    int on = 0;
    socklen_t size = sizeof on;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    return on;
  };
  EXPECT_EQ(no_delay(accepted.fd()), 0);
  joxs::JoxConfig config;
  joxs::prepare_connection(accepted, config, nullptr, "127.0.0.1");
  EXPECT_NE(no_delay(accepted.fd()), 0);
  ::close(client);
  ::close(lst);
}

// Connections are counted in all and per peer address; a slot is free again
// once its holder goes.
TEST(Connection, SlotsInAllAndPerAddress) {
  joxs::ConnectionSlots slots(3, 2);
  auto a1 = slots.take("10.0.0.1");
  auto a2 = slots.take("10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.take("10.0.0.1"));  // per address
  auto b1 = slots.take("10.0.0.2");
  ASSERT_TRUE(b1);
  EXPECT_FALSE(slots.take("10.0.0.3"));  // in all
  EXPECT_EQ(slots.in_use(), 3u);
  a1.reset();
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_TRUE(slots.take("10.0.0.1"));
}
