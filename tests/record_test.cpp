// The generic record description: encoding every kind, the derived debug
// rendering with secrets masked, hand-written renderings, nested records and
// the record texts in decoding errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/header/privilege.hpp"
#include "joxlib/header/user.hpp"
#include "joxlib/record.hpp"

namespace {

// A two-field record that Outer nests alone, in a vector and in an optional. Its `fields` order is
// both the JSON key order and the element order of its array form, so `[9,"i"]` decodes as id 9,
// name "i". `record_name` is the name the decoding errors print as "struct Inner".
struct Inner {
  int64_t id = 0;
  std::string name;

  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields = std::tuple{
      joxlib::field("id", &Inner::id),
      joxlib::field("name", &Inner::name),
  };
};

// One field of each kind the record description handles. There are 13 fields, the count the
// array-form error below expects. Only `token` is marked secret, so the debug rendering masks it
// while `to_json` still writes it out.
struct Outer {
  std::string text;
  int64_t num = 0;
  uint64_t big = 0;
  bool flag = false;
  std::vector<std::string> texts;
  std::vector<int64_t> nums;
  std::optional<std::string> opt_text;
  std::optional<int64_t> opt_num;
  // The nested optional has three states. An empty outer and an engaged but empty inner both
  // encode as null; the debug rendering still tells them apart (None against Some(None)).
  std::optional<std::optional<std::string>> twice;
  Inner inner;
  std::vector<Inner> items;
  std::optional<Inner> maybe;
  std::string token;

  static constexpr std::string_view record_name = "Outer";
  static constexpr auto fields = std::tuple{
      joxlib::field("text", &Outer::text),
      joxlib::field("num", &Outer::num),
      joxlib::field("big", &Outer::big),
      joxlib::field("flag", &Outer::flag),
      joxlib::field("texts", &Outer::texts),
      joxlib::field("nums", &Outer::nums),
      joxlib::field("opt_text", &Outer::opt_text),
      joxlib::field("opt_num", &Outer::opt_num),
      joxlib::field("twice", &Outer::twice),
      joxlib::field("inner", &Outer::inner),
      joxlib::field("items", &Outer::items),
      joxlib::field("maybe", &Outer::maybe),
      joxlib::field("token", &Outer::token, joxlib::secret),
  };
};

// A record whose rendering is written by hand: it shows two fields only.
struct Handmade {
  std::string name;
  std::string passwd;
  int64_t hidden = 0;

  static constexpr std::string_view record_name = "Handmade";
  static constexpr auto fields = std::tuple{
      joxlib::field("name", &Handmade::name),
      joxlib::field("passwd", &Handmade::passwd, joxlib::secret),
      joxlib::field("hidden", &Handmade::hidden),
  };
  // Used by `to_debug` in place of the derived rendering, inside containers too. `debug_field`
  // renders one field by its name and keeps the secret mask, so `passwd` comes out as <redacted>.
  // `hidden` is left out of the rendering but stays in the JSON.
  static void render_debug(std::string& out, const Handmade& h) {
    out += "Handmade(";
    joxlib::debug_field(out, h, "name");
    out += " / ";
    joxlib::debug_field(out, h, "passwd");
    out += ")";
  }
};

// The text holds a quote, a newline, a slash and a two-byte UTF-8 letter, to exercise escaping.
// `big` is the largest uint64_t. `nums`, `opt_text` and `maybe` stay empty.
Outer sample() {
  Outer o;
  o.text = "a\"b\nc/\xC3\xA9";
  o.num = -1;
  o.big = 18446744073709551615u;
  o.flag = true;
  o.texts = {"x", "y"};
  o.opt_num = 5;
  o.twice = std::optional<std::string>();
  o.inner = {1, "n"};
  o.items = {{2, "p"}, {3, "q"}};
  o.token = "s3cr3t-session";
  return o;
}

// Quote and newline are escaped, while the slash and the UTF-8 bytes pass through as they are.
// Empty optionals are written as null rather than left out, and keys follow the `fields` order.
TEST(Record, EncodesEveryKeyInDeclarationOrder) {
  EXPECT_EQ(joxlib::to_json(sample()),
            R"({"text":"a\"b\nc/)"
            "\xC3\xA9"
            R"(","num":-1,"big":18446744073709551615,"flag":true,"texts":["x","y"],"nums":[],)"
            R"("opt_text":null,"opt_num":5,"twice":null,"inner":{"id":1,"name":"n"},)"
            R"("items":[{"id":2,"name":"p"},{"id":3,"name":"q"}],"maybe":null,"token":"s3cr3t-session"})");

