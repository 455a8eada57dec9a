// SyncHeader: its field order (`force` between `change_list` and
// `workspace`), required fields, list and boolean kinds, path texts kept as
// sent, and the secret session identifier in its rendering.
#include <gtest/gtest.h>

#include "joxlib/header/sync.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::SyncHeader;
using record_cases::decodes;
using record_cases::fails;

// This expected debug text is shared by the first three decoding cases. The ordered object, the
// reordered object with extra keys and the array form must therefore all give identical values.
const std::string kDebug =
    R"(SyncHeader { user: "u", host: "h", uid: <redacted>, change_list: [5, -1], force: true, workspace: "w", )"
    R"(path_list: ["//a/b#3", "c@12", "//d/"], rgx: "r" })";

// A full object in which only the change_list value varies, inserted verbatim.
std::string with_changes(const std::string& list) {
  return R"({"user":"u","host":"h","uid":"s","change_list":)" + list +
         R"(,"force":false,"workspace":"w","path_list":[],"rgx":""})";
}
// A full object in which only the force value varies, inserted verbatim.
std::string with_force(const std::string& force) {
  return R"({"user":"u","host":"h","uid":"s","change_list":[],"force":)" + force +
         R"(,"workspace":"w","path_list":[],"rgx":""})";
}

// Each decodes case gives a name, the text, and the debug text the decoded record must render to.
TEST(SyncRecords, Decoding) {
  record_cases::run({
      decodes<SyncHeader>("object in declaration order",
                          R"({"user":"u","host":"h","uid":"s","change_list":[5,-1],"force":true,"workspace":"w",)"
                          R"("path_list":["//a/b#3","c@12","//d/"],"rgx":"r"})",
                          kDebug),
      decodes<SyncHeader>("object in another order with unknown keys of every kind",
                          R"({"rgx":"r","a":1,"path_list":["//a/b#3","c@12","//d/"],"b":[{}],"workspace":"w",)"
                          R"("c":null,"force":true,"change_list":[5,-1],"d":false,"uid":"s","host":"h","user":"u"})",
                          kDebug),
      decodes<SyncHeader>("array form", R"(["u","h","s",[5,-1],true,"w",["//a/b#3","c@12","//d/"],"r"])", kDebug),
      decodes<SyncHeader>("empty lists and empty rgx", with_changes("[]"),
                          R"(SyncHeader { user: "u", host: "h", uid: <redacted>, change_list: [], force: false, )"
                          R"(workspace: "w", path_list: [], rgx: "" })"),
  });
}

// Missing fields are named in declaration order, so uid is reported before rgx. In the array form
// the fifth value must be a boolean, so swapping force with workspace fails at the string "w". A
// list where force belongs is placed at the colon before its bracket. A number above the i64 range
// is an invalid value, not a type fault. A repeated key is refused even with an equal value, and
// before the missing fields.
TEST(SyncRecords, DecodingErrors) {
  record_cases::run({
      fails<SyncHeader>("without force",
                        R"({"user":"u","host":"h","uid":"s","change_list":[],"workspace":"w","path_list":[],"rgx":""})",
                        "missing field `force`"),
      fails<SyncHeader>("without uid and rgx",
                        R"({"user":"u","host":"h","change_list":[],"force":true,"workspace":"w","path_list":[]})",
                        "missing field `uid`"),
      fails<SyncHeader>("seven values", R"(["u","h","s",[],true,"w",[]])",
                        "invalid length 7, expected struct SyncHeader with 8 elements"),
      fails<SyncHeader>("nine values", R"(["u","h","s",[],true,"w",[],"",9])", "trailing characters", ",9"),
      fails<SyncHeader>("force and workspace swapped in the array form", R"(["u","h","s",[],"w",true,[],""])",
                        "invalid type: string \"w\", expected a boolean", R"("w")"),
      fails<SyncHeader>("neither object nor array", "null", "invalid type: null, expected struct SyncHeader"),
      fails<SyncHeader>("force as a number", with_force("0"), "invalid type: integer `0`, expected a boolean",
                        R"("force":0)"),
      fails<SyncHeader>("force as a list", with_force("[]"), "invalid type: sequence, expected a boolean",
                        R"("force":)"),
      fails<SyncHeader>("change number as a text", with_changes(R"(["1"])"),
                        "invalid type: string \"1\", expected i64", R"("1")"),
      fails<SyncHeader>("change number with a fraction", with_changes("[2.0]"),
                        "invalid type: floating point `2.0`, expected i64", "2.0"),
      fails<SyncHeader>("change number above i64", with_changes("[18446744073709551615]"),
                        "invalid value: integer `18446744073709551615`, expected i64", "18446744073709551615"),
      fails<SyncHeader>("repeated force with the same value", R"({"force":true,"force":true})",
                        "duplicate field `force`", R"("force")"),
  });
}

// uid is decoded exactly as sent but must not appear anywhere in the debug text.
TEST(SyncRecords, SessionIdentifierDecodedButNeverRendered) {
  const SyncHeader h = joxlib::from_str<SyncHeader>(R"(["u","h","secret-id",[],false,"w",[],""])");
  EXPECT_EQ(h.uid, "secret-id");
  EXPECT_EQ(joxlib::to_debug(h).find("secret-id"), std::string::npos);
}

}  // namespace
