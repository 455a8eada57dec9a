// EraseHeader and EraseInfo: field order, the `arc_path_list` key, the trace
// rendering with its multi-line quoted path list and no session identifier,
// and the reply encoding.
#include <gtest/gtest.h>

#include <vector>

#include "joxlib/header/erase.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::EraseHeader;
using joxlib::EraseInfo;
using record_cases::decodes;
using record_cases::fails;

// Expected trace rendering of the decoded EraseHeader: arc_path_list is shown as path_list with
// one quoted path per indented line, and uid is left out.
const std::string kDebug = "erase -> user:u, host:h, path_list:[\n    \"//a/\",\n    \"//b\",\n], rgx:r";

// Object keys are matched by name, so path_list is skipped as unknown while arc_path_list supplies
// the paths. The array form takes exactly five values, with a sixth reported as trailing
// characters. rgx must be a text, even an empty one; null is rejected, as is a number inside the
// path list.
TEST(EraseRecords, Decoding) {
  record_cases::run({
      decodes<EraseHeader>("object in declaration order",
                           R"({"user":"u","host":"h","uid":"s","arc_path_list":["//a/","//b"],"rgx":"r"})", kDebug),
      decodes<EraseHeader>("object in another order with a path_list key skipped",
                           R"({"rgx":"r","path_list":["//z"],"arc_path_list":["//a/","//b"],"uid":"s","host":"h",)"
                           R"("user":"u"})",
                           kDebug),
      decodes<EraseHeader>("array form", R"(["u","h","s",["//a/","//b"],"r"])", kDebug),
      decodes<EraseHeader>("empty list and rgx", R"(["u","h","s",[],""])",
                           "erase -> user:u, host:h, path_list:[], rgx:"),
      fails<EraseHeader>("path_list instead of arc_path_list",
                         R"({"user":"u","host":"h","uid":"s","path_list":["//a"],"rgx":""})",
                         "missing field `arc_path_list`"),
      fails<EraseHeader>("several missing", R"({"arc_path_list":[],"host":"h"})", "missing field `user`"),
      fails<EraseHeader>("four values", R"(["u","h","s",[]])",
                         "invalid length 4, expected struct EraseHeader with 5 elements"),
      fails<EraseHeader>("six values", R"(["u","h","s",[],"",9])", "trailing characters", ",9"),
      fails<EraseHeader>("neither object nor array", "1.5",
                         "invalid type: floating point `1.5`, expected struct EraseHeader"),
      fails<EraseHeader>("null rgx", R"(["u","h","s",[],null])", "invalid type: null, expected a string", "null"),
      fails<EraseHeader>("a number in the path list", R"(["u","h","s",["//a",3],""])",
                         "invalid type: integer `3`, expected a string", ",3"),
  });
}

// Paths are quoted and escaped, so a quote, backslash, tab and newline appear as \", \\, \t and
// \n, while user, host and rgx are printed raw.
TEST(EraseRecords, TraceRendering) {
  struct {
    const char* name;
    EraseHeader rec;
    std::string want;
  } const cases[] = {
      {"one path", EraseHeader{"u", "h", "secret-id", {"//a/b"}, "r"},
       "erase -> user:u, host:h, path_list:[\n    \"//a/b\",\n], rgx:r"},
      {"empty list", EraseHeader{"u", "h", "secret-id", {}, ""}, "erase -> user:u, host:h, path_list:[], rgx:"},
      {"paths quoted and escaped, other texts bare", EraseHeader{"a\"b", "h\n", "secret-id", {"//q\"\\\t\n"}, "x\\"},
       "erase -> user:a\"b, host:h\n, path_list:[\n    \"//q\\\"\\\\\\t\\n\",\n], rgx:x\\"},
  };
  for (const auto& c : cases) {
    const std::string got = joxlib::to_debug(c.rec);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.find("secret-id"), std::string::npos) << c.name;
  }
  // The uid left out of every rendering is still decoded and kept.
  EXPECT_EQ(joxlib::from_str<EraseHeader>(R"(["u","h","secret-id",[],""])").uid, "secret-id");
}

// EraseInfo encodes both lists in insertion order, keeping duplicate paths; non-ASCII text stays
// raw UTF-8 while quotes and newlines are escaped.
TEST(EraseRecords, ReplyEncoding) {
  record_cases::run(std::vector<record_cases::EncodeCase>{
      {"two empty lists", joxlib::to_json(EraseInfo{}),
       R"({"process_erasing_path_list":[],"unable_to_deleted_file_list":[]})"},
      {"paths in order, escaped", joxlib::to_json(EraseInfo{{"//a/", "//a/"}, {"//a/\"x\"", "//ü\n"}}),
       R"({"process_erasing_path_list":["//a/","//a/"],"unable_to_deleted_file_list":["//a/\"x\"","//ü\n"]})"},
  });
}

}  // namespace
