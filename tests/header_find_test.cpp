// FindHeader and FindItem: field order (no `workspace`, no `offset`), the
// boolean and integer kinds, and the reply rows.
#include <gtest/gtest.h>

#include <vector>

#include "joxlib/header/find.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::FindHeader;
using joxlib::FindItem;
using record_cases::decodes;
using record_cases::fails;

// Struct-style debug rendering: texts quoted, uid shown as <redacted>, and the negative max_number
// written as is.
const std::string kDebug =
    R"(FindHeader { user: "u", host: "h", uid: <redacted>, name: "n", path: "//p/", include_deleted: true, )"
    R"(rgx: "r", max_number: -1, descending: false })";

// Builds a FindHeader object that varies only in the raw JSON given for include_deleted and
// max_number, so each type check turns on one field.
std::string with(const std::string& include_deleted, const std::string& max_number) {
  return R"({"user":"u","host":"h","uid":"s","name":"n","path":"//p/","include_deleted":)" + include_deleted +
         R"(,"rgx":"","max_number":)" + max_number + R"(,"descending":false})";
}

// FindHeader has nine fields and no workspace or offset, so those keys in an object are skipped as
// unknown. An array laid out for an ls request fails at the fifth position: "w" is accepted as
// name, but the list then sits where path, a text, is expected.
TEST(FindRecords, Decoding) {
  record_cases::run({
      decodes<FindHeader>("object in declaration order",
                          R"({"user":"u","host":"h","uid":"s","name":"n","path":"//p/","include_deleted":true,)"
                          R"("rgx":"r","max_number":-1,"descending":false})",
                          kDebug),
      decodes<FindHeader>("object with offset and workspace keys skipped",
                          R"({"offset":5,"descending":false,"max_number":-1,"rgx":"r","include_deleted":true,)"
                          R"("workspace":"w","path":"//p/","name":"n","uid":"s","host":"h","user":"u"})",
                          kDebug),
      decodes<FindHeader>("array form", R"(["u","h","s","n","//p/",true,"r",-1,false])", kDebug),
      fails<FindHeader>("several missing", R"({"user":"u","host":"h","uid":"s","rgx":""})", "missing field `name`"),
      fails<FindHeader>("eight values", R"(["u","h","s","n","//p/",true,"r",-1])",
                        "invalid length 8, expected struct FindHeader with 9 elements"),
      fails<FindHeader>("ten values", R"(["u","h","s","n","//p/",true,"r",-1,false,9])", "trailing characters", ",9"),
      fails<FindHeader>("an ls request's order: workspace where name stands, a list where include_deleted stands",
                        R"(["u","h","s","w",[],true,false,true,""])",
                        "invalid type: sequence, expected a string", R"("w",)"),
      fails<FindHeader>("neither object nor array", "false",
                        "invalid type: boolean `false`, expected struct FindHeader"),
      fails<FindHeader>("include_deleted as 1", with("1", "0"), "invalid type: integer `1`, expected a boolean",
                        R"("include_deleted":1)"),
      fails<FindHeader>("max_number with a fraction", with("true", "2.5"),
                        "invalid type: floating point `2.5`, expected i64", "2.5"),
      fails<FindHeader>("max_number as a text", with("true", R"("5")"), "invalid type: string \"5\", expected i64",
                        R"("5")"),
  });
  // uid, masked in the rendering, still decodes to its given value.
  EXPECT_EQ(joxlib::from_str<FindHeader>(R"(["u","h","secret-id","n","//p/",true,"r",-1,false])").uid, "secret-id");
}

TEST(FindRecords, ReplyEncoding) {
  record_cases::run(std::vector<record_cases::EncodeCase>{
      {"rows in the order collected", joxlib::to_json(std::vector<FindItem>{{"//b", true}, {"//a", false}}),
       R"([{"path":"//b","latest_is_deleted":true},{"path":"//a","latest_is_deleted":false}])"},
      {"no rows", joxlib::to_json(std::vector<FindItem>{}), "[]"},
      {"path escaped", joxlib::to_json(FindItem{"//a\"b\x01", false}),
       R"({"path":"//a\"b\u0001","latest_is_deleted":false})"},
  });
}

}  // namespace
