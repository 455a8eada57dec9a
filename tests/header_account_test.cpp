// Account records: the user, group and privilege request records (their
// record texts, required and optional fields, the array order), the three
// query items' JSON, and the masked debug renderings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joxlib/header/group.hpp"
#include "joxlib/header/privilege.hpp"
#include "joxlib/header/user.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::GroupHeader;
using joxlib::GroupQueryItem;
using joxlib::PrivilegeHeader;
using joxlib::PrivilegeQueryItem;
using joxlib::UserHeader;
using joxlib::UserQueryItem;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

// Common head shared by every request record here: user, host and uid, each a required text,
// written without braces so each test can splice it into an object.
const std::string kHead = R"("user":"a","host":"b","uid":"c")";
const std::string kGroup = "{" + kHead + R"(,"grp_name":"g"})";
// Privilege fields that follow id, kept apart so the id-less and fractional-id inputs below differ
// from a valid record only in the id.
const std::string kPrivTail = R"(,"group_name":"g","permission":"Read","path":"//p/","comment":"c"})";
const std::string kPriv = "{" + kHead + R"(,"id":3)" + kPrivTail;

// Each case pairs an input with the exact decode error message, including its line and column, for
// one of the three record types.
TEST(AccountRecords, DecodingErrors) {
  // Pointers to the decode_error instantiations let one table hold cases for all three record
  // types.
  const auto user = &decode_error<UserHeader>;
  const auto group = &decode_error<GroupHeader>;
  const auto priv = &decode_error<PrivilegeHeader>;
  // In UserHeader, groups is a single text, so a JSON list there is a type error placed just after
  // the key.
  const std::string user_groups_list = "{" + kHead + R"(,"username":"d","groups":["x","y"]})";
  const std::string group_name_key = "{" + kHead + R"(,"group_name":"g"})";
  // Privileges use the key group_name, unlike the group record's grp_name, so grp_name here is an
  // unknown key and group_name is reported missing.
  const std::string priv_grp_name = "{" + kHead + R"(,"id":3,"grp_name":"g","permission":"Read","path":"//p/","comment":"c"})";
  const std::string priv_no_id = "{" + kHead + kPrivTail;
  // permission must be a JSON string; the content is not checked, as the later case with the text
  // Boss and an empty path and comment shows.
  const std::string priv_perm_num = "{" + kHead + R"(,"id":3,"group_name":"g","permission":5,"path":"//p/","comment":"c"})";
  // The message echoes the number as parsed, 2.5, while the position is taken after the literal
  // 2.50 in the input.
  const std::string priv_frac = "{" + kHead + R"(,"id":2.50)" + kPrivTail;
  // A null first value still counts as the field being present, so the second passwd key is a
  // duplicate; the error points just past that second key, not at the end of the object.
  const std::string passwd_null = "{" + kHead + R"(,"passwd":null,"passwd":"x","username":"d"})";
  const std::string passwd_twice = "{" + kHead + R"(,"passwd":"y","passwd":"y","username":"d"})";
  // Keys are matched with exact letter case, so Grp_name is unknown and grp_name is still missing
  // when the object closes.
  const std::string group_case = "{" + kHead + R"(,"Grp_name":"g"})";
  const std::string group_email_num = "{" + kHead + R"(,"grp_name":"g","email":7})";
  // Array form needs a slot for every field, optional ones included: GroupHeader has seven (user,
  // host, uid, grp_name, email, desc, groups), so six values fail even with nulls in the optional
  // slots.
  const std::string group_array6 = R"(["a","b","c","g",null,null])";
  // PrivilegeHeader in array form takes eight values: the head, id, group_name, permission, path
  // and comment.
  const std::string priv_array7 = R"(["a","b","c",1,"g","Read","//p/"])";
  // Missing-field errors name the first absent field in declaration order and point at the closing
  // brace: in {"grp_name":"g"} that brace is column 16, and with only user and host given, uid is
  // named before grp_name, at column 23.
  const ErrorCase cases[] = {
      {"user: groups given as a list", user, user_groups_list,
       "invalid type: sequence, expected a string" + after(user_groups_list, R"("groups":)")},
      {"user: passwd twice, the first null", user, passwd_null,
       "duplicate field `passwd`" + after(passwd_null, R"(null,"passwd")")},
      {"user: passwd twice, both texts", user, passwd_twice,
       "duplicate field `passwd`" + after(passwd_twice, R"("y","passwd")")},
      {"group: the key group_name names no field", group, group_name_key,
       "missing field `grp_name`" + at_end(group_name_key)},
      {"group: keys differ in letter case", group, group_case, "missing field `grp_name`" + at_end(group_case)},
      {"group: several missing, user first", group, R"({"grp_name":"g"})", "missing field `user` at line 1 column 16"},
      {"group: uid before grp_name", group, R"({"user":"a","host":"b"})", "missing field `uid` at line 1 column 23"},
      {"group: optional text given a number", group, group_email_num,
       "invalid type: integer `7`, expected a string" + after(group_email_num, ":7")},
      {"group: array too short", group, group_array6,
       "invalid length 6, expected struct GroupHeader with 7 elements" + at_end(group_array6)},
      {"group: not a record", group, "true", "invalid type: boolean `true`, expected struct GroupHeader at line 1 column 4"},
      {"privilege: grp_name instead of group_name", priv, priv_grp_name,
       "missing field `group_name`" + at_end(priv_grp_name)},
      {"privilege: id required for every command", priv, priv_no_id, "missing field `id`" + at_end(priv_no_id)},
      {"privilege: permission is a text", priv, priv_perm_num,
       "invalid type: integer `5`, expected a string" + after(priv_perm_num, ":5")},
      {"privilege: id as a fraction", priv, priv_frac,
       "invalid type: floating point `2.5`, expected i64" + after(priv_frac, "2.50")},
      {"privilege: array too short", priv, priv_array7,
       "invalid length 7, expected struct PrivilegeHeader with 8 elements" + at_end(priv_array7)},
      {"privilege: not a record", priv, R"("x")", R"(invalid type: string "x", expected struct PrivilegeHeader at line 1 column 3)"},
      {"user: not a record", user, "[]", "invalid length 0, expected struct UserHeader with 10 elements at line 1 column 2"},
      {"group: required only", group, kGroup, ""},
      {"privilege: any permission text", priv, "{" + kHead + R"(,"id":3,"group_name":"g","permission":"Boss","path":"","comment":""})", ""},
  };
  record_cases::run_cases(cases);
}

