// Submit records and the upload's record steps: SubmitHeader's decoding,
// the submit result's JSON, IdPath lists, HashMod in both forms, and the
// offer / HashMod exchange over a connected socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "joxlib/header/submit.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/network.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::HashMod;
using joxlib::IdPath;
using joxlib::JoxError;
using joxlib::JoxStreamExt;
using joxlib::MsgFlags;
using joxlib::SubmitHeader;
using record_cases::after;
using record_cases::at_end;
using record_cases::ErrorCase;
using record_cases::decode_error;

// These are the five leading fields shared by the object cases, with an empty path_list.
const std::string kHead = R"("user":"u","host":"h","uid":"s","workspace":"ws","path_list":[])";

TEST(SubmitRecords, DecodingErrors) {
  const auto submit = &decode_error<SubmitHeader>;
  const auto hm = &decode_error<HashMod>;
  // Builds a complete object with desc, rgx and pending filled in, and splices the given text
  // verbatim in as the ignore_version value.
  auto with_ignore = [](const std::string& v) {
    return "{" + kHead + R"(,"desc":"","rgx":"","pending":-1,"ignore_version":)" + v + "}";
  };
  // Neither 0 nor 1 counts as a boolean; each is reported as an integer at its own digit.
  const std::string ig0 = with_ignore("0");
  const std::string ig1 = with_ignore("1");
  // The string "true" is not coerced to a boolean either.
  const std::string igs = with_ignore(R"("true")");
  const std::string no_ignore = "{" + kHead + R"(,"desc":"","rgx":"","pending":-1})";
  // desc and rgx are both absent; desc is named because it comes first in declaration order.
  const std::string no_desc_rgx = "{" + kHead + R"(,"pending":-1,"ignore_version":false})";
  // Eight values, where the array form needs nine ending with ignore_version.
  const std::string array8 = R"(["u","h","s","ws",[],"","",-1])";
  // The HashMod inputs follow its order id, hash, modified: each missing-field case supplies the
  // fields before the one it expects to be reported.
  const std::string hm_empty = "{}";
  const std::string hm_id_only = R"({"id":1})";
  const std::string hm_no_mod = R"({"hash":"x","id":1})";
  // Two values are too few for the three-element array form.
  const std::string hm_array2 = R"([7,"abc"])";
  // id must be an integer, so the text "7" is refused at its closing quote.
  const std::string hm_id_text = R"(["7","abc",5])";
  const ErrorCase cases[] = {
      {"ignore_version 0", submit, ig0, "invalid type: integer `0`, expected a boolean" + after(ig0, ":0")},
      {"ignore_version 1", submit, ig1, "invalid type: integer `1`, expected a boolean" + after(ig1, ":1")},
      {"ignore_version a text", submit, igs, R"(invalid type: string "true", expected a boolean)" + after(igs, R"("true")")},
      {"ignore_version missing", submit, no_ignore, "missing field `ignore_version`" + at_end(no_ignore)},
      {"desc before rgx", submit, no_desc_rgx, "missing field `desc`" + at_end(no_desc_rgx)},
      {"array of eight", submit, array8, "invalid length 8, expected struct SubmitHeader with 9 elements" + at_end(array8)},
      {"not a record", submit, R"("s")", R"(invalid type: string "s", expected struct SubmitHeader at line 1 column 3)"},
      {"pending -1 and empty texts", submit, with_ignore("true"), ""},
      {"hash mod: id first", hm, hm_empty, "missing field `id`" + at_end(hm_empty)},
      {"hash mod: hash before modified", hm, hm_id_only, "missing field `hash`" + at_end(hm_id_only)},
      {"hash mod: modified", hm, hm_no_mod, "missing field `modified`" + at_end(hm_no_mod)},
      {"hash mod: array too short", hm, hm_array2, "invalid length 2, expected struct HashMod with 3 elements" + at_end(hm_array2)},
      {"hash mod: id as text", hm, hm_id_text, R"(invalid type: string "7", expected i64)" + after(hm_id_text, R"("7")")},
      {"hash mod: not a record", hm, "7", "invalid type: integer `7`, expected struct HashMod at line 1 column 1"},
  };
  record_cases::run_cases(cases);
}

TEST(SubmitRecords, DecodedValues) {
  // Nine values in declaration order, ending with pending 12 and ignore_version true.
  const auto s = joxlib::from_str<SubmitHeader>(R"(["u","h","sess","ws",["//a/","b.txt"],"fix","\\.c$",12,true])");
  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.host, "h");
  EXPECT_EQ(s.uid, "sess");
  EXPECT_EQ(s.workspace, "ws");
  EXPECT_EQ(s.path_list, (std::vector<std::string>{"//a/", "b.txt"}));
  EXPECT_EQ(s.desc, "fix");
  EXPECT_EQ(s.rgx, "\\.c$");
  EXPECT_EQ(s.pending, 12);
  EXPECT_TRUE(s.ignore_version);
  // uid is masked in the debug text while every other field, numbers and booleans included, is
  // shown.
  EXPECT_EQ(joxlib::to_debug(s),
            R"(SubmitHeader { user: "u", host: "h", uid: <redacted>, workspace: "ws", path_list: ["//a/", "b.txt"], )"
            R"(desc: "fix", rgx: "\\.c$", pending: 12, ignore_version: true })");

  // The same HashMod in the array form and as an object with its keys reversed; both must give
  // equal values.
  const auto arr = joxlib::from_str<HashMod>(R"([7,"abc",5])");
  const auto obj = joxlib::from_str<HashMod>(R"({"modified":5,"hash":"abc","id":7})");
  for (const auto* h : {&arr, &obj}) {
    EXPECT_EQ(h->id, 7);
    EXPECT_EQ(h->hash, "abc");
    EXPECT_EQ(h->modified, 5);
  }
  // An empty hash and a negative modified time are accepted as they stand.
  EXPECT_EQ(joxlib::from_str<HashMod>(R"({"id":1,"hash":"","modified":-3})").hash, "");
}

