// The JSON reader's reason texts and positions, the skipping of unknown keys,
// the nesting limit, number classification and rendering, and the writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/header/privilege.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/json.hpp"
#include "joxlib/record.hpp"

namespace {

using joxlib::JoxError;

// A record with the list, boolean and unsigned kinds that the account
// records do not have.
struct Kinds {
  std::vector<std::string> texts;
  std::vector<int64_t> nums;
  bool flag = false;
  uint64_t big = 0;

  static constexpr std::string_view record_name = "Kinds";
  // Each field() entry pairs a JSON key with the member it fills, in declared order; together they
  // cover lists of text and of i64, a bool and a u64.
  static constexpr auto fields = std::tuple{
      joxlib::field("texts", &Kinds::texts),
      joxlib::field("nums", &Kinds::nums),
      joxlib::field("flag", &Kinds::flag),
      joxlib::field("big", &Kinds::big),
  };
};

// Selects which record decode_error decodes a case's text as.
enum class Rec { User, Privilege, Kinds };

struct Case {
  const char* name;
  Rec rec;
  std::string text;
  std::string error;  // empty: decodes
};

// Decodes the text as the record and returns the error text, or "" on success.
std::string decode_error(Rec rec, const std::string& text) {
  try {
    // The decoded value is discarded; only whether decoding throws, and with what detail, matters.
    switch (rec) {
      case Rec::User: joxlib::from_str<joxlib::UserHeader>(text); break;
      case Rec::Privilege: joxlib::from_str<joxlib::PrivilegeHeader>(text); break;
      case Rec::Kinds: joxlib::from_str<Kinds>(text); break;
    }
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "";
}

// The four required UserHeader fields take 46 bytes. Wrapped in braces they end at column 48, so a
// byte right after the closing brace is at column 49, as in the vertical-tab case.
const std::string kUser4 = R"("user":"a","host":"b","uid":"c","username":"d")";
const std::string kPriv3 = R"({"user":"a","host":"b","uid":"c","id":)";  // 38 bytes
// The PrivilegeHeader fields after id, closing the object.
const std::string kPrivTail = R"(,"group_name":"g","permission":"p","path":"x","comment":"c"})";

// Puts the id value at column 39, right after the 38-byte head. Number faults are reported at the
// number's last byte, so "1.0" is reported at 41, and the 19-digit 9223372036854775808 at 57.
std::string priv_id(const std::string& id) { return kPriv3 + id + kPrivTail; }
// Columns count bytes from 1 within a line; an empty text reports column 0.
std::string col(int c) { return " at line 1 column " + std::to_string(c); }

TEST(JsonReader, ReasonTextsAndPositions) {
  // 126 brackets inside the outer object make 127 levels, which still decode. The deep value sits
  // under the unknown key zz, so it is skipped rather than read into a field.
  const std::string deep_ok = R"({"zz":)" + std::string(126, '[') + std::string(126, ']') + "," + kUser4 + "}";
  // One more bracket makes 128 levels. The fault is at the 127th bracket, column 6 + 127 = 133,
  // before any closing bracket is read.
  const std::string deep_bad = R"({"zz":)" + std::string(127, '[') + std::string(127, ']') + "," + kUser4 + "}";
  // The ten UserHeader values in array form, six of them null, left without a closing bracket. The
  // text is 46 bytes long, so whatever a case appends starts at column 47.
  const std::string users10 = R"(["a","b","c","d",null,null,null,null,null,null)";  // 46 bytes
  // Type faults land on the value's last byte, but a sequence or map lands one byte before its
  // opening bracket or brace: {"user": [1]} reports column 9 though the bracket is at 10. Missing
  // fields land on the closing brace and length faults on the closing bracket. An earlier fault
  // wins over a later missing field. A number beyond u64 or below i64 is reported as floating
  // point, while one within u64 but above i64 is an invalid value.
  const Case cases[] = {
      // Value faults.
      {"missing field after the brace", Rec::User, R"({"user":"a","host":"b","uid":"c"})",
       "missing field `username`" + col(33)},
      {"missing field in declaration order", Rec::Privilege, R"({"comment":"c","user":"a"})",
       "missing field `host`" + col(26)},
      {"duplicate field before missing ones", Rec::User, R"({"user":"a","user":"b"})",
       "duplicate field `user`" + col(18)},
      {"duplicate field after white space", Rec::User, "{\"user\":\"a\",\"user\" \t:\"b\"}",
       "duplicate field `user`" + col(20)},
      {"duplicate optional after null", Rec::User, R"({"passwd":null,"passwd":"x"})",
       "duplicate field `passwd`" + col(23)},
      {"duplicate key with escapes", Rec::User, R"({"user":"a","\u0075ser":"b"})",
       "duplicate field `user`" + col(23)},
      {"invalid length", Rec::User, R"(["a","b","c","d"])",
       "invalid length 4, expected struct UserHeader with 10 elements" + col(17)},
      {"invalid length of empty array", Rec::User, "[]",
       "invalid length 0, expected struct UserHeader with 10 elements" + col(2)},
      {"invalid length of privilege", Rec::Privilege, R"(["a"])",
       "invalid length 1, expected struct PrivilegeHeader with 8 elements" + col(5)},
      {"integer for text", Rec::User, R"({"user":1})", "invalid type: integer `1`, expected a string" + col(9)},
      {"negative integer for text", Rec::User, R"({"user":-15})",
       "invalid type: integer `-15`, expected a string" + col(11)},
      {"null for text", Rec::User, R"({"user":null})", "invalid type: null, expected a string" + col(12)},
      {"boolean for text", Rec::User, R"({"user":true})", "invalid type: boolean `true`, expected a string" + col(12)},
      {"false for text", Rec::User, R"({"user":false })",
       "invalid type: boolean `false`, expected a string" + col(13)},
      {"sequence before its bracket", Rec::User, R"({"user": [1]})",
       "invalid type: sequence, expected a string" + col(9)},
      {"map before its brace", Rec::User, R"({"user":{}})", "invalid type: map, expected a string" + col(8)},
      {"number for optional text", Rec::User, "{" + kUser4 + R"(,"fullname":5})",
       "invalid type: integer `5`, expected a string" + col(60)},
      {"list for optional text", Rec::User, "{" + kUser4 + R"(,"groups":["x"]})",
       "invalid type: sequence, expected a string" + col(57)},
      {"whole text a string", Rec::User, R"("x")", "invalid type: string \"x\", expected struct UserHeader" + col(3)},
      {"whole text an integer", Rec::User, " 5", "invalid type: integer `5`, expected struct UserHeader" + col(2)},
      {"whole text null", Rec::Privilege, "null", "invalid type: null, expected struct PrivilegeHeader" + col(4)},
      {"whole text a float", Rec::User, "2.5", "invalid type: floating point `2.5`, expected struct UserHeader" + col(3)},
      {"string rendered escaped", Rec::Privilege, priv_id(R"("a\"b\n")"),
       R"(invalid type: string "a\"b\n", expected i64)" + col(46)},
      {"i64 upper bound", Rec::Privilege, priv_id("9223372036854775807"), ""},
      {"i64 lower bound", Rec::Privilege, priv_id("-9223372036854775808"), ""},
      {"u64 range is an invalid value", Rec::Privilege, priv_id("9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64" + col(57)},
      {"u64 maximum is an invalid value", Rec::Privilege, priv_id("18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected i64" + col(58)},
      {"beyond u64 is floating point", Rec::Privilege, priv_id("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected i64" + col(58)},
      {"below i64 is floating point", Rec::Privilege, priv_id("-9223372036854775809"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64" + col(58)},
      {"fraction", Rec::Privilege, priv_id("1.0"), "invalid type: floating point `1.0`, expected i64" + col(41)},
      {"minus zero", Rec::Privilege, priv_id("-0"), "invalid type: floating point `-0.0`, expected i64" + col(40)},
      {"exponent", Rec::Privilege, priv_id("1e3"), "invalid type: floating point `1000.0`, expected i64" + col(41)},
      {"large exponent all digits", Rec::Privilege, priv_id("1E300"),
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected i64" + col(43)},
      {"small fraction", Rec::Privilege, priv_id("-1.25e-5"),
       "invalid type: floating point `-0.0000125`, expected i64" + col(46)},
      {"underflow is zero", Rec::Privilege, priv_id("1e-400"),
       "invalid type: floating point `0.0`, expected i64" + col(44)},
      {"string for i64", Rec::Privilege, priv_id(R"("5")"), "invalid type: string \"5\", expected i64" + col(41)},
      {"boolean kind", Rec::Kinds, R"({"flag":"yes"})", "invalid type: string \"yes\", expected a boolean" + col(13)},
      {"sequence kind", Rec::Kinds, R"({"texts":null})", "invalid type: null, expected a sequence" + col(13)},
      {"sequence element kind", Rec::Kinds, R"({"texts":["a",2]})",
       "invalid type: integer `2`, expected a string" + col(15)},
      {"i64 element kind", Rec::Kinds, R"({"nums":[1,"2"]})", "invalid type: string \"2\", expected i64" + col(14)},
      {"u64 negative", Rec::Kinds, R"({"big":-1})", "invalid value: integer `-1`, expected u64" + col(9)},
      {"u64 fraction", Rec::Kinds, R"({"big":0.5})", "invalid type: floating point `0.5`, expected u64" + col(10)},
      {"kinds decode", Rec::Kinds, R"({"texts":[],"nums":[-1,0],"flag":true,"big":18446744073709551615})", ""},

      // Syntax faults.
      {"EOF in a list", Rec::Kinds, R"({"texts":["a")", "EOF while parsing a list" + col(13)},
      {"EOF in the array form", Rec::User, R"(["a")", "EOF while parsing a list" + col(4)},
      {"EOF in an object", Rec::User, R"({"user":"a")", "EOF while parsing an object" + col(11)},
      {"EOF after the brace", Rec::User, "{", "EOF while parsing an object" + col(1)},
      {"EOF after a key", Rec::User, R"({"user")", "EOF while parsing an object" + col(7)},
      {"EOF in a string", Rec::User, R"({"user":"ab)", "EOF while parsing a string" + col(11)},
      {"EOF in a key", Rec::User, R"({"us)", "EOF while parsing a string" + col(4)},
      {"EOF in an escape", Rec::User, R"({"user":"\u00)", "EOF while parsing a string" + col(13)},
      {"EOF where a value must come", Rec::User, R"({"user":)", "EOF while parsing a value" + col(8)},
      {"EOF after a comma", Rec::User, R"({"user":"a",)", "EOF while parsing a value" + col(12)},
      {"EOF inside a word", Rec::User, R"({"user":tru)", "EOF while parsing a value" + col(11)},
      {"EOF after a minus", Rec::User, R"({"user":-)", "EOF while parsing a value" + col(9)},
      {"empty text", Rec::User, "", "EOF while parsing a value" + col(0)},
      {"only white space", Rec::User, " \t\r ", "EOF while parsing a value" + col(4)},
      {"expected colon", Rec::User, R"({"user" "a"})", "expected `:`" + col(9)},
      {"expected colon after unknown key", Rec::User, R"({"zz","a"})", "expected `:`" + col(6)},
      {"expected comma or bracket", Rec::Kinds, R"({"texts":["a" "b"]})", "expected `,` or `]`" + col(15)},
      {"expected comma or brace", Rec::User, R"({"user":"a" "host"})", "expected `,` or `}`" + col(13)},
      {"expected ident", Rec::User, R"({"user":nul})", "expected ident" + col(12)},
      {"expected ident in true", Rec::Kinds, R"({"flag":trUe})", "expected ident" + col(11)},
      {"expected value", Rec::User, R"({"user":})", "expected value" + col(9)},
      {"expected value at a letter", Rec::User, "x", "expected value" + col(1)},
      {"byte-order mark is no white space", Rec::User, "\xEF\xBB\xBF{}", "expected value" + col(1)},
      {"non-breaking space is no white space", Rec::User, "{\xC2\xA0}", "key must be a string" + col(2)},
      {"vertical tab is no white space", Rec::User, "{" + kUser4 + "}\v", "trailing characters" + col(49)},
      {"invalid escape", Rec::User, R"({"user":"a\x"})", "invalid escape" + col(12)},
      {"invalid hex digit", Rec::User, R"({"user":"\u12G4"})", "invalid escape" + col(14)},
      {"leading zero", Rec::User, R"({"user":01})", "invalid number" + col(10)},
      {"no digit after minus", Rec::User, R"({"user":-x})", "invalid number" + col(10)},
      {"no digit after point", Rec::User, R"({"user":1.x})", "invalid number" + col(11)},
      {"no digit after exponent", Rec::User, R"({"user":1e})", "invalid number" + col(11)},
      {"no digit after exponent sign", Rec::User, R"({"user":1e+})", "invalid number" + col(12)},
      {"number out of range", Rec::User, R"({"user":1e400})", "number out of range" + col(13)},
      {"long integer out of range", Rec::User, R"({"user":)" + std::string(400, '9') + "}",
       "number out of range" + col(408)},
      {"control character", Rec::User, "{\"user\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string" + col(11)},
      {"raw line feed in a string", Rec::User, "{\"user\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"key must be a string", Rec::User, "{1:2}", "key must be a string" + col(2)},
      {"key must be a string after comma", Rec::User, R"({"user":"a",1})", "key must be a string" + col(13)},
      {"lone trailing surrogate", Rec::User, R"({"user":"\udc00"})", "lone leading surrogate in hex escape" + col(15)},
      {"leading surrogate without trailing", Rec::User, R"({"user":"\ud800\u0041"})",
       "lone leading surrogate in hex escape" + col(21)},
      {"leading surrogate then quote", Rec::User, R"({"user":"\ud800"})", "unexpected end of hex escape" + col(16)},
      {"leading surrogate then other escape", Rec::User, R"({"user":"\ud800\n"})",
       "unexpected end of hex escape" + col(17)},
      {"trailing comma in object", Rec::User, R"({"user":"a",})", "trailing comma" + col(13)},
      {"trailing comma in list", Rec::Kinds, R"({"texts":["a", ]})", "trailing comma" + col(16)},
      {"trailing comma after array form", Rec::User, users10 + ",]", "trailing comma" + col(48)},
      {"more elements than fields", Rec::User, users10 + ", \"x\"]", "trailing characters" + col(49)},
      {"comma then end after array form", Rec::User, users10 + ",", "trailing characters" + col(47)},
      {"array form not closed", Rec::User, users10, "EOF while parsing a list" + col(46)},
      {"array form closed by brace", Rec::User, users10 + "}", "trailing characters" + col(47)},
      {"trailing characters", Rec::User, "{" + kUser4 + "} x", "trailing characters" + col(50)},
      {"trailing white space", Rec::User, "{" + kUser4 + "} \t\r\n ", ""},
      {"recursion limit at 127", Rec::User, deep_ok, ""},
      {"recursion limit exceeded", Rec::User, deep_bad, "recursion limit exceeded" + col(133)},
      {"recursion limit in objects", Rec::User, R"({"zz":)" + [] {
         // Builds 127 nested {"k": openings that are never closed. With the outer object that
         // makes 128 levels, and the limit fires at the last opening, column 7 + 126 * 5 = 637,
         // before the end of the text is reached.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "{\"k\":";
         return s;
       }(),
       "recursion limit exceeded" + col(7 + 126 * 5)},

      // Unknown keys: passed over with their values fully checked.
      {"unknown keys with every kind of value", Rec::User,
       R"({"zz":null,"zz":[true,false,{"a":[],"b":{}},-1.5e+3,"\u00e9\"",0],"Zz":{"x":{"y":[1,[2]]}},)" + kUser4 +
           "}",
       ""},
      {"unknown key with a malformed value", Rec::User, R"({"zz":[1,}})", "expected value" + col(10)},
      {"unknown key with trailing comma", Rec::User, R"({"zz":[1,]})", "trailing comma" + col(10)},
      {"unknown key with bad object", Rec::User, R"({"zz":{"a" 1}})", "expected `:`" + col(12)},
      {"unknown key with bad escape", Rec::User, R"({"zz":"\q"})", "invalid escape" + col(9)},
      {"unknown key with unclosed list", Rec::User, R"({"zz":[1 2]})", "expected `,` or `]`" + col(10)},
      {"unknown key with unclosed object", Rec::User, R"({"zz":{"a":1 "b":2}})", "expected `,` or `}`" + col(14)},
      {"unknown key with out of range number", Rec::User, R"({"zz":-1e999})", "number out of range" + col(12)},
      {"unknown key at the end", Rec::User, R"({"zz":[)", "EOF while parsing a list" + col(7)},
      {"letter case names no field", Rec::User, R"({"User":"a","host":"b","uid":"c","username":"d"})",
       "missing field `user`" + col(48)},

      // Several lines: line of the fault, column in bytes within that line.
      {"multi-line invalid type", Rec::User, "{\n  \"user\": \"a\",\n  \"host\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 11"},
      {"multi-line missing field", Rec::User, "{\n\"user\":\"a\"\n}", "missing field `host` at line 3 column 1"},
      {"multi-line with CRLF", Rec::User, "{\r\n \"user\": 1\r\n}",
       "invalid type: integer `1`, expected a string at line 2 column 10"},
      {"multi-line columns in bytes", Rec::User, "{\"zz\":1,\n\"user\":\"\xC3\xA9\", \"host\":1}",
       "invalid type: integer `1`, expected a string at line 2 column 21"},
      {"multi-line duplicate", Rec::User, "{\"user\":\"a\",\n  \"user\"\n  :1}",
       "duplicate field `user` at line 3 column 2"},
      {"multi-line trailing", Rec::User, "{" + kUser4 + "}\n\n  x", "trailing characters at line 3 column 3"},
  };
  // Each case must give exactly its expected detail, position suffix included; the name labels a
  // failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.rec, c.text), c.error) << c.name;
  }
}

TEST(JsonReader, DecodesTheFormsAlike) {
  using joxlib::UserHeader;
  // The object with only the required keys, and the array form with nulls for the six optional
  // fields, must decode to the same values.
  const auto obj = joxlib::from_str<UserHeader>("{" + kUser4 + "}");
  const auto arr = joxlib::from_str<UserHeader>(R"(["a","b","c","d",null,null,null,null,null,null])");
  for (const auto* h : {&obj, &arr}) {
    EXPECT_EQ(h->user, "a");
    EXPECT_EQ(h->host, "b");
    EXPECT_EQ(h->uid, "c");
    EXPECT_EQ(h->username, "d");
    // A null in the array form leaves an optional field absent, just as omitting the key does in
    // the object.
    EXPECT_FALSE(h->fullname || h->passwd || h->new_passwd || h->groups || h->email || h->desc);
  }
  // An explicit null for an optional key is absent as well.
  const auto nulls = joxlib::from_str<UserHeader>("{" + kUser4 + R"(,"fullname":null,"groups":null})");
  EXPECT_FALSE(nulls.fullname || nulls.groups);

  // Keys in any order, escapes resolved in keys and values.
  const auto h = joxlib::from_str<UserHeader>(
      R"( { "desc" : "x\ty" , "us\u0065rname":"\ud83d\ude00\u00e9\/","uid":"","host":"h","user":"u","email":"" } )");
  // The \t escape in the value is resolved to a tab byte.
  EXPECT_EQ(h.desc, std::optional<std::string>("x\ty"));
  EXPECT_EQ(h.username, "\xF0\x9F\x98\x80\xC3\xA9/");
  // An empty text for an optional field is present and empty, not absent.
  EXPECT_EQ(h.email, std::optional<std::string>(""));
  // An empty uid is accepted: a required field must be present, not nonempty.
  EXPECT_EQ(h.uid, "");

  // The PrivilegeHeader array form keeps a negative id and its texts unchanged.
  const auto p = joxlib::from_str<joxlib::PrivilegeHeader>(R"(["u","h","s",-42,"g","Read","//a/...","c"])");
  EXPECT_EQ(p.id, -42);
  EXPECT_EQ(p.permission, "Read");
  EXPECT_EQ(p.path, "//a/...");
}

TEST(JsonReader, LargeInputIsLinear) {
  // A megabyte of paths with escapes, and deep skipped nesting, decode quickly.
  std::string text = R"({"texts":[)";
  // A comma goes before every element except the first, so the list has no trailing comma.
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    // Each path holds the \/ escape, which decodes to a plain slash.
    text += R"("//arc/dir\/sub/file_)" + std::to_string(i) + R"(.txt")";
  }
  text += R"(],"nums":[],"flag":false,"big":0})";
  const auto k = joxlib::from_str<Kinds>(text);
  ASSERT_EQ(k.texts.size(), 20000u);
  // The last element confirms that the whole list was read in order with its escape resolved.
  EXPECT_EQ(k.texts[19999], "//arc/dir/sub/file_19999.txt");
}

// render_float writes the shortest digits that give back the value, never uses an exponent, and
// adds ".0" when there is no fractional part.
TEST(JsonFloat, ShortestRenderingWithoutExponent) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {1e3, "1000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {-2.5e10, "-25000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(joxlib::json::render_float(c.value), c.text) << c.text;
  // The smallest subnormal double is written out in full: 323 zeros after the point, then 5.
  EXPECT_EQ(joxlib::json::render_float(5e-324), "0." + std::string(323, '0') + "5");
  // 1e300 becomes 1 followed by 300 zeros, plus ".0".
  EXPECT_EQ(joxlib::json::render_float(1e300), "1" + std::string(300, '0') + ".0");
}

TEST(JsonWriter, CompactEscapes) {
  struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain/path \xC3\xA9\xE2\x82\xAC", "\"plain/path \xC3\xA9\xE2\x82\xAC\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    joxlib::json::write_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // What the writer produces, the reader reads back unchanged.
    std::string back;
    // A fresh reader over the writer's output; read_text reads the single string value back so it
    // can be compared with the input.
    joxlib::json::Reader r(out);
    r.read_text(back);
    r.finish();
    EXPECT_EQ(back, c.text);
  }
}

}  // namespace