// Array form fills fields strictly by position in declaration order, with null standing for an
// absent optional text.
TEST(AccountRecords, ArrayFormFollowsDeclarationOrder) {
  const auto g = joxlib::from_str<GroupHeader>(R"(["u","h","s","grp",null,"dsc","p1,p2"])");
  EXPECT_EQ(g.user, "u");
  EXPECT_EQ(g.host, "h");
  EXPECT_EQ(g.uid, "s");
  EXPECT_EQ(g.grp_name, "grp");
  EXPECT_EQ(g.email, std::nullopt);
  EXPECT_EQ(g.desc, std::optional<std::string>("dsc"));
  EXPECT_EQ(g.groups, std::optional<std::string>("p1,p2"));

  // UserHeader's ten positions run user, host, uid, username, fullname, passwd, new_passwd,
  // groups, email, desc.
  const auto u = joxlib::from_str<UserHeader>(R"(["u","h","s","ann","Ann A","old","new",":+dev","a@x","d"])");
  EXPECT_EQ(u.username, "ann");
  EXPECT_EQ(u.fullname, std::optional<std::string>("Ann A"));
  EXPECT_EQ(u.passwd, std::optional<std::string>("old"));
  EXPECT_EQ(u.new_passwd, std::optional<std::string>("new"));
  EXPECT_EQ(u.groups, std::optional<std::string>(":+dev"));
  EXPECT_EQ(u.email, std::optional<std::string>("a@x"));
  EXPECT_EQ(u.desc, std::optional<std::string>("d"));

  // id sits fourth, straight after the head, as a JSON integer.
  const auto p = joxlib::from_str<PrivilegeHeader>(R"(["u","h","s",7,"grp","Write","//a/","why"])");
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.group_name, "grp");
  EXPECT_EQ(p.permission, "Write");
  EXPECT_EQ(p.path, "//a/");
  EXPECT_EQ(p.comment, "why");

  // The object form with the optional texts left out or null gives none.
  const auto o = joxlib::from_str<GroupHeader>("{" + kHead + R"(,"groups":null,"grp_name":"g"})");
  EXPECT_FALSE(o.email || o.desc || o.groups);
}

