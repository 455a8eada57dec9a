// HistoryHeader, HistoryInfo and FileHistoryVersion: field order (with the
// unread but required `workspace`), integer kinds, and the reply with every
// key written and null for absent values.
#include <gtest/gtest.h>

#include <vector>

#include "joxlib/header/history.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::FileHistoryVersion;
using joxlib::HistoryHeader;
using joxlib::HistoryInfo;
using record_cases::decodes;
using record_cases::fails;

// Expected rendering for every accepted HistoryHeader case. The inputs carry uid "s", but the
// rendering shows `<redacted>` in its place, so one expected text fits both the object and the
// array forms.
const std::string kDebug =
    R"(HistoryHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", file: "//f", max_number: 20, )"
    R"(offset: -3, descending: true })";

// Builds an object-form request with every key in declaration order. The three texts are spliced
// in raw, so a case can put a fraction, a quoted number, an out-of-range integer or a 0 where an
// integer or boolean belongs; for example, with("20", "1.5", "true") yields
// ..."max_number":20,"offset":1.5,"descending":true}.
std::string with(const std::string& max_number, const std::string& offset, const std::string& descending) {
  return R"({"user":"u","host":"h","uid":"s","workspace":"w","file":"//f","max_number":)" + max_number +
         R"(,"offset":)" + offset + R"(,"descending":)" + descending + "}";
}

// Key order is free and unknown keys such as "x":[[]] are skipped. The array form is positional
// and needs exactly eight values: seven reports the length, and nine reports trailing characters
// at ",9". Dropping workspace from the array shifts 20 into the file's string slot. A
// missing-field error names the first absent field in declaration order, which is why max_number
// is reported before descending.
TEST(HistoryRecords, Decoding) {
  record_cases::run({
      decodes<HistoryHeader>("object in declaration order", with("20", "-3", "true"), kDebug),
      decodes<HistoryHeader>("object in another order with unknown keys",
                             R"({"descending":true,"offset":-3,"max_number":20,"file":"//f","x":[[]],"workspace":"w",)"
                             R"("uid":"s","host":"h","user":"u"})",
                             kDebug),
      decodes<HistoryHeader>("array form", R"(["u","h","s","w","//f",20,-3,true])", kDebug),
      fails<HistoryHeader>("without workspace",
                           R"({"user":"u","host":"h","uid":"s","file":"//f","max_number":1,"offset":0,)"
                           R"("descending":false})",
                           "missing field `workspace`"),
      fails<HistoryHeader>("without max_number and descending",
                           R"({"user":"u","host":"h","uid":"s","workspace":"w","file":"//f","offset":0})",
                           "missing field `max_number`"),
      fails<HistoryHeader>("seven values", R"(["u","h","s","w","//f",20,-3])",
                           "invalid length 7, expected struct HistoryHeader with 8 elements"),
      fails<HistoryHeader>("nine values", R"(["u","h","s","w","//f",20,-3,true,9])", "trailing characters", ",9"),
      fails<HistoryHeader>("without workspace in the array form", R"(["u","h","s","//f",20,-3,true])",
                           "invalid type: integer `20`, expected a string", ",20"),
      fails<HistoryHeader>("neither object nor array", R"("h")",
                           "invalid type: string \"h\", expected struct HistoryHeader"),
      fails<HistoryHeader>("offset with a fraction", with("20", "1.5", "true"),
                           "invalid type: floating point `1.5`, expected i64", "1.5"),
      fails<HistoryHeader>("max_number as a text", with(R"("20")", "0", "true"),
                           "invalid type: string \"20\", expected i64", R"("20")"),
      fails<HistoryHeader>("offset above i64", with("1", "9223372036854775808", "true"),
                           "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"),
      fails<HistoryHeader>("descending as 0", with("20", "0", "0"), "invalid type: integer `0`, expected a boolean",
                           R"("descending":0)"),
  });
  // The rendering hides uid, so this checks separately that the array's third value lands in uid.
  EXPECT_EQ(joxlib::from_str<HistoryHeader>(R"(["u","h","secret-id","w","//f",1,0,true])").uid, "secret-id");
}

TEST(HistoryRecords, ReplyEncoding) {
  // Every optional field is set, and the description holds a quote and a newline, so the expected
  // reply also checks JSON escaping.
  const FileHistoryVersion edit{2, "edit", 1700000000123, "u", "h", "w", 42, 7, "fix \"x\"\n"};
  // Size is absent here, and the expected reply keeps the key as "size":null instead of leaving it
  // out.
  const FileHistoryVersion deleted{3, "delete", 5, "u", "h", "w", std::nullopt, 8, "gone"};
  // Only version and size are given; the other seven absent fields each become null, while the
  // size of 0 is written as 0, not null.
  const FileHistoryVersion bare{4,           std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, 0,           std::nullopt, std::nullopt};
  // An empty version list is written as [], versions keep their vector order, and the non-ASCII
  // file name is written as raw UTF-8 rather than escaped.
  record_cases::run(std::vector<record_cases::EncodeCase>{
      {"no versions", joxlib::to_json(HistoryInfo{"//f", {}}), R"({"file":"//f","history_version":[]})"},
      {"versions in page order", joxlib::to_json(HistoryInfo{"//f é", {edit, deleted}}),
       R"({"file":"//f é","history_version":[)"
       R"({"version":2,"op":"edit","time":1700000000123,"submitted_user":"u","submitted_host":"h",)"
       R"("submitted_workspace":"w","size":42,"change":7,"desc":"fix \"x\"\n"},)"
       R"({"version":3,"op":"delete","time":5,"submitted_user":"u","submitted_host":"h",)"
       R"("submitted_workspace":"w","size":null,"change":8,"desc":"gone"}]})"},
      {"a version the server knows little of", joxlib::to_json(bare),
       R"({"version":4,"op":null,"time":null,"submitted_user":null,"submitted_host":null,)"
       R"("submitted_workspace":null,"size":0,"change":null,"desc":null})"},
  });
}

}  // namespace