TEST(SubmitRecords, Encodings) {
  // IdPath writes its id under "id" and its path under "file".
  EXPECT_EQ(joxlib::to_json(std::vector<IdPath>{{42, "//proj/a.txt"}}), R"([{"id":42,"file":"//proj/a.txt"}])");
  // Quote and backslash are escaped, multi-byte UTF-8 is written unchanged, and a negative id
  // keeps its sign.
  EXPECT_EQ(joxlib::to_json(std::vector<IdPath>{{1, "//a\"b\\c"}, {-2, "//é"}}),
            R"([{"id":1,"file":"//a\"b\\c"},{"id":-2,"file":"//é"}])");
  // An empty list still writes its brackets.
  EXPECT_EQ(joxlib::to_json(std::vector<IdPath>{}), "[]");
  EXPECT_EQ(joxlib::to_debug(IdPath{3, "//x"}), R"(IdPath { id: 3, file: "//x" })");

  // InfoHeader is built as change, op, path_list, and its JSON keeps that order.
  const joxlib::submit::InfoHeader result{17, "submit", {"//proj/a.txt -- edit", "//proj/b.txt -- delete"}};
  EXPECT_EQ(joxlib::to_json(result),
            R"({"change":17,"op":"submit","path_list":["//proj/a.txt -- edit","//proj/b.txt -- delete"]})");
  // An empty path_list is written as [] rather than left out.
  EXPECT_EQ(joxlib::to_json(joxlib::submit::InfoHeader{1, "submit", {}}), R"({"change":1,"op":"submit","path_list":[]})");
}

// Two connected ends: the server's and the client's.
struct Ends {
  // A UNIX stream pair gives two connected descriptors; if one cannot be made, no test here can
  // run, so the process aborts.
  Ends() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    server_fd = fds[0];
    client_fd = fds[1];
  }
  // Ends owns both descriptors and closes each one on destruction.
  ~Ends() {
    if (server_fd >= 0) ::close(server_fd);
    if (client_fd >= 0) ::close(client_fd);
  }
  int server_fd, client_fd;
};

// Runs f and returns the detail of the JoxError it throws, or "" when f returns normally; any
// other exception passes through to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "";
}

TEST(UploadDialogue, OfferAndHashMods) {
  // Ends is declared before the streams, and locals are destroyed in reverse order, so both
  // streams are gone before the descriptors are closed.
  Ends ends;
  JoxStreamExt server(ends.server_fd);
  JoxStreamExt client(ends.client_fd);

  const std::vector<IdPath> offer{{5, "//a.txt"}, {9, "//b.txt"}};
  // The server sends the offer, and the client receives it under MsgFlags::Recv with the list as
  // compact JSON.
  joxlib::send_id_path_list(server, offer);
  const auto got = client.recv_mf();
  EXPECT_EQ(got.mf, MsgFlags::Recv);
  EXPECT_EQ(got.detail, R"([{"id":5,"file":"//a.txt"},{"id":9,"file":"//b.txt"}])");

  // An empty offer is still sent, as "[]".
  joxlib::send_id_path_list(server, {});
  EXPECT_EQ(client.recv_mf().detail, "[]");

  // Matching ids give the modification times; the hash is never compared.
  client.send_mf(MsgFlags::Send, R"({"id":5,"hash":"not-the-listed-hash","modified":1700})");
  // The array form is accepted on the wire just as the object form is.
  client.send_mf(MsgFlags::Send, R"([9,"",-4])");
  // Messages queue on the socket in send order. The call for id 5 reads the first message and
  // returns its modified value, and the call for id 9 reads the second.
  EXPECT_EQ(joxlib::recv_hash_mod(server, 5), 1700);
  EXPECT_EQ(joxlib::recv_hash_mod(server, 9), -4);

  // The rows share one connection: each sends exactly one message and then makes one call, so each
  // call must consume its own message for later rows to line up. Any flag other than Send fails
  // with the same text, whatever the record holds; a mismatched id and reader faults give their
  // own details.
  struct {
    const char* name;
    MsgFlags mf;
    std::string detail;
    int64_t expected_id;
    std::string error;
  } const cases[] = {
      {"valid record under Ok", MsgFlags::Ok, R"([5,"h",1])", 5, "recv hash mod failed."},
      {"valid record under Recv", MsgFlags::Recv, R"([5,"h",1])", 5, "recv hash mod failed."},
      {"code checked before the text", MsgFlags::Error, "not json", 5, "recv hash mod failed."},
      {"the next file's id", MsgFlags::Send, R"([9,"h",1])", 5, "recv file id not match."},
      {"no record", MsgFlags::Send, R"({"id":5,"hash":"h"})", 5, "missing field `modified` at line 1 column 19"},
      {"not json", MsgFlags::Send, "x", 5, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    client.send_mf(c.mf, c.detail);
    EXPECT_EQ(error_of([&] { joxlib::recv_hash_mod(server, c.expected_id); }), c.error) << c.name;
  }

  // A connection that ends before the HashMod: the receive error.
  client.shutdown_write();
  // After the client shuts its writing side, the server's read reaches the end of the stream and
  // reports the receive error text.
  EXPECT_EQ(error_of([&] { joxlib::recv_hash_mod(server, 5); }), "failed to fill whole buffer");
}

}  // namespace
