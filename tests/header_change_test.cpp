// The change, change-list, pending-list and pending records: field orders,
// the first missing field (every ChangeHeader field is required, whichever
// command sends it), the `pendinglist` / `pending_list` keys, the trace
// rendering of ChangeHeader, and the reply encodings with absent values.
#include <gtest/gtest.h>

#include <vector>

#include "joxlib/header/change.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::ChangeFileInfo;
using joxlib::ChangeFileItem;
using joxlib::ChangeHeader;
using joxlib::ChangeInfo;
using joxlib::ChangelistHeader;
using joxlib::PendingFileInfo;
using joxlib::PendingHeader;
using joxlib::PendingInfo;
using joxlib::PendinglistHeader;
using record_cases::decodes;
using record_cases::fails;

// Expected trace rendering of the full ChangeHeader decoded below: a "change ->" prefix, bare
// values, no uid, the list spread over lines with four-space indents and a trailing comma, and
// change_list and max_number shown under the names changelist and number.
const std::string kChangeDebug =
    "change -> user:u, host:h, workspace:w, changelist:[\n    7,\n    -9,\n], desc:d, status:1, query_user:qu, "
    "query_workspace:qw, query_host:qh, number:10, offset:-2, descending:true";

// A ChangeHeader object with `descending` and `desc` as given.
std::string change_with(const std::string& desc, const std::string& descending) {
  // Builds a ChangeHeader object in which every other field has a fixed valid value, so a failing
  // case turns only on desc or descending.
  return R"({"user":"u","host":"h","uid":"s","workspace":"w","change_list":[],"desc":)" + desc +
         R"(,"status":0,"query_user":"","query_workspace":"","query_host":"","max_number":0,"offset":0,)"
         R"("descending":)" +
         descending + "}";
}

// The three ChangeHeader inputs carry the same values in object, array and shuffled form, so all
// must give the one rendering kChangeDebug; the unknown key x is skipped along with its nested
// object.
TEST(ChangeRecords, Decoding) {
  record_cases::run({
      decodes<ChangeHeader>("change object in declaration order",
                            R"({"user":"u","host":"h","uid":"s","workspace":"w","change_list":[7,-9],"desc":"d",)"
                            R"("status":1,"query_user":"qu","query_workspace":"qw","query_host":"qh",)"
                            R"("max_number":10,"offset":-2,"descending":true})",
                            kChangeDebug),
      decodes<ChangeHeader>("change array form",
                            R"(["u","h","s","w",[7,-9],"d",1,"qu","qw","qh",10,-2,true])", kChangeDebug),
      decodes<ChangeHeader>("change object in another order with unknown keys",
                            R"({"descending":true,"offset":-2,"max_number":10,"query_host":"qh","x":{"y":[]},)"
                            R"("query_workspace":"qw","query_user":"qu","status":1,"desc":"d","change_list":[7,-9],)"
                            R"("workspace":"w","uid":"s","host":"h","user":"u"})",
                            kChangeDebug),
      decodes<ChangelistHeader>("changelist object", R"({"user":"u","host":"h","uid":"s","change_list":[1,-2]})",
                                R"(ChangelistHeader { user: "u", host: "h", uid: <redacted>, change_list: [1, -2] })"),
      decodes<ChangelistHeader>("changelist array form", R"(["u","h","s",[1,-2]])",
                                R"(ChangelistHeader { user: "u", host: "h", uid: <redacted>, change_list: [1, -2] })"),
      decodes<PendinglistHeader>("pendinglist object", R"({"user":"u","host":"h","uid":"s","pending_list":[1,-2]})",
                                 R"(PendinglistHeader { user: "u", host: "h", uid: <redacted>, pending_list: [1, -2] })"),
      decodes<PendinglistHeader>("pendinglist array form: the same four values as changelist", R"(["u","h","s",[1,-2]])",
                                 R"(PendinglistHeader { user: "u", host: "h", uid: <redacted>, pending_list: [1, -2] })"),
      decodes<PendingHeader>("pending object",
                             R"({"user":"u","host":"h","uid":"s","workspace":"w","pendinglist":[4],)"
                             R"("path_list":["//a/","b"],"new_pending":-1,"rgx":"r"})",
                             R"(PendingHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", pendinglist: [4], )"
                             R"(path_list: ["//a/", "b"], new_pending: -1, rgx: "r" })"),
      decodes<PendingHeader>("pending array form", R"(["u","h","s","w",[4],["//a/","b"],-1,"r"])",
                             R"(PendingHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", pendinglist: [4], )"
                             R"(path_list: ["//a/", "b"], new_pending: -1, rgx: "r" })"),
  });
}

