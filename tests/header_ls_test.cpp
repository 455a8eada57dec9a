// LsHeader: field order, required fields, the three booleans, and the secret
// session identifier in its rendering.
#include <gtest/gtest.h>

#include "joxlib/header/ls.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::LsHeader;
using record_cases::decodes;
using record_cases::fails;

// The booleans are set to true, false, true so that a swap between any two of them would change
// the rendering.
const std::string kDebug =
    R"(LsHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", path_list: ["//a/", "b"], ls_dir: true, )"
    R"(recur: false, indel: true, rgx: "r" })";

// Builds an object with an empty path list and rgx, splicing each of the three boolean texts in
// raw so each flag can be given a wrong kind on its own.
std::string with_flags(const std::string& ls_dir, const std::string& recur, const std::string& indel) {
  return R"({"user":"u","host":"h","uid":"s","workspace":"w","path_list":[],"ls_dir":)" + ls_dir + R"(,"recur":)" +
         recur + R"(,"indel":)" + indel + R"(,"rgx":""})";
}

// Although recur is present in "several missing", workspace is reported, as the first absent field
// in declaration order. In the array form, the three booleans follow path_list in the order
// ls_dir, recur, indel. Each flag rejects 0, 1 and quoted text.
TEST(LsRecords, Decoding) {
  record_cases::run({
      decodes<LsHeader>("object in declaration order",
                        R"({"user":"u","host":"h","uid":"s","workspace":"w","path_list":["//a/","b"],"ls_dir":true,)"
                        R"("recur":false,"indel":true,"rgx":"r"})",
                        kDebug),
      decodes<LsHeader>("object in another order with unknown keys",
                        R"({"indel":true,"recur":false,"ls_dir":true,"dir":1,"rgx":"r","path_list":["//a/","b"],)"
                        R"("workspace":"w","uid":"s","host":"h","user":"u"})",
                        kDebug),
      decodes<LsHeader>("array form: the three booleans in order", R"(["u","h","s","w",["//a/","b"],true,false,true,"r"])",
                        kDebug),
      fails<LsHeader>("several missing", R"({"user":"u","host":"h","uid":"s","recur":true})",
                      "missing field `workspace`"),
      fails<LsHeader>("eight values", R"(["u","h","s","w",[],true,false,true])",
                      "invalid length 8, expected struct LsHeader with 9 elements"),
      fails<LsHeader>("ten values", R"(["u","h","s","w",[],true,false,true,"",9])", "trailing characters", ",9"),
      fails<LsHeader>("neither object nor array", R"("ls")", "invalid type: string \"ls\", expected struct LsHeader"),
      fails<LsHeader>("ls_dir as 0", with_flags("0", "true", "true"), "invalid type: integer `0`, expected a boolean",
                      R"("ls_dir":0)"),
      fails<LsHeader>("recur as 1", with_flags("true", "1", "true"), "invalid type: integer `1`, expected a boolean",
                      R"("recur":1)"),
      fails<LsHeader>("indel as a text", with_flags("true", "false", R"("true")"),
                      "invalid type: string \"true\", expected a boolean", R"("indel":"true")"),
      fails<LsHeader>("path list as a text", R"(["u","h","s","w","//a",true,false,true,""])",
                      "invalid type: string \"//a\", expected a sequence", R"("//a")"),
  });
  // The rendering hides uid, so this checks directly that the third array value is stored there.
  EXPECT_EQ(joxlib::from_str<LsHeader>(R"(["u","h","secret-id","w",[],false,false,false,""])").uid, "secret-id");
}

}  // namespace
