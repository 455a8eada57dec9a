// Session and server-information records: login, logout, unlock-login and
// information requests (record texts, required fields, the hand-written
// login lines that never show a secret), and SerInfo's JSON with its
// unsigned values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "joxlib/header/info.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/header/logout.hpp"
#include "joxlib/header/unlock_login.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::LoginHeader;
using joxlib::LogoutHeader;
using joxlib::SerInfo;
using joxlib::UnLockLoginHeader;
using joxlib::info::InfoHeader;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

// Pointers to decode_error instantiations let one table mix cases for the four session record
// types.
TEST(SessionRecords, DecodingErrors) {
  const auto login = &decode_error<LoginHeader>;
  const auto logout = &decode_error<LogoutHeader>;
  const auto unlock = &decode_error<UnLockLoginHeader>;
  const auto info = &decode_error<InfoHeader>;
  // Even with an empty uid, login still requires passwd, and a null or numeric passwd is refused
  // as not being a string.
  const std::string no_passwd = R"({"user":"a","host":"b","uid":""})";
  const std::string null_passwd = R"({"user":"a","host":"b","uid":"","passwd":null})";
  const std::string num_passwd = R"({"user":"a","host":"b","uid":"","passwd":1234})";
  // Three values are one short; the login array needs user, host, uid and passwd.
  const std::string login3 = R"(["a","b",""])";
  // Without name, unlock-login reports name; with both uid and name absent, it reports uid, since
  // uid is declared before name.
  const std::string unlock_no_name = R"({"user":"a","host":"b","uid":"c"})";
  const std::string unlock_no_uid = R"({"host":"b","user":"a"})";
  // Logout needs three values, user, host and uid; "{}x" then shows that a missing field is
  // reported before the trailing x is looked at.
  const std::string logout2 = R"(["a","b"])";
  const std::string info_no_host = R"({"user":"a","uid":"c"})";
  const ErrorCase cases[] = {
      {"login: passwd required", login, no_passwd, "missing field `passwd`" + at_end(no_passwd)},
      {"login: passwd null", login, null_passwd, "invalid type: null, expected a string" + after(null_passwd, "null")},
      {"login: passwd number", login, num_passwd, "invalid type: integer `1234`, expected a string" + after(num_passwd, "1234")},
      {"login: array of three", login, login3, "invalid length 3, expected struct LoginHeader with 4 elements" + at_end(login3)},
      {"login: not a record", login, "null", "invalid type: null, expected struct LoginHeader at line 1 column 4"},
      {"login: empty passwd and uid", login, R"({"user":"a","host":"b","uid":"","passwd":""})", ""},
      {"unlock: name required", unlock, unlock_no_name, "missing field `name`" + at_end(unlock_no_name)},
      {"unlock: uid before name", unlock, unlock_no_uid, "missing field `uid`" + at_end(unlock_no_uid)},
      {"unlock: not a record", unlock, "1.5", "invalid type: floating point `1.5`, expected struct UnLockLoginHeader at line 1 column 3"},
      {"unlock: array too short", unlock, "[]", "invalid length 0, expected struct UnLockLoginHeader with 4 elements at line 1 column 2"},
      {"logout: array of two", logout, logout2, "invalid length 2, expected struct LogoutHeader with 3 elements" + at_end(logout2)},
      {"logout: empty object, missing field before trailing text", logout, "{}x", "missing field `user` at line 1 column 2"},
      {"info: host missing", info, info_no_host, "missing field `host`" + at_end(info_no_host)},
      {"info: array too short", info, R"(["a"])", "invalid length 1, expected struct InfoHeader with 3 elements at line 1 column 5"},
      {"info: not a record", info, R"("i")", R"(invalid type: string "i", expected struct InfoHeader at line 1 column 3)"},
  };
  // The empty-secrets login case expects no error, so empty passwd and uid texts are accepted.
  record_cases::run_cases(cases);
}