// Each case expects the first decoding error, and a fourth argument, where given, locates it in
// the input. One value too many is reported as trailing characters at the extra value, while one
// too few is an invalid-length error. PendinglistHeader takes pending_list and PendingHeader takes
// pendinglist, so each treats the other's key as unknown and reports its own as missing. Numbers
// must be JSON integers: quoted numbers and fractions are rejected, and descending accepts only
// true or false, not 1 or a text.
TEST(ChangeRecords, DecodingErrors) {
  record_cases::run({
      fails<ChangeHeader>("a ChangeNew request without status",
                          R"({"user":"u","host":"h","uid":"s","workspace":"w","change_list":[],"desc":"d",)"
                          R"("query_user":"","query_workspace":"","query_host":"","max_number":0,"offset":0,)"
                          R"("descending":false})",
                          "missing field `status`"),
      fails<ChangeHeader>("only the common head", R"({"user":"u","host":"h","uid":"s"})",
                          "missing field `workspace`"),
      fails<ChangeHeader>("twelve values", R"(["u","h","s","w",[],"d",0,"","","",0,0])",
                          "invalid length 12, expected struct ChangeHeader with 13 elements"),
      fails<ChangeHeader>("fourteen values", R"(["u","h","s","w",[],"d",0,"","","",0,0,false,9])",
                          "trailing characters", ",9"),
      fails<ChangeHeader>("neither object nor array", "true",
                          "invalid type: boolean `true`, expected struct ChangeHeader"),
      fails<ChangeHeader>("descending as 1", change_with(R"("d")", "1"),
                          "invalid type: integer `1`, expected a boolean", R"("descending":1)"),
      fails<ChangeHeader>("descending as a text", change_with(R"("d")", R"("false")"),
                          "invalid type: string \"false\", expected a boolean", R"("descending":"false")"),
      fails<ChangeHeader>("null desc", change_with("null", "true"), "invalid type: null, expected a string",
                          R"("desc":null)"),
      fails<ChangeHeader>("status with a fraction", R"(["u","h","s","w",[],"d",0.5,"","","",0,0,false])",
                          "invalid type: floating point `0.5`, expected i64", "0.5"),
      fails<ChangelistHeader>("changelist with pending_list", R"({"user":"u","host":"h","uid":"s","pending_list":[1]})",
                              "missing field `change_list`"),
      fails<ChangelistHeader>("changelist three values", R"(["u","h","s"])",
                              "invalid length 3, expected struct ChangelistHeader with 4 elements"),
      fails<ChangelistHeader>("changelist neither object nor array", R"("u")",
                              "invalid type: string \"u\", expected struct ChangelistHeader"),
      fails<ChangelistHeader>("change number as a text", R"(["u","h","s",[1,"2"]])",
                              "invalid type: string \"2\", expected i64", R"("2")"),
      fails<PendinglistHeader>("pendinglist with the one-word key",
                               R"({"user":"u","host":"h","uid":"s","pendinglist":[1]})",
                               "missing field `pending_list`"),
      fails<PendinglistHeader>("pendinglist three values", R"(["u","h","s"])",
                               "invalid length 3, expected struct PendinglistHeader with 4 elements"),
      fails<PendinglistHeader>("pending number with a fraction", R"(["u","h","s",[1.25]])",
                               "invalid type: floating point `1.25`, expected i64", "1.25"),
      fails<PendingHeader>("pending with pending_list instead of pendinglist",
                           R"({"user":"u","host":"h","uid":"s","workspace":"w","pending_list":[4],)"
                           R"("path_list":[],"new_pending":-1,"rgx":""})",
                           "missing field `pendinglist`"),
      fails<PendingHeader>("pending seven values", R"(["u","h","s","w",[],[],-1])",
                           "invalid length 7, expected struct PendingHeader with 8 elements"),
      fails<PendingHeader>("pending empty array", "[]",
                           "invalid length 0, expected struct PendingHeader with 8 elements"),
      fails<PendingHeader>("pending neither object nor array", "-3",
                           "invalid type: integer `-3`, expected struct PendingHeader"),
      fails<PendingHeader>("pending number as a text in pendinglist", R"(["u","h","s","w",["4"],[],-1,""])",
                           "invalid type: string \"4\", expected i64", R"("4")"),
      fails<PendingHeader>("new_pending as a text", R"(["u","h","s","w",[],[],"-1",""])",
                           "invalid type: string \"-1\", expected i64", R"("-1")"),
  });
}

