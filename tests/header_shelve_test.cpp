// ShelveHeader and IndexPath: field orders, required fields also for the
// commands that do not read them, IndexPath's compact rendering, and the two
// announcement helpers of the shelve dialogues over a connected pair of
// sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "joxlib/header/shelve.hpp"
#include "joxlib/network.hpp"
#include "record_cases.hpp"

namespace {

using joxlib::IndexPath;
using joxlib::JoxError;
using joxlib::JoxStreamExt;
using joxlib::MsgFlags;
using joxlib::ShelveHeader;
using record_cases::decodes;
using record_cases::fails;

// Field order after workspace is arc_list, rgx, pending, pending_list; the array form follows the
// same order.
const std::string kDebug =
    R"(ShelveHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", arc_list: ["//a", "//b/"], rgx: "r", )"
    R"(pending: -1, pending_list: [4, 5] })";

// Builds IndexPath's expected rendering with the library's own debug_quote, so the expected text
// does not hard-code how the path is escaped.
std::string index_path_debug(int64_t index, const std::string& path) {
  return "IndexPath { index: " + std::to_string(index) + ", path: " + joxlib::debug_quote(path) + " }";
}

// ShelveHeader requires every field even in texts shaped like an add or query request, with the
// first absent field in declaration order named. IndexPath accepts either an object or a two-value
// array [index, path]. For an empty object it reports index, the first declared field.
TEST(ShelveRecords, Decoding) {
  record_cases::run({
      decodes<ShelveHeader>("object in declaration order",
                            R"({"user":"u","host":"h","uid":"s","workspace":"w","arc_list":["//a","//b/"],"rgx":"r",)"
                            R"("pending":-1,"pending_list":[4,5]})",
                            kDebug),
      decodes<ShelveHeader>("object in another order with unknown keys of every kind",
                            R"({"pending_list":[4,5],"a":"x","pending":-1,"b":{"c":[true]},"rgx":"r",)"
                            R"("arc_list":["//a","//b/"],"workspace":"w","uid":"s","host":"h","user":"u","d":1.5})",
                            kDebug),
      decodes<ShelveHeader>("array form", R"(["u","h","s","w",["//a","//b/"],"r",-1,[4,5]])", kDebug),
      decodes<ShelveHeader>("empty lists and rgx", R"(["u","h","s","w",[],"",0,[]])",
                            R"(ShelveHeader { user: "u", host: "h", uid: <redacted>, workspace: "w", arc_list: [], )"
                            R"(rgx: "", pending: 0, pending_list: [] })"),
      fails<ShelveHeader>("an add request without pending_list",
                          R"({"user":"u","host":"h","uid":"s","workspace":"w","arc_list":[],"rgx":"","pending":1})",
                          "missing field `pending_list`"),
      fails<ShelveHeader>("a query request without arc_list and pending",
                          R"({"user":"u","host":"h","uid":"s","workspace":"w","rgx":"","pending_list":[1]})",
                          "missing field `arc_list`"),
      fails<ShelveHeader>("seven values", R"(["u","h","s","w",[],"",1])",
                          "invalid length 7, expected struct ShelveHeader with 8 elements"),
      fails<ShelveHeader>("nine values", R"(["u","h","s","w",[],"",1,[],9])", "trailing characters", ",9"),
      fails<ShelveHeader>("a text where arc_list stands", R"(["u","h","s","w","//a","",1,[]])",
                          "invalid type: string \"//a\", expected a sequence", R"("//a")"),
      fails<ShelveHeader>("pending as a text", R"(["u","h","s","w",[],"","1",[]])",
                          "invalid type: string \"1\", expected i64", R"("1")"),
      fails<ShelveHeader>("neither object nor array", "0", "invalid type: integer `0`, expected struct ShelveHeader"),

      decodes<IndexPath>("index path object", R"({"index":3,"path":"//a"})", index_path_debug(3, "//a")),
      decodes<IndexPath>("index path keys in the other order", R"({"path":"//a","index":3})",
                         index_path_debug(3, "//a")),
      decodes<IndexPath>("index path array form", R"([3,"//a"])", index_path_debug(3, "//a")),
      decodes<IndexPath>("negative index", R"({"index":-7,"path":""})", index_path_debug(-7, "")),
      fails<IndexPath>("only path", R"({"path":"//a"})", "missing field `index`"),
      fails<IndexPath>("only index", R"({"index":0})", "missing field `path`"),
      fails<IndexPath>("empty object", "{}", "missing field `index`"),
      fails<IndexPath>("one element", "[0]", "invalid length 1, expected struct IndexPath with 2 elements"),
      fails<IndexPath>("path first in the array form", R"(["//a",0])", "invalid type: string \"//a\", expected i64",
                       R"("//a")"),
      fails<IndexPath>("neither object nor array", R"("//a")",
                       "invalid type: string \"//a\", expected struct IndexPath"),
  });
  // The rendering hides uid, so this checks that the third array value lands in uid.
  EXPECT_EQ(joxlib::from_str<ShelveHeader>(R"(["u","h","secret-id","w",[],"",0,[]])").uid, "secret-id");
}

TEST(ShelveRecords, IndexPathRendering) {
  const IndexPath cases[] = {
      {0, "//a/b"},
      {-12, "//neg"},
      {5, "//q\"uote\\back\nline\ttab\x01\x1f"},
      {9223372036854775807, "//é/ü"},
  };
  const std::string wants[] = {
      R"({"index":0,"path":"//a/b"})",
      R"({"index":-12,"path":"//neg"})",
      R"({"index":5,"path":"//q\"uote\\back\nline\ttab\u0001\u001f"})",
      R"({"index":9223372036854775807,"path":"//é/ü"})",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string text = joxlib::to_json(cases[i]);
    EXPECT_EQ(text, wants[i]);
    const IndexPath back = joxlib::from_str<IndexPath>(text);
    EXPECT_EQ(back.index, cases[i].index) << text;
    EXPECT_EQ(back.path, cases[i].path) << text;
  }
}

// Two connected ends of a local stream; each closes its descriptor when
// destroyed.
struct SocketPair {
  // Creates a connected pair of local stream sockets; the test cannot go on without them, so
  // failure aborts at once.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
  int a, b;
};

TEST(ShelveRecords, SendIndexPathAnnouncesBeforeTheContent) {
  SocketPair pair;
  // Each end gets its own stream object: the server side writes the announcement and the client
  // side reads it.
  JoxStreamExt server(pair.a), client(pair.b);
  // Sends a message with flag Recv whose detail is the IndexPath JSON; the bytes sent next must
  // arrive after it, as a separate read.
  joxlib::send_index_path(server, 4, "//d/\"e\"");
  server.send_bytes("content");
  const joxlib::JoxMsg msg = client.recv_mf();
  EXPECT_EQ(msg.mf, MsgFlags::Recv);
  EXPECT_EQ(msg.detail, R"({"index":4,"path":"//d/\"e\""})");
  EXPECT_EQ(client.recv_bytes(), "content");
}

// recv_index_path accepts only a Send message whose detail decodes as an IndexPath with the
// expected index; the path is not compared. Other outcomes throw JoxError with the detail shown: a
// different index, a different flag even with a valid detail, a decoder message with its position,
// or a closed write side that cuts the read short.
TEST(ShelveRecords, RecvIndexPath) {
  struct {
    const char* name;
    std::function<void(JoxStreamExt&)> client_sends;
    int64_t expected_index;
    std::string error;  // empty: accepted
  } const cases[] = {
      {"the expected index", [](JoxStreamExt& c) { c.send_mf(MsgFlags::Send, R"({"index":2,"path":"//a"})"); }, 2, ""},
      {"another path at the expected index is accepted",
       [](JoxStreamExt& c) { c.send_mf(MsgFlags::Send, R"([2,"//somewhere/else"])"); }, 2, ""},
      {"the index of a later entry",
       [](JoxStreamExt& c) { c.send_mf(MsgFlags::Send, R"({"index":3,"path":"//a"})"); }, 2,
       "recv file index does not match."},
      {"a valid announcement with the code Ok",
       [](JoxStreamExt& c) { c.send_mf(MsgFlags::Ok, R"({"index":2,"path":"//a"})"); }, 2, "recv index path failed."},
      {"a detail that is no index path",
       [](JoxStreamExt& c) { c.send_mf(MsgFlags::Send, R"({"path":"//a"})"); }, 2,
       "missing field `index` at line 1 column 14"},
      {"a detail with a text index",
       [](JoxStreamExt& c) { c.send_mf(MsgFlags::Send, R"({"index":"2","path":"//a"})"); }, 2,
       "invalid type: string \"2\", expected i64 at line 1 column 12"},
      {"the client went away", [](JoxStreamExt& c) { c.shutdown_write(); }, 0, "failed to fill whole buffer"},
  };
  // A fresh socket pair per case keeps unread bytes from one case out of the next.
  for (const auto& c : cases) {
    SocketPair pair;
    JoxStreamExt server(pair.a), client(pair.b);
    c.client_sends(client);
    // Content follows only the announcements that should be accepted, so afterwards the server can
    // check that the content is still unread.
    if (c.error.empty()) client.send_bytes("content");
    // Stays empty unless recv_index_path throws, which matches the empty error of the accepted
    // cases.
    std::string error;
    try {
      joxlib::recv_index_path(server, c.expected_index);
    } catch (const JoxError& e) {
      error = e.detail;
    }
    EXPECT_EQ(error, c.error) << c.name;
    // An accepted announcement leaves the content that follows it unread.
    if (c.error.empty()) {
      EXPECT_EQ(server.recv_bytes(), "content") << c.name;
    }
  }
}

}  // namespace
