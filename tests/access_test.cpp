// The opening checks of every handler, driven through a real loopback
// connection and a fresh set of tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "db_test_support.hpp"
#include "loopback.hpp"
#include "func/access.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/record.hpp"

using namespace joxlib;
using namespace joxlib::db;
using func::access::Access;
using func::access::Hooks;

namespace {

// A request record of a workspace-bound command with a filter.
struct ProbeHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::string rgx;

  // The log's trace line prints this name before the fields, as "ProbeHeader { ... }" in
  // LogLinesAndPeerFailure.
  static constexpr std::string_view record_name = "ProbeHeader";
  // The uid field is marked secret, so the trace line shows <redacted> in its place and never the
  // session id itself.
  static constexpr auto fields = std::tuple{
      field("user", &ProbeHeader::user),         field("host", &ProbeHeader::host),
      field("uid", &ProbeHeader::uid, secret),   field("workspace", &ProbeHeader::workspace),
      field("rgx", &ProbeHeader::rgx),
  };
};

// A request record with a name (user and workspace commands) and a file (history).
struct NamedHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string name;
  std::string file;

  // Printed in the same way as ProbeHeader's record_name; the user, workspace and history commands
  // in PerCommandVariations decode their requests into this record.
  static constexpr std::string_view record_name = "NamedHeader";
  static constexpr auto fields = std::tuple{
      field("user", &NamedHeader::user),       field("host", &NamedHeader::host),
      field("uid", &NamedHeader::uid, secret), field("name", &NamedHeader::name),
      field("file", &NamedHeader::file),
  };
};

// A connection whose peer cannot be read.
struct DeadConnection {
  // A descriptor of -1 makes open fail with the operating system's bad-descriptor error, which
  // LogLinesAndPeerFailure expects as the refusal text.
  int fd() const { return -1; }
};

// Turns a thrown JoxError into its detail text so a case can compare texts; "<no error>" stands
// for success, and any other exception type propagates to the caller.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "<no error>";
}

// Builds the JSON request text by hand; the doubled braces are fmt's escape for literal braces,
// and the defaults name the fixture's only workspace with no filter.
std::string probe(const std::string& user, const std::string& uid, const std::string& workspace = "ws",
                  const std::string& rgx = "") {
  return fmt::format(R"({{"user":"{}","host":"h","uid":"{}","workspace":"{}","rgx":"{}"}})", user, uid, workspace,
                     rgx);
}

// Same as probe for NamedHeader; file is empty unless a history case gives one.
std::string named(const std::string& user, const std::string& uid, const std::string& name,
                  const std::string& file = "") {
  return fmt::format(R"({{"user":"{}","host":"h","uid":"{}","name":"{}","file":"{}"}})", user, uid, name, file);
}

// Sets only the info hook, whose text follows the command verb in the info log line, as in "change
// new -- user:alice".
const Hooks<ProbeHeader> kProbeHooks{.info = [](const ProbeHeader& h) { return "user:" + h.user; }};

class AccessTest : public ::testing::Test {
 protected:
  // Group ids follow insertion order (the trailing numbers), and parent_id_list names them, so
  // alice is in admin, dan in dev, nina and nora in none, and ng in no group.
  AccessTest() {
    add_group("admin", "");                     // 1
    add_group("dev", "");                       // 2
    add_group("none", "");                      // 3
    // Each group gets one grant on the root path //; the NoAccess grant lets a case show that such
    // a grant passes no access-level test.
    grant("admin", PrivilegeLevel::Admin, "//");
    grant("dev", PrivilegeLevel::Access, "//");
    grant("none", PrivilegeLevel::NoAccess, "//");
    add_user("alice", "1");
    add_user("dan", "2");
    add_user("nina", "3");
    add_user("ng", "");
    add_user("nora", "3");
    for (const char* u : {"alice", "dan", "nina", "ng", "nora"}) uid[u] = repo.login->lock()->add(u, "h", "127.0.0.1");
    WorkspaceItem ws;
    ws.name = "ws";
    ws.root = "/w";
    // The workspace is stored with root /w; WorkspaceKindsAndHostRecords expects it read back as
    // /w/.
    ws.mapping = "//a/ --> a/";
    repo.workspace->lock()->add_item(ws);
  }

