// Workspace records: WorkspaceHeader's twelve required fields in any key
// order or in the array order, their kinds, and the masked rendering.
#include <gtest/gtest.h>

#include <string>

#include "joxlib/header/workspace.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::WorkspaceHeader;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

// The first nine fields in declaration order, with lock set to -1; ws() wraps them, and each case
// appends max_number, offset and descending as it needs.
const std::string kFirst9 = R"("user":"u","host":"h","uid":"s","name":"ws","new_name":"","root":"/r","mapping":"//a/ --> a","desc":"","lock":-1)";

std::string ws(const std::string& tail) { return "{" + kFirst9 + tail + "}"; }

TEST(WorkspaceRecords, DecodingErrors) {
  const auto dec = &decode_error<WorkspaceHeader>;
  // offset and descending are both absent; offset is named because it comes first.
  const std::string no_offset = ws(R"(,"max_number":5)");
  // Only lock is present, yet its type fault is reported rather than a missing field, since it is
  // met before the closing brace.
  const std::string lock_frac = "{" + std::string(R"("lock":1.5)") + "}";
  // A complete record whose lock value becomes the string "7"; the first "-1" in the text is
  // lock's, because kFirst9 holds no other.
  std::string lock_text = ws(R"(,"max_number":5,"offset":0,"descending":true)");
  lock_text.replace(lock_text.find("-1"), 2, R"("7")");
  // The second key is refused even though its value equals the first.
  const std::string dup_name = R"({"name":"ws","name":"ws"})";
  // Eleven values, so descending, the twelfth, is missing.
  const std::string array11 = R"(["u","h","s","ws","","/r","m","",0,-1,0])";
  // Twelve values, but the last must be a boolean, and 1 is not one.
  const std::string twelfth_num = R"(["u","h","s","ws","","/r","m","",0,-1,0,1])";
  // Every field except mapping is given. The empty texts, lock 0 and max_number -1 are accepted,
  // so the only fault is the missing mapping.
  const std::string no_mapping = R"({"user":"u","host":"h","uid":"s","name":"","new_name":"","root":"","desc":"","lock":0,"max_number":-1,"offset":0,"descending":false})";
  const ErrorCase cases[] = {
      {"offset and descending missing: offset", dec, no_offset, "missing field `offset`" + at_end(no_offset)},
      {"lock as a fraction", dec, lock_frac, "invalid type: floating point `1.5`, expected i64" + after(lock_frac, "1.5")},
      {"lock as a text in a list request", dec, lock_text, R"(invalid type: string "7", expected i64)" + after(lock_text, R"("7")")},
      {"name twice with equal values", dec, dup_name, "duplicate field `name`" + after(dup_name, R"("ws","name")")},
      {"array of eleven", dec, array11, "invalid length 11, expected struct WorkspaceHeader with 12 elements" + at_end(array11)},
      {"twelfth value a number", dec, twelfth_num, "invalid type: integer `1`, expected a boolean" + after(twelfth_num, ",1")},
      {"mapping required for list", dec, no_mapping, "missing field `mapping`" + at_end(no_mapping)},
      {"not a record", dec, "false", "invalid type: boolean `false`, expected struct WorkspaceHeader at line 1 column 5"},
      {"list request with empty texts", dec, ws(R"(,"max_number":-1,"offset":0,"descending":false)"), ""},
  };
  record_cases::run_cases(cases);
}

TEST(WorkspaceRecords, KeysInAnyOrderAndArrayOrder) {
  // The keys come in reverse order, mixed with the unknown keys x and x2, whose nested value and
  // exponent number are skipped.
  const auto o = joxlib::from_str<WorkspaceHeader>(
      R"({"descending":true,"offset":4,"max_number":10,"x":{"y":[1,null,"z"]},"lock":-1,"desc":"d","mapping":"m",)"
      R"("root":"/r","new_name":"n2","name":"n","uid":"s","host":"h","user":"u","x2":3.5e7})");
  // The same values in the twelve-position array order.
  const auto a = joxlib::from_str<WorkspaceHeader>(R"(["u","h","s","n","n2","/r","m","d",-1,10,4,true])");
  for (const auto* w : {&o, &a}) {
    EXPECT_EQ(w->user, "u");
    EXPECT_EQ(w->host, "h");
    EXPECT_EQ(w->uid, "s");
    EXPECT_EQ(w->name, "n");
    EXPECT_EQ(w->new_name, "n2");
    EXPECT_EQ(w->root, "/r");
    EXPECT_EQ(w->mapping, "m");
    EXPECT_EQ(w->desc, "d");
    EXPECT_EQ(w->lock, -1);
    EXPECT_EQ(w->max_number, 10);
    EXPECT_EQ(w->offset, 4);
    EXPECT_TRUE(w->descending);
  }
  EXPECT_EQ(joxlib::to_debug(a),
            R"(WorkspaceHeader { user: "u", host: "h", uid: <redacted>, name: "n", new_name: "n2", root: "/r", )"
            R"(mapping: "m", desc: "d", lock: -1, max_number: 10, offset: 4, descending: true })");
}

}  // namespace