// Query items are reply rows: every key is written, in declaration order, with no whitespace, and
// texts are JSON-escaped.
TEST(AccountRecords, QueryItemsWriteEveryKeyInOrder) {
  // Fields are positional: name, fullname, email, desc, group, user, host, time; the quotes and
  // newline come out as \" and \n, and the empty email stays an empty string rather than becoming
  // null.
  const UserQueryItem u{"ann", "Ann \"A\"", "", "line1\nline2", "dev,ops", "admin", "pc1", 1700000000000};
  EXPECT_EQ(joxlib::to_json(u),
            R"({"name":"ann","fullname":"Ann \"A\"","email":"","desc":"line1\nline2","group":"dev,ops",)"
            R"("user":"admin","host":"pc1","time":1700000000000})");
  const GroupQueryItem g{"dev", "d@x", "Équipe", "", "admin", "pc1", -1};
  EXPECT_EQ(joxlib::to_json(g),
            R"({"name":"dev","email":"d@x","desc":"Équipe","group":"","user":"admin","host":"pc1","time":-1})");
  // A privilege row leads with its integer id, then group, permission, path and comment, then the
  // requester's user, host and time.
  const PrivilegeQueryItem p{4, "dev", "Read", "//a/", "c", "admin", "pc1", 5};
  EXPECT_EQ(joxlib::to_json(p),
            R"({"id":4,"group_name":"dev","permission":"Read","path":"//a/","comment":"c","user":"admin",)"
            R"("host":"pc1","time":5})");
  // A list is one compact array; an empty list is "[]".
  EXPECT_EQ(joxlib::to_json(std::vector<GroupQueryItem>{g, g}),
            "[" + joxlib::to_json(g) + "," + joxlib::to_json(g) + "]");
  EXPECT_EQ(joxlib::to_json(std::vector<PrivilegeQueryItem>{}), "[]");
}

// to_debug gives a struct-like text in which uid, passwd and new_passwd show as <redacted> and
// optional texts as Some(...) or None.
TEST(AccountRecords, DebugRenderingsMaskSecrets) {
  const auto u = joxlib::from_str<UserHeader>(
      R"({"user":"a","host":"b","uid":"sess-1","username":"d","fullname":"F","passwd":"pw1","new_passwd":"pw2"})");
  const std::string ud = joxlib::to_debug(u);
  EXPECT_EQ(ud,
            R"(UserHeader { user: "a", host: "b", uid: <redacted>, username: "d", fullname: Some("F"), )"
            R"(passwd: <redacted>, new_passwd: <redacted>, groups: None, email: None, desc: None })");
  // Searches the whole rendering so a secret leaking into any slot, not only its own, is caught.
  for (const char* secret : {"sess-1", "pw1", "pw2"}) EXPECT_EQ(ud.find(secret), std::string::npos) << secret;

  // Non-secret texts are quoted and escaped in this rendering, so the quote inside grp_name comes
  // out as \".
  const auto g = joxlib::from_str<GroupHeader>(R"(["u","h","sess-2","g\"x",null,"d",null])");
  EXPECT_EQ(joxlib::to_debug(g),
            R"(GroupHeader { user: "u", host: "h", uid: <redacted>, grp_name: "g\"x", email: None, )"
            R"(desc: Some("d"), groups: None })");

  // A negative id is shown as a plain integer; in a privilege header only uid is masked.
  const auto p = joxlib::from_str<PrivilegeHeader>(R"(["u","h","sess-3",-2,"g","Read","//a/","c"])");
  EXPECT_EQ(joxlib::to_debug(p),
            R"(PrivilegeHeader { user: "u", host: "h", uid: <redacted>, id: -2, group_name: "g", )"
            R"(permission: "Read", path: "//a/", comment: "c" })");
}

}  // namespace