  void add_group(const std::string& name, const std::string& parents) {
    GroupItem g;
    g.name = name;
    g.parent_id_list = parents;
    repo.group->lock()->add_item(g);
  }
  void grant(const std::string& group, PrivilegeLevel level, const std::string& path) {
    PrivilegeItem g;
    g.group_name = group;
    g.permission = level;
    g.path = path;
    repo.privilege->lock()->add_item(g);
  }
  void add_user(const std::string& name, const std::string& groups) {
    UserItem u;
    u.name = name;
    u.passwd_digest = get_passwd_digest(name, "pw");
    u.parent_id_list = groups;
    repo.user->lock()->add_item(u);
  }
  // Setting the stored login time to 0 makes the user's session count as expired, so open answers
  // "needs to log in".
  void expire(const std::string& user) {
    auto login = repo.login->lock();
    Statement st(login->conn(), "update last_login set login_time=0 where user=(?1)");
    st.bind(1, user);
    st.exec();
  }
  // Counts host records, to show that open creates one for the caller even when it then refuses
  // the command.
  int64_t host_rows() {
    auto host = repo.host->lock();
    Statement st(host->conn(), "select count(*) from host");
    first_row(st);
    return col_i64(st, 0);
  }

  // Discards the opened header and access; only the error text, or "<no error>", is returned.
  template <class Header>
  std::string open_error(uint8_t code, const std::string& text, const Hooks<Header>& hooks) {
    return error_of([&] { func::access::open<Header>(conn, text, repo, config, code, hooks); });
  }

  dbtest::TempDir dir;
  // Each table gets its own file in the temporary directory, named from its key with the first two
  // characters dropped and ".db" added.
  RepoDB repo = RepoDB::open([&](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });
  joxs::JoxConfig config;
  testsupport::LoopbackPair conn;
  std::map<std::string, std::string> uid;
};

}  // namespace

// Every byte value is tried: codes 1 to 50 except 19 must have a row with a matching code and a
// verb, and any other value must throw out_of_range.
TEST(CommandTable, EveryCommandAndItsOperation) {
  for (int code = 0; code <= 255; ++code) {
    const bool is_command = code >= 1 && code <= 50 && code != 19;
    if (!is_command) {
      EXPECT_THROW(func::access::command_access(static_cast<uint8_t>(code)), std::out_of_range) << code;
      continue;
    }
    const auto& row = func::access::command_access(static_cast<uint8_t>(code));
    EXPECT_EQ(row.code, code);
    EXPECT_FALSE(row.verb.empty());
    // An operation the opening tests must be one the permission test knows.
    if (row.permission != func::access::Permission::None) {
      EXPECT_NE(requirement_of(row.operation), Requirement::NoAccess) << code << " " << row.operation;
      EXPECT_FALSE(row.action.empty()) << code;
    }
    // A command that binds a host record must also have a workspace kind, since the host record is
    // bound to a workspace.
    if (row.host_id) {
      EXPECT_NE(row.workspace, func::access::WorkspaceKind::None) << code;
    }
  }
}