// In array form, login reads user, host, uid, passwd, and unlock-login reads its target name
// fourth, where login has passwd.
TEST(SessionRecords, ArrayOrderAndSharedText) {
  const auto l = joxlib::from_str<LoginHeader>(R"(["ann","pc1","sess","pw"])");
  EXPECT_EQ(l.user, "ann");
  EXPECT_EQ(l.host, "pc1");
  EXPECT_EQ(l.uid, "sess");
  EXPECT_EQ(l.passwd, "pw");
  const auto u = joxlib::from_str<UnLockLoginHeader>(R"(["admin","pc1","sess","ann"])");
  EXPECT_EQ(u.user, "admin");
  EXPECT_EQ(u.name, "ann");

  // Logout and information requests read the same text; extra keys are passed over.
  const std::string text = R"({"passwd":"x","uid":"s","host":"h","user":"u"})";
  const auto lo = joxlib::from_str<LogoutHeader>(text);
  const auto in = joxlib::from_str<InfoHeader>(text);
  EXPECT_EQ(lo.user, "u");
  EXPECT_EQ(lo.host, "h");
  EXPECT_EQ(lo.uid, "s");
  EXPECT_EQ(in.user, "u");
  EXPECT_EQ(in.host, "h");
  EXPECT_EQ(in.uid, "s");
}

// Login and unlock-login share one hand-written "login -> user:..., host:..." line that leaves out
// uid, passwd and even the unlock target name. Logout and information requests use the struct form
// with uid shown as `<redacted>` and texts escaped, as the "h\t" host shows.
TEST(SessionRecords, RenderingsShowNoSecret) {
  struct {
    const char* name;
    std::string rendering;
    std::string expected;
  } const cases[] = {
      {"login", joxlib::to_debug(LoginHeader{"ann", "pc1", "sess-1", "pw-1"}), "login -> user:ann, host:pc1"},
      {"login with empty secrets", joxlib::to_debug(LoginHeader{"ann", "pc1", "", ""}), "login -> user:ann, host:pc1"},
      {"login texts unescaped", joxlib::to_debug(LoginHeader{"a\"n\nn", "p\\c", "sess-1", "pw-1"}),
       "login -> user:a\"n\nn, host:p\\c"},
      {"unlock login", joxlib::to_debug(UnLockLoginHeader{"admin", "pc1", "sess-1", "ann"}),
       "login -> user:admin, host:pc1"},
      {"logout", joxlib::to_debug(LogoutHeader{"u", "h", "sess-1"}),
       R"(LogoutHeader { user: "u", host: "h", uid: <redacted> })"},
      {"info", joxlib::to_debug(InfoHeader{"u", "h\t", "sess-1"}),
       R"(InfoHeader { user: "u", host: "h\t", uid: <redacted> })"},
  };
  // Each rendering must equal its expected text and contain neither the session text nor the
  // password text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rendering, c.expected) << c.name;
    for (const char* secret : {"sess-1", "pw-1"}) EXPECT_EQ(c.rendering.find(secret), std::string::npos) << c.name;
  }
}

// The four login numbers are unsigned 64-bit values. The server online time is a preformatted text
// written as given, with the non-ASCII µ kept raw.
TEST(SessionRecords, SerInfoText) {
  const SerInfo defaults{"1.4.0", "0.0.0.0:7000", "/srv/joxs/root", "/srv/joxs/data", 720, 10, 30, 5, "1.5µs"};
  EXPECT_EQ(joxlib::to_json(defaults),
            R"({"ser_version":"1.4.0","ip_port":"0.0.0.0:7000","arc_root":"/srv/joxs/root",)"
            R"("hash_data_root":"/srv/joxs/data","login_expired_time":720,"login_failed_tolerance":10,)"
            R"("login_failed_sleep":30,"password_min_length":5,"server_online_time":"1.5µs"})");

  // UINT64_MAX and UINT64_MAX - 1 must come out as full decimal digits, with no sign or exponent,
  // and the quote and backslash in the two paths must be escaped.
  const SerInfo extreme{"1.4.0", "[::1]:1", "/r\"t", "C:\\d", UINT64_MAX, 0, UINT64_MAX - 1, 1, "3s"};
  EXPECT_EQ(joxlib::to_json(extreme),
            R"({"ser_version":"1.4.0","ip_port":"[::1]:1","arc_root":"/r\"t","hash_data_root":"C:\\d",)"
            R"("login_expired_time":18446744073709551615,"login_failed_tolerance":0,)"
            R"("login_failed_sleep":18446744073709551614,"password_min_length":1,"server_online_time":"3s"})");
}

}  // namespace
