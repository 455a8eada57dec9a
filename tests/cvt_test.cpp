#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "func/cvt.hpp"
#include "joxlib/error.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"
#include "joxlib/workspace.hpp"

using joxlib::JoxStreamExt;
using joxlib::MsgFlags;
using List = std::vector<std::string>;

namespace {

// Two connected ends of a local stream; each closes its descriptor when
// destroyed unless it was closed already.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  int a, b;
};

joxlib::WorkspaceItem workspace(std::string mapping) {
  joxlib::WorkspaceItem ws;
  ws.name = "ws";
  ws.root = "/w/";
  ws.mapping = std::move(mapping);
  return ws;
}

// Every message the call sent, "E " for an Error and "W " for a Warning
// before its text, read up to a closing Ok that the test sends itself once
// the call has returned.
List errors_until_end(JoxStreamExt& server, JoxStreamExt& client) {
  server.send_mf(MsgFlags::Ok, "end of test");
  List texts;
  for (;;) {
    const joxlib::JoxMsg msg = client.recv_mf();
    if (msg.mf == MsgFlags::Ok && msg.detail == "end of test") return texts;
    EXPECT_TRUE(msg.mf == MsgFlags::Error || msg.mf == MsgFlags::Warning) << msg.detail;
    texts.push_back((msg.mf == MsgFlags::Error ? "E " : "W ") + msg.detail);
  }
}

// Under /w/: //p/ --> p/, then -//p/tmp/, then //q/one.txt --> q1.txt.
const char* const kMapping = "//p/ --> p/\n-//p/tmp/\n//q/one.txt --> q1.txt";

}  // namespace

TEST(ArcListInWorkspace, ResolvesRequestPaths) {
  struct Case {
    const char* mapping;
    const char* path;
    List arcs;
    List errors;
  } cases[] = {
      {kMapping, "//p/", {"//p/"}, {}},
      {kMapping, "//p/src/a.c", {"//p/src/a.c"}, {}},
      {kMapping, "//p/tmp/", {}, {}},
      {kMapping, "//p/tmp/x", {}, {}},
      {kMapping, "//q/", {"//q/one.txt"}, {}},
      {kMapping, "//", {"//p/", "//q/one.txt"}, {}},
      {kMapping, "/w/", {"//p/", "//q/one.txt"}, {}},
      {kMapping, "/w/q1.txt", {"//q/one.txt"}, {}},
      {kMapping, "/w/p/tmp/x", {"//p/tmp/x"}, {}},
      // A local path is normalised, whatever its separators.
      {kMapping, " \\w\\q1.txt ", {"//q/one.txt"}, {}},
      {kMapping, "/w\\q1.txt", {"//q/one.txt"}, {}},
      {kMapping, "//r/x.txt", {}, {"E //r/x.txt -- not mapped in current workspace"}},
      {kMapping, "//r/", {}, {"E //r/ -- not mapped in current workspace"}},
      {kMapping, "/w/other", {}, {"E /w/other -- not mapped in current workspace"}},
      {kMapping, "", {}, {"E  -- not mapped in current workspace"}},
      {kMapping, "/", {"//p/", "//q/one.txt"}, {}},
      // An arc path is taken only in its canonical spelling: any other would
      // be a second name of the same file.
      {kMapping, " \\\\p\\ ", {}, {"W  \\\\p\\  -- invalid path, ignore"}},
      {kMapping, "//p/a.txt ", {}, {"W //p/a.txt  -- invalid path, ignore"}},
      {kMapping, "//p\\a.txt", {}, {"W //p\\a.txt -- invalid path, ignore"}},
      {kMapping, "//p/a.txt\xC2\xA0", {}, {"W //p/a.txt\xC2\xA0 -- invalid path, ignore"}},
      // Arc paths that could leave the arc never come out; each is reported.
      {kMapping, "//p/../etc/passwd", {}, {"W //p/../etc/passwd -- invalid path, ignore"}},
      {kMapping, "//p/./a", {}, {"W //p/./a -- invalid path, ignore"}},
      {kMapping, "//p/a//b", {}, {"W //p/a//b -- invalid path, ignore"}},
      {kMapping, "/w/p/../../etc/x", {}, {"W //p/../../etc/x -- invalid path, ignore"}},
      {"//a/ --> a/\n//a/../b/ --> b/\n//c/../d --> d", "//", {"//a/"},
       {"W //a/../b/ -- invalid path, ignore", "W //c/../d -- invalid path, ignore"}},
      // A pattern without the leading "//" turns a local path into no arc path.
      {"a/ --> a/", "/w/a/x", {}, {"W a/x -- invalid path, ignore"}},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    JoxStreamExt server(pair.a), client(pair.b);
    EXPECT_EQ(func::cvt::get_arc_list_in_workspace(server, c.path, workspace(c.mapping)), c.arcs) << c.path;
    EXPECT_EQ(errors_until_end(server, client), c.errors) << c.path;
  }
}

TEST(ArcListInWorkspace, FailedSendIsTheError) {
  SocketPair pair;
  ::close(pair.b);
  pair.b = -1;
  JoxStreamExt server(pair.a);
  EXPECT_THROW(func::cvt::get_arc_list_in_workspace(server, "//r/x.txt", workspace(kMapping)), joxlib::JoxError);
  // A path that needs no message does not touch the connection.
  EXPECT_EQ(func::cvt::get_arc_list_in_workspace(server, "//p/a", workspace(kMapping)), List{"//p/a"});
}
