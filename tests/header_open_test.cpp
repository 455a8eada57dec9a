// File-opening records: add, edit, delete and revert requests (record texts,
// the array order, the shared layout of edit and delete), the add request's
// multi-line rendering, and the replies with absent values written as null.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joxlib/header/add.hpp"
#include "joxlib/header/delete.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/header/revert.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::AddHeader;
using joxlib::AddInfo;
using joxlib::DeleteHeader;
using joxlib::DeleteInfo;
using joxlib::DeleteItem;
using joxlib::EditHeader;
using joxlib::EditInfo;
using joxlib::RevertHeader;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

// The four leading keys shared by every request in this file, written without braces so they can
// be spliced into larger objects.
const std::string kHead = R"("user":"u","host":"h","uid":"s","workspace":"ws")";
// Seven values that add, edit and delete all accept: -1 is pending, and the two paths become
// path_list for edit and delete and arc_file_list for add.
const std::string kArray7 = R"(["u","h","s","ws",-1,["//a","b/"],""])";

// Each ErrorCase names a decoder, a text and the expected message; an empty message means the text
// must decode. The position part of a message comes from at_end or after, applied to the same
// text.
TEST(OpenRecords, DecodingErrors) {
  // Pointers to decode_error instantiations let one table hold cases for four different record
  // types.
  const auto add = &decode_error<AddHeader>;
  const auto edit = &decode_error<EditHeader>;
  const auto del = &decode_error<DeleteHeader>;
  const auto rev = &decode_error<RevertHeader>;
  // An add request that uses edit's key path_list: add does not know that key, so it reports
  // arc_file_list as missing.
  const std::string add_path_list = "{" + kHead + R"(,"pending":-1,"path_list":["//a"],"rgx":""})";
  // Both workspace and rgx are absent; workspace is named because it comes first in declaration
  // order.
  const std::string add_no_ws_rgx = R"({"user":"u","host":"h","uid":"s","pending":-1,"arc_file_list":[]})";
  const std::string pending_text = "{" + kHead + R"(,"pending":"-1","path_list":[],"rgx":""})";
  const std::string array6 = R"(["u","h","s","ws",-1,[]])";
  // One value too many; the error points at the extra value after the seventh element.
  const std::string array8 = R"(["u","h","s","ws",-1,[],"",true])";
  // Revert needs unchanged even when all other fields are present.
  const std::string rev_no_unchanged = "{" + kHead + R"(,"path_list":[],"pending_list":[3],"rgx":""})";
  // Unchanged must be a boolean; 0 here and "true" on the next line are both refused.
  const std::string rev_unchanged_num = "{" + kHead + R"(,"path_list":[],"pending_list":[],"rgx":"","unchanged":0})";
  const std::string rev_unchanged_text = "{" + kHead + R"(,"path_list":[],"pending_list":[],"rgx":"","unchanged":"true"})";
  const std::string rev_pending_texts = "{" + kHead + R"(,"path_list":[],"pending_list":["3"],"rgx":"","unchanged":true})";
  // Seven values are enough for add, edit and delete but one short for RevertHeader, which also
  // carries unchanged.
  const std::string rev_array7 = R"(["u","h","s","ws",[],[1],""])";
  const ErrorCase cases[] = {
      {"add: path_list names no field", add, add_path_list, "missing field `arc_file_list`" + at_end(add_path_list)},
      {"add: workspace before rgx", add, add_no_ws_rgx, "missing field `workspace`" + at_end(add_no_ws_rgx)},
      {"edit: pending as a text", edit, pending_text, R"(invalid type: string "-1", expected i64)" + after(pending_text, R"("-1")")},
      {"delete: pending as a text", del, pending_text, R"(invalid type: string "-1", expected i64)" + after(pending_text, R"("-1")")},
      {"add: array of six", add, array6, "invalid length 6, expected struct AddHeader with 7 elements" + at_end(array6)},
      {"edit: array of six", edit, array6, "invalid length 6, expected struct EditHeader with 7 elements" + at_end(array6)},
      {"delete: array of six", del, array6, "invalid length 6, expected struct DeleteHeader with 7 elements" + at_end(array6)},
      {"add: array of eight", add, array8, "trailing characters" + after(array8, R"("",t)")},
      {"add: array of seven", add, kArray7, ""},
      {"edit: array of seven", edit, kArray7, ""},
      {"delete: array of seven", del, kArray7, ""},
      {"add: not a record", add, "1", "invalid type: integer `1`, expected struct AddHeader at line 1 column 1"},
      {"edit: not a record", edit, "1", "invalid type: integer `1`, expected struct EditHeader at line 1 column 1"},
      {"delete: not a record", del, "1", "invalid type: integer `1`, expected struct DeleteHeader at line 1 column 1"},
      {"revert: unchanged required", rev, rev_no_unchanged, "missing field `unchanged`" + at_end(rev_no_unchanged)},
      {"revert: unchanged a number", rev, rev_unchanged_num,
       "invalid type: integer `0`, expected a boolean" + after(rev_unchanged_num, ":0")},
      {"revert: unchanged a text", rev, rev_unchanged_text,
       R"(invalid type: string "true", expected a boolean)" + after(rev_unchanged_text, R"("true")")},
      {"revert: pending_list of texts", rev, rev_pending_texts,
       R"(invalid type: string "3", expected i64)" + after(rev_pending_texts, R"("3")")},
      {"revert: array of seven", rev, rev_array7, "invalid length 7, expected struct RevertHeader with 8 elements" + at_end(rev_array7)},
      {"revert: not a record", rev, "{", "EOF while parsing an object at line 1 column 1"},
  };
  // A lone "{" fails as end of input inside an object rather than as a wrong type.
  record_cases::run_cases(cases);
}