// Builds a full ChangeHeader directly, bypassing decoding, with uid set to a marker text the
// rendering test searches for; only the change list varies between callers.
ChangeHeader change_header(std::vector<int64_t> changes) {
  ChangeHeader h;
  h.user = "u";
  h.host = "h";
  h.uid = "secret-id";
  h.workspace = "w";
  h.change_list = std::move(changes);
  h.desc = "d";
  h.status = -1;
  h.query_user = "qu";
  h.query_workspace = "qw";
  h.query_host = "qh";
  h.max_number = 0;
  h.offset = 3;
  h.descending = false;
  return h;
}

// The trace rendering prints texts bare, so quotes, backslashes and newlines pass through
// unescaped, while each change number gets its own indented line and an empty list stays [] on one
// line.
TEST(ChangeRecords, ChangeHeaderTraceRendering) {
  ChangeHeader odd = change_header({});
  odd.user = "a\"b\\c";
  odd.desc = "line one\nline two";
  struct {
    const char* name;
    ChangeHeader rec;
    std::string want;
  } const cases[] = {
      {"empty list", change_header({}),
       "change -> user:u, host:h, workspace:w, changelist:[], desc:d, status:-1, query_user:qu, query_workspace:qw, "
       "query_host:qh, number:0, offset:3, descending:false"},
      {"list of 7 and 9", change_header({7, 9}),
       "change -> user:u, host:h, workspace:w, changelist:[\n    7,\n    9,\n], desc:d, status:-1, query_user:qu, "
       "query_workspace:qw, query_host:qh, number:0, offset:3, descending:false"},
      {"texts bare, without quotes or escapes", odd,
       "change -> user:a\"b\\c, host:h, workspace:w, changelist:[], desc:line one\nline two, status:-1, "
       "query_user:qu, query_workspace:qw, query_host:qh, number:0, offset:3, descending:false"},
  };
  // Each case checks the whole rendering and, separately, that the uid text appears nowhere in it.
  for (const auto& c : cases) {
    const std::string got = joxlib::to_debug(c.rec);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.find("secret-id"), std::string::npos) << c.name;
  }
}

