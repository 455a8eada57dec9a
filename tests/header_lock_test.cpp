// LockHeader and UnlockHeader: their field orders (which differ by `force`),
// required fields, the kinds of the list and boolean fields, and the secret
// session identifier in their renderings.
#include <gtest/gtest.h>

#include "joxlib/header/lock.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::LockHeader;
using joxlib::UnlockHeader;
using record_cases::decodes;
using record_cases::fails;

// LockHeader has no force field, so its rendering goes straight from workspace to path_list.
const std::string kLockDebug =
    R"(LockHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", path_list: ["//a/", "b"], )"
    R"(pending_list: [3, -4], rgx: "r" })";
// UnlockHeader places force between workspace and path_list; that is the only layout difference
// from LockHeader.
const std::string kUnlockDebug =
    R"(UnlockHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", force: true, path_list: ["//a/", "b"], )"
    R"(pending_list: [3, -4], rgx: "r" })";

// The seven values of a lock request's array form.
const std::string kLockArray = R"(["u","h","s","w",["//a/","b"],[3,-4],"r"])";

// Builds an unlock object with empty lists and rgx, splicing the force text in raw so non-boolean
// kinds can be tried.
std::string unlock_with(const std::string& force) {
  return R"({"user":"u","host":"h","uid":"s","workspace":"w","force":)" + force +
         R"(,"path_list":[],"pending_list":[],"rgx":""})";
}
// Builds a lock object with the pending_list text spliced in raw, to try wrong element kinds or a
// null list.
std::string lock_pending(const std::string& list) {
  return R"({"user":"u","host":"h","uid":"s","workspace":"w","path_list":[],"pending_list":)" + list +
         R"(,"rgx":""})";
}

// LockHeader has no force field, so a "force" key in a lock object is skipped like any other
// unknown key. The unknown key "zz" even appears twice without error, whereas a repeated known key
// is rejected in DecodingErrors. In the unlock array form, force is the fifth value.
TEST(LockRecords, Decoding) {
  record_cases::run({
      decodes<LockHeader>("object in declaration order",
                          R"({"user":"u","host":"h","uid":"s","workspace":"w","path_list":["//a/","b"],)"
                          R"("pending_list":[3,-4],"rgx":"r"})",
                          kLockDebug),
      decodes<LockHeader>("object in another order, a force key and other unknown keys skipped",
                          R"({"rgx":"r","force":true,"pending_list":[3,-4],"zz":{"a":[1,null]},"path_list":["//a/","b"],)"
                          R"("workspace":"w","uid":"s","zz":"again","host":"h","user":"u"})",
                          kLockDebug),
      decodes<LockHeader>("array form", kLockArray, kLockDebug),
      decodes<LockHeader>("empty lists and empty rgx", R"(["u","h","s","w",[],[],""])",
                          R"(LockHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", path_list: [], )"
                          R"(pending_list: [], rgx: "" })"),
      decodes<UnlockHeader>("unlock object in another order",
                            R"({"force":true,"rgx":"r","pending_list":[3,-4],"path_list":["//a/","b"],)"
                            R"("workspace":"w","uid":"s","host":"h","user":"u","x":[]})",
                            kUnlockDebug),
      decodes<UnlockHeader>("unlock array form, force fifth", R"(["u","h","s","w",true,["//a/","b"],[3,-4],"r"])",
                            kUnlockDebug),
      decodes<UnlockHeader>("unlock force false", unlock_with("false"),
                            R"(UnlockHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", force: false, )"
                            R"(path_list: [], pending_list: [], rgx: "" })"),
  });
}

// These cases reject texts by kind, length, duplicate and range, with the error position where the
// expected list gives one.
TEST(LockRecords, DecodingErrors) {
  // One above the largest i64, 9223372036854775807; it is rejected as an invalid value, not an
  // invalid type.
  const std::string i64_max_plus_one = "9223372036854775808";
  // Only rgx and user are given, yet host is reported: a missing-field error names the first
  // absent field in declaration order, not in text order. A lock request's seven-value array read
  // as an unlock request fails at the fifth value, where a list stands in force's place. Force
  // must be a real boolean: 1, "true" and null are all refused.
  record_cases::run({
      fails<LockHeader>("several missing: the first in declaration order", R"({"rgx":"","user":"u"})",
                        "missing field `host`"),
      fails<UnlockHeader>("unlock without force", R"({"user":"u","host":"h","uid":"s","workspace":"w",)"
                                                  R"("path_list":[],"pending_list":[],"rgx":""})",
                          "missing field `force`"),
      fails<UnlockHeader>("unlock without workspace and force",
                          R"({"user":"u","host":"h","uid":"s","path_list":[],"pending_list":[],"rgx":""})",
                          "missing field `workspace`"),
      fails<LockHeader>("six values", R"(["u","h","s","w",[],[]])",
                        "invalid length 6, expected struct LockHeader with 7 elements"),
      fails<LockHeader>("eight values", R"(["u","h","s","w",[],[],"",9])", "trailing characters", ",9"),
      fails<UnlockHeader>("seven values of the right kinds", R"(["u","h","s","w",false,[],[]])",
                          "invalid length 7, expected struct UnlockHeader with 8 elements"),
      fails<UnlockHeader>("a lock request's array form: a list where force stands", kLockArray,
                          "invalid type: sequence, expected a boolean", R"("w",)"),
      fails<LockHeader>("neither object nor array", R"("x")", "invalid type: string \"x\", expected struct LockHeader"),
      fails<UnlockHeader>("unlock neither object nor array", "7",
                          "invalid type: integer `7`, expected struct UnlockHeader"),
      fails<UnlockHeader>("force as a number", unlock_with("1"), "invalid type: integer `1`, expected a boolean",
                          R"("force":1)"),
      fails<UnlockHeader>("force as a text", unlock_with(R"("true")"),
                          "invalid type: string \"true\", expected a boolean", R"("force":"true")"),
      fails<UnlockHeader>("force null", unlock_with("null"), "invalid type: null, expected a boolean",
                          R"("force":null)"),
      fails<LockHeader>("pending number as a text", lock_pending(R"([1,"2"])"),
                        "invalid type: string \"2\", expected i64", R"("2")"),
      fails<LockHeader>("pending number with a fraction", lock_pending("[1.5]"),
                        "invalid type: floating point `1.5`, expected i64", "1.5"),
      fails<LockHeader>("pending number above i64", lock_pending("[" + i64_max_plus_one + "]"),
                        "invalid value: integer `" + i64_max_plus_one + "`, expected i64", i64_max_plus_one),
      fails<LockHeader>("pending list null", lock_pending("null"), "invalid type: null, expected a sequence",
                        R"("pending_list":null)"),
      fails<LockHeader>("repeated pending_list", R"({"pending_list":[],"pending_list":[]})",
                        "duplicate field `pending_list`", R"("pending_list")"),
  });
}

// Both headers take uid from the third array value, yet neither rendering contains any trace of
// it.
TEST(LockRecords, SessionIdentifierDecodedButNeverRendered) {
  const UnlockHeader h = joxlib::from_str<UnlockHeader>(R"(["u","h","secret-id","w",true,[],[],""])");
  EXPECT_EQ(h.uid, "secret-id");
  EXPECT_EQ(joxlib::to_debug(h).find("secret-id"), std::string::npos);
  const LockHeader l = joxlib::from_str<LockHeader>(R"(["u","h","secret-id","w",[],[],""])");
  EXPECT_EQ(l.uid, "secret-id");
  EXPECT_EQ(joxlib::to_debug(l).find("secret-id"), std::string::npos);
}

}  // namespace
