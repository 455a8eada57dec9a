// Status records: StatusHeader's decoding, and StatusItem's JSON with its
// optional, twice-optional and nested host records written as null when
// absent, never left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joxlib/db/host.hpp"
#include "joxlib/header/status.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::StatusHeader;
using joxlib::StatusItem;
using joxlib::db::HostItem;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

const std::string kHead = R"("user":"a","host":"b","uid":"c","workspace":"ws")";

// Each case gives a name, the decoder, the text and the expected reason with its position; an
// empty expected text marks a case that must decode.
TEST(StatusRecords, DecodingErrors) {
  // A pointer to the StatusHeader instantiation, so every case row carries the record it decodes.
  const auto status = &decode_error<StatusHeader>;
  // The missing-field fault is placed at the end of the text, because an absent field shows only
  // when the closing brace is reached.
  const std::string no_rgx = "{" + kHead + R"(,"path_list":["//a"]})";
  // rgx is a required plain string, so an explicit null is a type fault rather than an absence.
  const std::string null_rgx = "{" + kHead + R"(,"path_list":["//a"],"rgx":null})";
  // A single text is not taken as a one-element list; path_list must be a sequence.
  const std::string one_path = "{" + kHead + R"(,"path_list":"//a","rgx":""})";
  // Each list element is checked on its own: the first string passes and the integer 12 is the one
  // reported.
  const std::string num_elem = "{" + kHead + R"(,"path_list":["//a",12],"rgx":""})";
  // The array form is positional. Five values for a six-field record give an invalid length at the
  // end, while seven give trailing characters at the opening quote of the seventh value.
  const std::string array5 = R"(["a","b","c","ws",["//a"]])";
  const std::string array7 = R"(["a","b","c","ws",["//a"],"",""])";
  // user is present but host, uid and workspace are all absent; only host, the first missing one
  // in declaration order, is named.
  const std::string several = R"({"rgx":"","path_list":[],"user":"a"})";
  const ErrorCase cases[] = {
      {"rgx is required", status, no_rgx, "missing field `rgx`" + at_end(no_rgx)},
      {"rgx null", status, null_rgx, "invalid type: null, expected a string" + after(null_rgx, "null")},
      {"path_list one text", status, one_path,
       R"(invalid type: string "//a", expected a sequence)" + after(one_path, R"("//a")")},
      {"path_list with a number", status, num_elem,
       "invalid type: integer `12`, expected a string" + after(num_elem, "12")},
      {"several missing, host first", status, several, "missing field `host`" + at_end(several)},
      {"array of five", status, array5, "invalid length 5, expected struct StatusHeader with 6 elements" + at_end(array5)},
      {"array of seven", status, array7, "trailing characters" + after(array7, R"(,"",")")},
      {"not a record", status, "12", "invalid type: integer `12`, expected struct StatusHeader at line 1 column 2"},
      {"empty path_list decodes", status, "{" + kHead + R"(,"path_list":[],"rgx":""})", ""},
  };
  record_cases::run_cases(cases);
}

TEST(StatusRecords, ArrayFormAndRendering) {
  // The array form takes the six values in declaration order, and the JSON escapes are resolved,
  // so "b\\c" in the text decodes to b, one backslash, c.
  const auto h = joxlib::from_str<StatusHeader>(R"(["u","h","sess-9","ws",["//a/","b\\c"],"\\.txt$"])");
  EXPECT_EQ(h.user, "u");
  EXPECT_EQ(h.host, "h");
  EXPECT_EQ(h.uid, "sess-9");
  EXPECT_EQ(h.workspace, "ws");
  EXPECT_EQ(h.path_list, (std::vector<std::string>{"//a/", "b\\c"}));
  EXPECT_EQ(h.rgx, "\\.txt$");
  // The debug text lists every field in order, with texts quoted and their backslashes escaped
  // again, but uid is replaced by <redacted>.
  EXPECT_EQ(joxlib::to_debug(h),
            R"(StatusHeader { user: "u", host: "h", uid: <redacted>, workspace: "ws", path_list: ["//a/", "b\\c"], )"
            R"(rgx: "\\.txt$" })");
}

TEST(StatusRecords, ItemEncodings) {
  // This tail is shared by the first two cases. It lists every field after client_file in the
  // fixed written order, each written as null.
  const std::string all_null =
      R"("self_edit_pending":null,"self_edit_op":null,"other_edit_pending_list":null,"other_edit_op_list":null,)"
      R"("other_edit_host_item_list":null,"self_lock_pending":null,"other_lock_pending":null,)"
      R"("other_lock_host_item":null,"version_count":null,"mod_time":null,"version":null,"hash":null,"size":null,)"
      R"("change":null,"submit_time":null,"last_is_deleted":null})";

  // Only arc_file is set, so client_file and every field in all_null start absent.
  StatusItem bare;
  bare.arc_file = "//a/b.txt";
  // The twice-optional fields known to be empty (an excluded path, a delete
  // without hash or size) write null exactly like the unknown ones.
  StatusItem empty_inner = bare;
  // client_file, hash and size wrap an optional inside an optional; emplace(std::nullopt) sets the
  // outer one and leaves the inner one empty.
  empty_inner.client_file.emplace(std::nullopt);
  empty_inner.hash.emplace(std::nullopt);
  empty_inner.size.emplace(std::nullopt);

  // Every field is set, including values that look like absence: size 0, last_is_deleted false and
  // submit_time -1 are written as values, not null.
  StatusItem full;
  // The quote inside the path must come out escaped in the JSON.
  full.arc_file = "//a/\"q\".txt";
  full.client_file = std::optional<std::string>("C:\\ws\\a\\q.txt");
  full.self_edit_pending = 12;
  full.self_edit_op = "edit";
  full.other_edit_pending_list = std::vector<int64_t>{13, 14};
  full.other_edit_op_list = std::vector<std::string>{"add", "delete"};
  // Each HostItem is built as id, user, host, workspace, the same order as its JSON keys.
  full.other_edit_host_item_list = std::vector<HostItem>{{3, "bob", "pc2", "w2"}, {4, "cy", "pc3", "w3"}};
  full.self_lock_pending = 12;
  full.other_lock_pending = 15;
  // The newline in the workspace must be written as the two characters \n.
  full.other_lock_host_item = HostItem{5, "dee", "pc4", "w\n4"};
  full.version_count = 3;
  // 1700000000123 does not fit in 32 bits, so this checks that mod_time is written with its full
  // 64-bit value.
  full.mod_time = 1700000000123;
  full.version = 2;
  full.hash = std::optional<std::string>("ab12");
  full.size = std::optional<int64_t>(0);
  full.change = 9;
  full.submit_time = -1;
  full.last_is_deleted = false;

  // Present but empty lists are written as [], distinct from an absent list.
  StatusItem empty_lists = bare;
  empty_lists.other_edit_pending_list.emplace();
  empty_lists.other_edit_op_list.emplace();
  empty_lists.other_edit_host_item_list.emplace();

  // Each row pairs an item with the exact compact JSON it must produce, so key order and the
  // absence of spaces are checked too.
  struct {
    const char* name;
    StatusItem item;
    std::string json;
  } const cases[] = {
      {"nothing but the arc path", bare, R"({"arc_file":"//a/b.txt","client_file":null,)" + all_null},
      {"inner absences", empty_inner, R"({"arc_file":"//a/b.txt","client_file":null,)" + all_null},
      {"every value", full,
       R"({"arc_file":"//a/\"q\".txt","client_file":"C:\\ws\\a\\q.txt","self_edit_pending":12,"self_edit_op":"edit",)"
       R"("other_edit_pending_list":[13,14],"other_edit_op_list":["add","delete"],)"
       R"("other_edit_host_item_list":[{"id":3,"user":"bob","host":"pc2","workspace":"w2"},)"
       R"({"id":4,"user":"cy","host":"pc3","workspace":"w3"}],"self_lock_pending":12,"other_lock_pending":15,)"
       R"("other_lock_host_item":{"id":5,"user":"dee","host":"pc4","workspace":"w\n4"},"version_count":3,)"
       R"("mod_time":1700000000123,"version":2,"hash":"ab12","size":0,"change":9,"submit_time":-1,)"
       R"("last_is_deleted":false})"},
      {"empty lists", empty_lists,
       R"({"arc_file":"//a/b.txt","client_file":null,"self_edit_pending":null,"self_edit_op":null,)"
       R"("other_edit_pending_list":[],"other_edit_op_list":[],"other_edit_host_item_list":[],"self_lock_pending":null,)"
       R"("other_lock_pending":null,"other_lock_host_item":null,"version_count":null,"mod_time":null,"version":null,)"
       R"("hash":null,"size":null,"change":null,"submit_time":null,"last_is_deleted":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::to_json(c.item), c.json) << c.name;
  }
  // A list of items is the items' own JSON joined by commas inside brackets, with no spaces.
  EXPECT_EQ(joxlib::to_json(std::vector<StatusItem>{bare, full}),
            "[" + joxlib::to_json(bare) + "," + joxlib::to_json(full) + "]");
}

TEST(StatusRecords, HostItemIsTheTableRow) {
  // One host record type: the table's row, rendered by the record rules in
  // the same form as its own debug text.
  const HostItem h{7, "u\"x", "h", "w"};
  // The quote in the user name is escaped, and the keys follow the order id, user, host,
  // workspace.
  EXPECT_EQ(joxlib::to_json(h), R"({"id":7,"user":"u\"x","host":"h","workspace":"w"})");
  // to_debug on a HostItem must give exactly the text of its debug() member.
  EXPECT_EQ(joxlib::to_debug(h), h.debug());
}

}  // namespace