// The order of the cases' texts shows the order of the tests: the filter pattern first, then the
// user, session, groups, workspace and the operation.
TEST_F(AccessTest, ChecksInOrderWithTheirTexts) {
  using H = ProbeHeader;
  // Done before the cases are built, so nina's stored session is already expired when her case
  // runs.
  expire("nina");
  struct Case {
    const char* what;
    uint8_t code;
    std::string text;
    std::string error;
  } cases[] = {
      {"undecodable request", 1, R"({"user":"dan"})", "<reader>"},
      {"bad pattern before unknown user", 1, probe("zed", "x", "ws", "("), "missing ): ("},
      {"bad pattern before everything", 1, probe("dan", "wrong", "", "a**"), "bad repetition operator: **"},
      {"unknown user", 1, probe("zed", "x"), "user zed doesn't exist"},
      {"empty user", 2, probe("", "x"), "user  doesn't exist"},
      {"wrong session id", 1, probe("dan", "wrong"), "user dan needs to log in"},
      {"stored digest is no session id", 1, probe("dan", session_digest(uid["dan"])), "user dan needs to log in"},
      {"expired session before refused permission", 26, probe("nina", uid["nina"]), "user nina needs to log in"},
      {"no group", 1, probe("ng", uid["ng"]), "user ng doesn't have any permission"},
      {"kind A, empty name", 1, probe("alice", uid["alice"], ""), "missing workspace."},
      {"kind A, unknown", 1, probe("alice", uid["alice"], "nope"), "workspace nope doesn't exist"},
      {"kind B, empty name", 24, probe("alice", uid["alice"], ""), "workspace  doesn't exist"},
      {"kind C, empty name", 2, probe("alice", uid["alice"], ""), "workspace  doesn't exist"},
      {"kind C, name with blanks", 2, probe("alice", uid["alice"], " ws"), "workspace  ws doesn't exist"},
      {"refused global operation", 2, probe("dan", uid["dan"]), "user dan doesn't have permission to create pending"},
      {"refused admin operation", 10, probe("dan", uid["dan"]), "user dan doesn't have permission to erase path"},
      {"a NoAccess grant gives nothing", 50, probe("nora", uid["nora"]),
       "user nora doesn't have permission to list workspace"},
      {"Access suffices", 50, probe("dan", uid["dan"]), "<no error>"},
      {"no global test for sync", 38, probe("nora", uid["nora"]), "<no error>"},
      {"no global test for ls", 23, probe("nora", uid["nora"]), "<no error>"},
      {"admin passes", 1, probe("alice", uid["alice"]), "<no error>"},
  };
  // Cases run one after another on one fixture; "<reader>" marks the decoder's own text, of which
  // only "missing field" is checked.
  for (const auto& c : cases) {
    std::string error = open_error<H>(c.code, c.text, kProbeHooks);
    if (c.error == "<reader>") {
      EXPECT_NE(error.find("missing field"), std::string::npos) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
}

TEST_F(AccessTest, WorkspaceKindsAndHostRecords) {
  using H = ProbeHeader;
  // Kind A loads the row and binds the host record.
  auto [req, acc] = func::access::open<H>(conn, probe("alice", uid["alice"]), repo, config, 1, kProbeHooks);
  // Code 1 loads the workspace row, so its root and the caller's host id, groups, grants and
  // address are all filled in.
  EXPECT_EQ(req.workspace, "ws");
  ASSERT_TRUE(acc.workspace().has_value());
  EXPECT_EQ(acc.workspace()->root, "/w/");
  // alice's host record is the first one created, so its id is 1.
  EXPECT_EQ(acc.host_id(), 1);
  EXPECT_EQ(acc.groups(), std::vector<std::string>{"admin"});
  EXPECT_EQ(acc.grants().size(), 1u);
  EXPECT_EQ(acc.ip(), "127.0.0.1");

  // Kind C tests existence only; the same identity keeps its host id.
  auto opened = func::access::open<H>(conn, probe("alice", uid["alice"]), repo, config, 2, kProbeHooks);
  EXPECT_FALSE(opened.access.workspace().has_value());
  EXPECT_EQ(opened.access.host_id(), 1);

  // Commands without a workspace bind nothing.
  auto listing = func::access::open<H>(conn, probe("alice", uid["alice"]), repo, config, 50, kProbeHooks);
  EXPECT_FALSE(listing.access.workspace().has_value());
  EXPECT_FALSE(listing.access.host_id().has_value());

  // A refusal at the permission test has still created the caller's host record.
  EXPECT_EQ(host_rows(), 1);
  // dan has no host record yet; code 20 creates one before refusing him, which raises the count
  // from one to two.
  EXPECT_EQ(open_error<H>(20, probe("dan", uid["dan"]), kProbeHooks), "user dan doesn't have permission to lock files");
  EXPECT_EQ(host_rows(), 2);
}

// The pattern is matched against the last path component: ^a passes abc.txt but not b.txt, and a
// directory path such as //a/ ends in an empty component, so ^$ passes it.
TEST_F(AccessTest, FilterOnTheLastComponent) {
  using H = ProbeHeader;
  struct Case {
    const char* rgx;
    const char* path;
    bool passes;
  } cases[] = {
      {"^a", "//d/abc.txt", true}, {"^a", "//a/b.txt", false}, {"", "//a/b.txt", true},  {"", "//a/", true},
      {"^$", "//a/", true},         {"x", "//x/", false},       {"\\\\.c$", "//s/m.c", true}, {"b", "b", true},
  };
  for (const auto& c : cases) {
    // Each case opens a fresh request with its own pattern under alice, who passes every other
    // test.
    auto [req, acc] = func::access::open<H>(conn, probe("alice", uid["alice"], "ws", c.rgx), repo, config, 1, kProbeHooks);
    EXPECT_EQ(acc.passes(c.path), c.passes) << c.rgx << " " << c.path;
  }
}

TEST_F(AccessTest, PerCommandVariations) {
  using N = NamedHeader;
  // action_name puts the target user into the refusal text, and skip_permission lets a user edit
  // its own account without a grant.
  const Hooks<N> user_edit{.info = [](const N& h) { return "username:" + h.name; },
                           .action_name = [](const N& h) { return h.name; },
                           .skip_permission = [](const N& h) { return h.name == h.user; }};
  EXPECT_EQ(open_error<N>(43, named("dan", uid["dan"], "bob"), user_edit),
            "user dan doesn't have permission to edit the user bob");
  EXPECT_EQ(open_error<N>(43, named("dan", uid["dan"], "dan"), user_edit), "<no error>");
  EXPECT_EQ(open_error<N>(44, named("dan", uid["dan"], "bob"), user_edit),
            "user dan doesn't have permission to query user bob");
  // With default hooks the list refusal ends in a full stop and names no user.
  EXPECT_EQ(open_error<N>(45, named("dan", uid["dan"], ""), Hooks<N>{}),
            "user dan doesn't have permission to list user.");

  // History tests its operation on the request's file.
  add_group("proj", "");  // 4
  grant("proj", PrivilegeLevel::Read, "//proj/");
  add_user("rita", "4");
  const std::string rita = repo.login->lock()->add("rita", "h", "127.0.0.1");
  // An unknown user is refused before the grant on the file is looked at.
  EXPECT_EQ(open_error<N>(17, named("nobody", "x", "", "//proj/a"), Hooks<N>{}), "user nobody doesn't exist");
  // dan's Access grant on // covers any file, so history of //other/a passes for him.
  EXPECT_EQ(open_error<N>(17, named("dan", uid["dan"], "", "//other/a"), Hooks<N>{}), "<no error>");
  EXPECT_EQ(open_error<N>(17, named("rita", rita, "", "//proj/a"), Hooks<N>{}), "<no error>");
  // rita's only grant is Read on //proj/, so history of a file outside that path is refused.
  EXPECT_EQ(open_error<N>(17, named("rita", rita, "", "//other/a"), Hooks<N>{}),
            "user rita doesn't have permission to get file's history");

  // Workspace delete and edit test later, by the handler.
  auto opened = func::access::open<N>(conn, named("nora", uid["nora"], "ws"), repo, config, 48, Hooks<N>{});
  EXPECT_EQ(error_of([&] { opened.access.require("ws"); }),
            "user nora doesn't have permission to edit workspace ws.");
  auto deleting = func::access::open<N>(conn, named("nora", uid["nora"], "ws"), repo, config, 47, Hooks<N>{});
  EXPECT_EQ(error_of([&] { deleting.access.require(); }), "user nora doesn't have permission to delete workspace.");
  auto granted = func::access::open<N>(conn, named("rita", rita, "ws"), repo, config, 48, Hooks<N>{});
  // rita's Read grant is expected to satisfy require for the edit, unlike nora's NoAccess one.
  EXPECT_EQ(error_of([&] { granted.access.require("ws"); }), "<no error>");

  // A test of the command's own runs after the session and before the groups.
  const Hooks<N> privilege_add{.after_session = [](const N& h) {
    if (h.name != "dev") throw JoxError("group " + h.name + " doesn't exist");
  }};
  EXPECT_EQ(open_error<N>(26, named("ng", uid["ng"], "ghost"), privilege_add), "group ghost doesn't exist");
  EXPECT_EQ(open_error<N>(26, named("ng", uid["ng"], "dev"), privilege_add), "user ng doesn't have any permission");
  // A stale session id is refused before the hook runs, so the unknown group is never reported.
  EXPECT_EQ(open_error<N>(26, named("ng", "stale", "ghost"), privilege_add), "user ng needs to log in");
  EXPECT_EQ(open_error<N>(26, named("alice", uid["alice"], "dev"), privilege_add), "<no error>");
}

TEST_F(AccessTest, LogLinesAndPeerFailure) {
  {
    dbtest::LogCapture log;
    func::access::open<ProbeHeader>(conn, probe("alice", uid["alice"]), repo, config, 2, kProbeHooks);
    const auto lines = log.lines();
    // Exactly two lines: the trace line of the decoded record with the secret redacted, then the
    // info line built by the hook.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "trace 127.0.0.1 -- new -- ProbeHeader { user: \"alice\", host: \"h\", uid: <redacted>, "
                        "workspace: \"ws\", rgx: \"\" }");
    EXPECT_EQ(lines[1], "info 127.0.0.1 -- change new -- user:alice");
    EXPECT_EQ(lines[0].find(uid["alice"]), std::string::npos);
  }
  {
    // A request that does not decode is refused before anything is logged.
    dbtest::LogCapture log;
    // "{" does not decode, and the test expects no line at all, not even the trace line.
    EXPECT_NE(open_error<ProbeHeader>(2, "{", kProbeHooks), "<no error>");
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(error_of([&] {
              // The access test of open runs against the dead connection, so the expected text is
              // the operating system's bad-descriptor message.
              func::access::open<ProbeHeader>(DeadConnection{}, probe("alice", uid["alice"]), repo, config, 2,
                                              kProbeHooks);
            }),
            "Bad file descriptor (os error 9)");
}

TEST_F(AccessTest, PoisonedTableRefusesRequests) {
  // A throw inside with() is expected to poison the login table's lock, so every later request
  // that reaches the login table fails with the poison text.
  EXPECT_THROW(repo.login->with([](LoginDB&) -> int { throw std::runtime_error("crash"); }), std::runtime_error);
  EXPECT_EQ(open_error<ProbeHeader>(1, probe("alice", uid["alice"]), kProbeHooks),
            "poisoned lock: another task failed inside");
  // A bad pattern or an unknown user is still found before the poisoned table.
  EXPECT_EQ(open_error<ProbeHeader>(1, probe("zed", "x"), kProbeHooks), "user zed doesn't exist");
}