TEST(OpenRecords, DecodedValues) {
  // Edit and delete share one layout: the same text gives the same values.
  const std::string obj = R"({"rgx":"x$","path_list":["//a","b/"],"pending":-1,"workspace":"ws","uid":"s","host":"h","user":"u"})";
  const auto e = joxlib::from_str<EditHeader>(obj);
  const auto d = joxlib::from_str<DeleteHeader>(obj);
  const auto ea = joxlib::from_str<EditHeader>(kArray7);
  // The seven-value array puts its path list into arc_file_list for add, where edit puts the same
  // list into path_list.
  const auto a = joxlib::from_str<AddHeader>(kArray7);
  EXPECT_EQ(e.user, d.user);
  EXPECT_EQ(e.host, d.host);
  EXPECT_EQ(e.uid, d.uid);
  EXPECT_EQ(e.workspace, d.workspace);
  EXPECT_EQ(e.pending, d.pending);
  EXPECT_EQ(e.path_list, d.path_list);
  EXPECT_EQ(e.rgx, d.rgx);
  EXPECT_EQ(e.path_list, ea.path_list);
  EXPECT_EQ(e.pending, -1);
  EXPECT_EQ(e.rgx, "x$");
  EXPECT_EQ(a.workspace, "ws");
  EXPECT_EQ(a.pending, -1);
  EXPECT_EQ(a.arc_file_list, (std::vector<std::string>{"//a", "b/"}));

  // The revert array order is user, host, uid, workspace, path_list, pending_list, rgx, then
  // unchanged last.
  const auto r = joxlib::from_str<RevertHeader>(R"(["u","h","s","ws",["//a/"],[3,4],"r",true])");
  EXPECT_EQ(r.workspace, "ws");
  EXPECT_EQ(r.path_list, std::vector<std::string>{"//a/"});
  EXPECT_EQ(r.pending_list, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(r.rgx, "r");
  EXPECT_TRUE(r.unchanged);
}

TEST(OpenRecords, Renderings) {
  // The add rendering is a hand-written "add ->" line without uid. A non-empty file list puts each
  // path, quoted and escaped, on its own line indented four spaces with a trailing comma; an empty
  // list stays on one line as []. User, host, workspace and rgx are written as plain, unescaped
  // text.
  const AddHeader two{"ann", "pc1", "sess-1", "ws", -1, {"//a/b.txt", "//a/c.txt"}, ""};
  const AddHeader none{"ann", "pc1", "sess-1", "ws", 12, {}, "\\.txt$"};
  const AddHeader quoted{"a\"n", "pc1", "sess-1", "w s", 0, {"//a\"q\".txt", "//t\tab"}, "r"};
  struct {
    const char* name;
    std::string rendering;
    std::string expected;
  } const cases[] = {
      {"add: four lines", joxlib::to_debug(two),
       "add -> user:ann, host:pc1, workspace:ws, pending:-1, file_list:[\n"
       "    \"//a/b.txt\",\n"
       "    \"//a/c.txt\",\n"
       "], rgx:"},
      {"add: empty list on one line", joxlib::to_debug(none),
       "add -> user:ann, host:pc1, workspace:ws, pending:12, file_list:[], rgx:\\.txt$"},
      {"add: texts plain, paths quoted", joxlib::to_debug(quoted),
       "add -> user:a\"n, host:pc1, workspace:w s, pending:0, file_list:[\n"
       "    \"//a\\\"q\\\".txt\",\n"
       "    \"//t\\tab\",\n"
       "], rgx:r"},
      {"edit", joxlib::to_debug(EditHeader{"u", "h", "sess-1", "ws", 3, {"//a"}, ""}),
       R"(EditHeader { user: "u", host: "h", uid: <redacted>, workspace: "ws", pending: 3, path_list: ["//a"], rgx: "" })"},
      {"delete", joxlib::to_debug(DeleteHeader{"u", "h", "sess-1", "ws", -1, {}, "x"}),
       R"(DeleteHeader { user: "u", host: "h", uid: <redacted>, workspace: "ws", pending: -1, path_list: [], rgx: "x" })"},
      {"revert", joxlib::to_debug(RevertHeader{"u", "h", "sess-1", "ws", {"//a", "//b"}, {7}, "", false}),
       R"(RevertHeader { user: "u", host: "h", uid: <redacted>, workspace: "ws", path_list: ["//a", "//b"], )"
       R"(pending_list: [7], rgx: "", unchanged: false })"},
  };
  // Each rendering must match its expected text and must never contain the session identifier
  // "sess-1".
  for (const auto& c : cases) {
    EXPECT_EQ(c.rendering, c.expected) << c.name;
    EXPECT_EQ(c.rendering.find("sess-1"), std::string::npos) << c.name;
  }
}

TEST(OpenRecords, ReplyEncodings) {
  // Add and edit replies both use the keys pending and arc_file_list; quotes and newlines inside
  // paths are escaped in the JSON.
  EXPECT_EQ(joxlib::to_json(AddInfo{12, {"//a/b.txt"}}), R"({"pending":12,"arc_file_list":["//a/b.txt"]})");
  EXPECT_EQ(joxlib::to_json(EditInfo{-1, {}}), R"({"pending":-1,"arc_file_list":[]})");
  EXPECT_EQ(joxlib::to_json(EditInfo{3, {"//a\"b", "//c\n"}}), R"({"pending":3,"arc_file_list":["//a\"b","//c\n"]})");
  // DeleteItem's client_file and mod_time are optional and written as null when absent; the
  // backslashes in the Windows-style path come out doubled.
  const DeleteInfo d{4,
                     {DeleteItem{"//a", std::string("C:\\w\\a"), 1700},
                      DeleteItem{"//b", std::nullopt, std::nullopt},
                      DeleteItem{"//c", std::string("/w/c"), std::nullopt}}};
  EXPECT_EQ(joxlib::to_json(d),
            R"({"pending":4,"delete_item_list":[{"arc_file":"//a","client_file":"C:\\w\\a","mod_time":1700},)"
            R"({"arc_file":"//b","client_file":null,"mod_time":null},)"
            R"({"arc_file":"//c","client_file":"/w/c","mod_time":null}]})");
  // A delete reply with no items still writes the key, as an empty list.
  EXPECT_EQ(joxlib::to_json(DeleteInfo{5, {}}), R"({"pending":5,"delete_item_list":[]})");
}

}  // namespace
