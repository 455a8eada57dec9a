#include <gtest/gtest.h>

#include "connection.hpp"

// The request text of a trace line never carries a password or a session id.
TEST(Connection, RedactRequestText) {
  struct Case {
    const char* text;
    const char* logged;
  } cases[] = {
      {R"({"user":"a","uid":"0b8f-11","passwd":"p\"w"})", R"({"user":"a","uid":"<redacted>","passwd":"<redacted>"})"},
      {R"({"new_passwd" : "x", "desc":"uid"})", R"({"new_passwd" : "<redacted>", "desc":"uid"})"},
      {R"({"user":"passwd"})", R"({"user":"passwd"})"},
      {R"(["a","h","secret-uid"])", "<redacted>"},
      {"", "<redacted>"},
      {"  {\"uid\":\"1\"}", "  {\"uid\":\"<redacted>\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(joxs::redact_request_text(c.text), c.logged) << c.text;
}