// Reply records write an absent optional value as a null key rather than leaving the key out, so
// every row carries the same keys.
TEST(ChangeRecords, ReplyEncodings) {
  // ChangeInfo is the change number followed by optional status, user, host, workspace, desc and
  // time; only the number is required.
  const ChangeInfo unknown{5, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const ChangeInfo known{6, 1, "u", "h", "w", "say \"hi\"\\\n", 1700000000000};
  // status 0 is a present value and is written as 0, not null.
  const ChangeInfo no_host{7, 0, std::nullopt, std::nullopt, std::nullopt, "d", std::nullopt};
  // ChangeFileInfo has required user, host and workspace texts but optional desc and time; each
  // ChangeFileItem has an optional path and operation around a required version.
  const ChangeFileInfo files{
      8, "u", "h", "w", "café", -5,
      {ChangeFileItem{"//a/b", 2, "edit"}, ChangeFileItem{std::nullopt, 1, std::nullopt}}};
  // With no owner the required texts are empty and encode as "", whereas the absent desc and time
  // become null.
  const ChangeFileInfo no_owner{9, "", "", "", std::nullopt, std::nullopt, {}};
  // PendingFileInfo lists plain path texts under file_list, where ChangeFileInfo lists objects
  // under change_file_list.
  const PendingFileInfo pending{10, "u", "h", "w", "d", 12, {"//a", "//b"}};
  const PendingFileInfo pending_empty{11, "", "", "", std::nullopt, std::nullopt, {}};
  // Each case holds a name, the produced JSON and the expected text; a vector encodes as one
  // compact array, an empty one as [], and the tab in a PendingInfo path is escaped as \t.
  record_cases::run(std::vector<record_cases::EncodeCase>{
      {"change info of an unknown number", joxlib::to_json(unknown),
       R"({"change":5,"status":null,"user":null,"host":null,"workspace":null,"desc":null,"time":null})"},
      {"change info with every value and escapes", joxlib::to_json(known),
       R"({"change":6,"status":1,"user":"u","host":"h","workspace":"w","desc":"say \"hi\"\\\n","time":1700000000000})"},
      {"change info without owning host record", joxlib::to_json(no_host),
       R"({"change":7,"status":0,"user":null,"host":null,"workspace":null,"desc":"d","time":null})"},
      {"list of change infos", joxlib::to_json(std::vector<ChangeInfo>{unknown, no_host}),
       R"([{"change":5,"status":null,"user":null,"host":null,"workspace":null,"desc":null,"time":null},)"
       R"({"change":7,"status":0,"user":null,"host":null,"workspace":null,"desc":"d","time":null}])"},
      {"empty list of rows", joxlib::to_json(std::vector<ChangeInfo>{}), "[]"},
      {"change file info with items, one without path and operation", joxlib::to_json(files),
       R"({"change":8,"user":"u","host":"h","workspace":"w","desc":"café","time":-5,"change_file_list":[)"
       R"({"arc_file":"//a/b","version":2,"op":"edit"},{"arc_file":null,"version":1,"op":null}]})"},
      {"change file info without owner: empty texts, not null", joxlib::to_json(std::vector<ChangeFileInfo>{no_owner}),
       R"([{"change":9,"user":"","host":"","workspace":"","desc":null,"time":null,"change_file_list":[]}])"},
      {"pending file info", joxlib::to_json(pending),
       R"({"change":10,"user":"u","host":"h","workspace":"w","desc":"d","time":12,"file_list":["//a","//b"]})"},
      {"pending file info without files or owner", joxlib::to_json(pending_empty),
       R"({"change":11,"user":"","host":"","workspace":"","desc":null,"time":null,"file_list":[]})"},
      {"pending info", joxlib::to_json(PendingInfo{-1, {"//a", "//b\tc"}}),
       R"({"new_pending":-1,"arc_file_list":["//a","//b\tc"]})"},
      {"pending info with an empty list", joxlib::to_json(PendingInfo{3, {}}),
       R"({"new_pending":3,"arc_file_list":[]})"},
  });
}

// uid decodes and is stored like any other field, yet none of the four renderings may contain it.
TEST(ChangeRecords, SessionIdentifierNeverRendered) {
  const auto cl = joxlib::from_str<ChangelistHeader>(R"(["u","h","secret-id",[]])");
  const auto pl = joxlib::from_str<PendinglistHeader>(R"(["u","h","secret-id",[]])");
  const auto p = joxlib::from_str<PendingHeader>(R"(["u","h","secret-id","w",[],[],1,""])");
  const auto c = joxlib::from_str<ChangeHeader>(R"(["u","h","secret-id","w",[],"d",0,"","","",0,0,false])");
  EXPECT_EQ(cl.uid, "secret-id");
  EXPECT_EQ(pl.uid, "secret-id");
  EXPECT_EQ(p.uid, "secret-id");
  EXPECT_EQ(c.uid, "secret-id");
  for (const std::string& rendering :
       {joxlib::to_debug(cl), joxlib::to_debug(pl), joxlib::to_debug(p), joxlib::to_debug(c)}) {
    // Searching the whole text means a leak in any slot or nested list fails the check.
    EXPECT_EQ(rendering.find("secret-id"), std::string::npos) << rendering;
  }
}

}  // namespace