  // Two of the three states give the same JSON, "null", so an encode and decode cycle cannot keep
  // Some(None).
  struct {
    std::optional<std::optional<std::string>> twice;
    std::string json;
  } twice_cases[] = {
      {std::nullopt, "null"},
      {std::optional<std::string>(), "null"},
      {std::optional<std::string>("v"), R"("v")"},
  };
  for (const auto& c : twice_cases) EXPECT_EQ(joxlib::to_json(c.twice), c.json);

  EXPECT_EQ(joxlib::to_json(std::vector<Inner>{}), "[]");
  EXPECT_EQ(joxlib::to_json(std::vector<Inner>{{7, ""}}), R"([{"id":7,"name":""}])");
}

TEST(Record, DerivedDebugRenderingMasksSecrets) {
  EXPECT_EQ(joxlib::to_debug(sample()),
            R"(Outer { text: "a\"b\nc/)"
            "\xC3\xA9"
            R"(", num: -1, big: 18446744073709551615, flag: true, texts: ["x", "y"], nums: [], )"
            R"(opt_text: None, opt_num: Some(5), twice: Some(None), inner: Inner { id: 1, name: "n" }, )"
            R"(items: [Inner { id: 2, name: "p" }, Inner { id: 3, name: "q" }], maybe: None, token: <redacted> })");

  // `uid` is masked even though it is never set here. Optional fields that are left unset render
  // as None.
  joxlib::UserHeader u;
  u.user = "u";
  u.host = "h";
  u.username = "n";
  u.fullname = "Full \"Name\"\t";
  u.passwd = "old-pw";
  u.new_passwd = "new-pw";
  EXPECT_EQ(joxlib::to_debug(u),
            R"(UserHeader { user: "u", host: "h", uid: <redacted>, username: "n", fullname: Some("Full \"Name\"\t"), )"
            R"(passwd: <redacted>, new_passwd: <redacted>, groups: None, email: None, desc: None })");

  // The record is decoded from JSON rather than built by hand, so the check covers a secret that
  // arrived as input. The `find` below makes sure its value appears nowhere in the rendering.
  const auto p = joxlib::from_str<joxlib::PrivilegeHeader>(
      R"({"user":"u","host":"h","uid":"sess-123","id":7,"group_name":"g","permission":"Read","path":"//a","comment":""})");
  const std::string d = joxlib::to_debug(p);
  EXPECT_EQ(d, R"(PrivilegeHeader { user: "u", host: "h", uid: <redacted>, id: 7, group_name: "g", )"
               R"(permission: "Read", path: "//a", comment: "" })");
  EXPECT_EQ(d.find("sess-123"), std::string::npos);
}

TEST(Record, HandWrittenRenderingKeepsTheMask) {
  const Handmade h{"n", "hunter2", 9};
  EXPECT_EQ(joxlib::to_debug(h), R"(Handmade("n" / <redacted>))");
  // Nested inside a list, the hand-written form is used too.
  EXPECT_EQ(joxlib::to_debug(std::vector<Handmade>{h}), R"([Handmade("n" / <redacted>)])");
  // The encoder is unaffected by the mask.
  EXPECT_EQ(joxlib::to_json(h), R"({"name":"n","passwd":"hunter2","hidden":9})");
}

TEST(Record, DecodesWhatItEncodes) {
  Outer o = sample();
  // Engaged values for `twice` and `maybe`, plus an empty but present `opt_text`, so that the
  // round trip goes beyond what `sample` covers. The records are compared through their encodings.
  o.twice = std::optional<std::string>("t");
  o.maybe = Inner{4, "m"};
  o.opt_text = "";
  const Outer back = joxlib::from_str<Outer>(joxlib::to_json(o));
  EXPECT_EQ(joxlib::to_json(back), joxlib::to_json(o));

  // Nested records accept the array form too; optional keys may be missing.
  const Outer arr = joxlib::from_str<Outer>(
      R"({"text":"","num":0,"big":0,"flag":false,"texts":[],"nums":[1,-2],"inner":[9,"i"],"items":[[1,"a"],{"name":"b","id":2}],"token":""})");
  // Each nested record may come as an array in field order or as an object with its keys in any
  // order, mixed within one list. Keys left out of the text (`twice`, `maybe`, `opt_text`,
  // `opt_num`) decode as empty.
  EXPECT_EQ(arr.inner.id, 9);
  ASSERT_EQ(arr.items.size(), 2u);
  EXPECT_EQ(arr.items[1].name, "b");
  EXPECT_EQ(arr.nums, (std::vector<int64_t>{1, -2}));
  EXPECT_FALSE(arr.twice.has_value());
  EXPECT_FALSE(arr.maybe.has_value());
}

// The column is the 1-based position of the last byte read. For `head + "[1]"`, the array closes
// at 69 + 3 = 72. A missing field is reported at the closing brace of its object: `{"id":1}` ends
// at column 77. In the items case, the 1 sits at column 99.
TEST(Record, RecordTextsInErrors) {
  const std::string head = R"({"text":"","num":0,"big":0,"flag":false,"texts":[],"nums":[],"inner":)";  // 69 bytes
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "[1]", "invalid length 1, expected struct Inner with 2 elements at line 1 column 72"},
      {head + "5", "invalid type: integer `5`, expected struct Inner at line 1 column 70"},
      {head + R"({"id":1}})", "missing field `name` at line 1 column 77"},
      {head + R"({"id":1,"name":"x"},"items":[1]})",
       "invalid type: integer `1`, expected struct Inner at line 1 column 99"},
      {head + R"({"id":1,"name":"x"}})", "missing field `items` at line 1 column 89"},
      {"[]", "invalid length 0, expected struct Outer with 13 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct Outer at line 1 column 4"},
  };
  // A text that decodes is itself a failure. Each case must throw `JoxError` with exactly the
  // expected text.
  for (const auto& c : cases) {
    try {
      joxlib::from_str<Outer>(c.text);
      ADD_FAILURE() << "decoded: " << c.text;
    } catch (const joxlib::JoxError& e) {
      EXPECT_EQ(e.detail, c.error) << c.text;
    }
  }
}

