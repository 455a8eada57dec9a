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

// Every Error text the call sent, read up to a closing Ok that the test sends
// itself once the call has returned.
List errors_until_end(JoxStreamExt& server, JoxStreamExt& client) {
  server.send_mf(MsgFlags::Ok, "end of test");
  List texts;
  for (;;) {
    const joxlib::JoxMsg msg = client.recv_mf();
    if (msg.mf == MsgFlags::Ok && msg.detail == "end of test") return texts;
    EXPECT_EQ(msg.mf, MsgFlags::Error) << msg.detail;
    texts.push_back(msg.detail);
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
      // A directory mapped as a whole resolves to itself, exclusions below it notwithstanding.
      {kMapping, " \\\\p\\ ", {"//p/"}, {}},
      {kMapping, "//p/tmp/", {}, {}},
      {kMapping, "//p/tmp/x", {}, {}},
      {kMapping, "//q/", {"//q/one.txt"}, {}},
      {kMapping, "//", {"//p/", "//q/one.txt"}, {}},
      {kMapping, "/w/", {"//p/", "//q/one.txt"}, {}},
      {kMapping, "/w/q1.txt", {"//q/one.txt"}, {}},
      {kMapping, "/w/p/tmp/x", {"//p/tmp/x"}, {}},
      {kMapping, "//r/x.txt", {}, {"//r/x.txt -- not mapped in current workspace"}},
      {kMapping, "  \\\\r\\x.txt ", {}, {"//r/x.txt -- not mapped in current workspace"}},
      {kMapping, "//r/", {}, {"//r/ -- not mapped in current workspace"}},
      {kMapping, "/w/other", {}, {"/w/other -- not mapped in current workspace"}},
      {kMapping, "", {}, {" -- not mapped in current workspace"}},
      {kMapping, "/", {"//p/", "//q/one.txt"}, {}},
      // Arc paths that could leave the arc never come out; each is reported.
      {kMapping, "//p/../etc/passwd", {}, {"invalid arc path: \"//p/../etc/passwd\""}},
      {kMapping, "//p/./a", {}, {"invalid arc path: \"//p/./a\""}},
      {kMapping, "//p/a//b", {}, {"invalid arc path: \"//p/a//b\""}},
      {kMapping, "/w/p/../../etc/x", {}, {"invalid arc path: \"//p/../../etc/x\""}},
      {"//a/ --> a/\n//a/../b/ --> b/\n//c/../d --> d", "//", {"//a/"},
       {"invalid arc path: \"//a/../b/\"", "invalid arc path: \"//c/../d\""}},
      // A pattern without the leading "//" turns a local path into no arc path.
      {"a/ --> a/", "/w/a/x", {}, {"invalid arc path: \"a/x\""}},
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