// The fields are given by position, and the JSON keys follow their declaration order. A
// comma-joined group text is passed through unchanged, and a negative time stays signed.
TEST(Record, AccountReplyKeys) {
  const joxlib::UserQueryItem u{"name", "Full", "e@x", "d", "g1,g2", "admin", "host", 1700000000000};
  EXPECT_EQ(joxlib::to_json(u),
            R"({"name":"name","fullname":"Full","email":"e@x","desc":"d","group":"g1,g2","user":"admin",)"
            R"("host":"host","time":1700000000000})");
  const joxlib::PrivilegeQueryItem p{3, "g", "Write", "//a/...", "c", "u", "h", -1};
  EXPECT_EQ(joxlib::to_json(std::vector<joxlib::PrivilegeQueryItem>{p, p}),
            R"([{"id":3,"group_name":"g","permission":"Write","path":"//a/...","comment":"c","user":"u","host":"h","time":-1},)"
            R"({"id":3,"group_name":"g","permission":"Write","path":"//a/...","comment":"c","user":"u","host":"h","time":-1}])");
}

}  // namespace

// The log copy of a record bounds each client-supplied field and notes what
// it cut; short fields and the rest of the record stay as they are.
TEST(Record, LogViewBoundsFields) {
  Outer big;
  big.text = std::string(5000, 'u');
  big.num = 7;
  big.opt_text = "line\nfeed";
  for (int i = 0; i < 3000; ++i) big.texts.push_back("//arc/path/" + std::to_string(i));
  big.nums.assign(10000, 4);
  big.inner.name = "kept";
  const Outer shown = joxlib::log_view(big);
  // A 5000-byte text keeps its first 1024 bytes and then notes the original size.
  EXPECT_EQ(shown.text, std::string(1024, 'u') + "... (5000 bytes)");
  EXPECT_EQ(shown.num, 7);
  EXPECT_EQ(shown.opt_text, big.opt_text);  // short: the line formatter escapes it
  EXPECT_EQ(shown.inner.name, "kept");
  // A list of 3000 texts is cut to fewer than 200 and keeps its first items. Its last element is
  // replaced by a note of the original count.
  ASSERT_GT(shown.texts.size(), 1u);
  EXPECT_LT(shown.texts.size(), 200u);
  EXPECT_EQ(shown.texts.front(), "//arc/path/0");
  EXPECT_EQ(shown.texts.back(), "... (3000 items)");
  // A list of integers has no room for a text note, so it is only bounded.
  EXPECT_LE(shown.nums.size(), 64u);

  // Values under the bounds come through unchanged.
  Outer few;
  few.text = "a";
  few.texts = {"x", "y"};
  const Outer small = joxlib::log_view(few);
  EXPECT_EQ(small.text, "a");
  EXPECT_EQ(small.texts, (std::vector<std::string>{"x", "y"}));
}
