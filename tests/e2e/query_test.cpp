// End-to-end tests of the query commands: history, find, ls and status.
//
// Each test writes a small arc straight into a fresh server directory before
// the server starts -- file rows, submitted versions with their changes,
// arc-tree entries (root/<path>/v), workspaces, opened files and locks -- and
// then asks the real server over loopback TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/header/find.hpp"
#include "joxlib/header/history.hpp"
#include "joxlib/header/ls.hpp"
#include "joxlib/header/status.hpp"
#include "joxlib/json.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace fs = std::filesystem;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;

namespace {

using Value = std::variant<std::monostate, int64_t, std::string>;
constexpr std::monostate kNull{};

// Rows written straight into a server directory's tables before it starts.
class Seed {
 public:
  explicit Seed(const fs::path& dir)
      : dir_(dir), repo_(joxlib::db::RepoDB::open([&](std::string_view key) {
          return (dir / (std::string(key.substr(2)) + ".db")).string();
        })) {}

  int64_t file(const std::string& path) { return repo_.file->lock()->add_if_not_exist({path})[0]; }

  int64_t host(const std::string& user, const std::string& host, const std::string& workspace) {
    return repo_.host->lock()->add_if_not_exist(user, host, workspace);
  }

  // A change with its description, owner, status (1 submitted, 0 pending)
  // and time.
  void change(int64_t change, int64_t host_id, int64_t status, const std::string& desc, int64_t time) {
    run(repo_.change_desc->lock()->conn(), "insert into cd values (?1, ?2)", {change, desc});
    run(repo_.change_host->lock()->conn(), "insert into ch values (?1, ?2)", {change, host_id});
    run(repo_.change_status->lock()->conn(), "insert into cs values (?1, ?2)", {change, status});
    run(repo_.change_time->lock()->conn(), "insert into ct values (?1, ?2)", {change, time});
  }

  // A submitted version of a file: size NULL and hash NULL for a delete.
  void version(int64_t f_id, int64_t v, int64_t change, const std::string& op, Value size, Value hash) {
    run(repo_.file_size->lock()->conn(), "insert into size values (?1, ?2, ?3)", {f_id, v, size});
    run(repo_.file_change->lock()->conn(), "insert into change values (?1, ?2, ?3)", {f_id, v, change});
    run(repo_.file_op->lock()->conn(), "insert into file_op values (?1, ?2, ?3)", {f_id, v, op});
    run(repo_.hash->lock()->conn(), "insert into hash values (?1, ?2, ?3)", {f_id, v, hash});
  }

  // Version 1 (an add of one byte in `change`) of many new files at once, one
  // transaction per table.
  void many_files(const std::vector<std::string>& paths, int64_t change) {
    const auto ids = repo_.file->lock()->add_if_not_exist(paths);
    const auto all = [&](joxlib::db::Connection& conn, const char* sql, Value third) {
      joxlib::db::Tx tx(conn);
      for (const int64_t id : ids) run(conn, sql, {id, int64_t{1}, third});
      tx.commit();
    };
    all(repo_.file_size->lock()->conn(), "insert into size values (?1, ?2, ?3)", int64_t{1});
    all(repo_.file_change->lock()->conn(), "insert into change values (?1, ?2, ?3)", change);
    all(repo_.file_op->lock()->conn(), "insert into file_op values (?1, ?2, ?3)", std::string("add"));
    all(repo_.hash->lock()->conn(), "insert into hash values (?1, ?2, ?3)", std::string("h"));
  }

  // An opened file; gives its edit id.
  int64_t edit(int64_t f_id, int64_t pending, const std::string& op) {
    auto edits = repo_.edit->lock();
    run(edits->conn(), "insert into edit values (NULL, ?1, ?2)", {f_id, pending});
    const int64_t id = edits->conn().getLastInsertRowid();
    run(repo_.edit_op->lock()->conn(), "insert into edit_op values (?1, ?2)", {id, op});
    return id;
  }

  void lock(int64_t e_id, int64_t f_id) {
    run(repo_.lock->lock()->conn(), "insert into lock values (?1, ?2)", {e_id, f_id});
  }

  void have(int64_t f_id, Value v, int64_t host_id, Value mod_time) {
    run(repo_.local->lock()->conn(), "insert into local values (?1, ?2, ?3, ?4)", {f_id, v, host_id, mod_time});
  }

  void workspace(const std::string& name, const std::string& root, const std::string& mapping) {
    joxlib::WorkspaceItem item;
    item.name = name;
    item.root = root;
    item.mapping = mapping;
    item.user = "boss";
    item.host = e2e::kTestHost;
    repo_.workspace->lock()->add_item(item);
  }

  // The arc-tree entry of an arc file: root/<path>/v.
  void entry(const std::string& arc_path) {
    const fs::path at = dir_ / "root" / arc_path.substr(2);
    fs::create_directories(at);
    std::ofstream(at / "v").flush();
  }

  // A group with one grant and an account in it with an open session; gives
  // the session identifier.
  std::string account(const std::string& name, const std::string& grant_path, joxlib::PrivilegeLevel level) {
    joxlib::db::GroupDB groups((dir_ / "group.db").string());
    joxlib::db::GroupItem group;
    group.name = name + "_group";
    group.user = "boss";
    group.host = "test";
    groups.add_item(group);
    joxlib::db::PrivilegeDB grants((dir_ / "privilege.db").string());
    joxlib::PrivilegeItem grant;
    grant.group_name = group.name;
    grant.permission = level;
    grant.path = grant_path;
    grant.user = "boss";
    grant.host = "test";
    grants.add_item(grant);
    e2e::add_account(dir_, name, std::to_string(groups.get_id_by_name(group.name)));
    return e2e::open_session(dir_, name);
  }

 private:
  static void run(joxlib::db::Connection& conn, const char* sql, std::initializer_list<Value> values) {
    joxlib::db::Statement st(conn, sql);
    int i = 1;
    for (const Value& v : values) {
      if (const auto* n = std::get_if<int64_t>(&v)) {
        st.bind(i, *n);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        st.bind(i, *s);
      } else {
        st.bind(i);
      }
      ++i;
    }
    st.exec();
  }

  fs::path dir_;
  joxlib::db::RepoDB repo_;
};

constexpr int64_t kT3 = 1700000000003;
constexpr int64_t kT4 = 1700000000004;
constexpr int64_t kT5 = 1700000000005;

// The arc every test starts from.
//   //pub/a.txt      v1 add (5 bytes, change 3), v2 edit (7, change 4), v3 delete (change 5)
//   //pub/b.txt      v1 add (3, change 6: a change with no rows of its own)
//   //pub/sub/c.txt  v1 add (10, change 4)
//   //pub/new.txt    opened for add, never submitted: a file row and nothing else
//   //secret/s.txt   v1 add (1, change 3)
// Changes 3, 4 and 5 were submitted by boss from testhost in ws1 (host 1).
// "boss" is the administrator (Admin on //); "reader" may read //pub/ only.
struct World {
  ServerDir server;
  e2e::Caller boss;
  e2e::Caller reader;
  int64_t a = 0, b = 0, c = 0, fresh = 0, s = 0;
  int64_t self = 0, other = 0;

  explicit World(const std::function<void(Seed&, World&)>& more = {}) {
    server.create_admin("boss", "secret1");
    {
      Seed seed(server.dir());
      self = seed.host("boss", e2e::kTestHost, "ws1");
      other = seed.host("kim", "kimhost", "kws");
      a = seed.file("//pub/a.txt");
      b = seed.file("//pub/b.txt");
      c = seed.file("//pub/sub/c.txt");
      fresh = seed.file("//pub/new.txt");
      s = seed.file("//secret/s.txt");
      seed.change(3, self, 1, "first", kT3);
      seed.change(4, self, 1, "second", kT4);
      seed.change(5, self, 1, "third", kT5);
      seed.version(a, 1, 3, "add", int64_t{5}, std::string("ha1"));
      seed.version(a, 2, 4, "edit", int64_t{7}, std::string("ha2"));
      seed.version(a, 3, 5, "delete", kNull, kNull);
      seed.version(b, 1, 6, "add", int64_t{3}, std::string("hb1"));
      seed.version(c, 1, 4, "add", int64_t{10}, std::string("hc1"));
      seed.version(s, 1, 3, "add", int64_t{1}, std::string("hs1"));
      for (const char* p : {"//pub/a.txt", "//pub/b.txt", "//pub/sub/c.txt", "//secret/s.txt"}) seed.entry(p);
      reader = e2e::Caller{"reader", seed.account("reader", "//pub/", joxlib::PrivilegeLevel::Read)};
      if (more) more(seed, *this);
    }
    server.start();
    boss = e2e::log_in(server, "boss", "secret1");
  }
};

// --- history ------------------------------------------------------------------

joxlib::HistoryHeader history_request(const e2e::Caller& caller, const std::string& file, int64_t max_number,
                                      int64_t offset, bool descending) {
  auto h = e2e::head<joxlib::HistoryHeader>(caller);
  h.workspace = "not read";
  h.file = file;
  h.max_number = max_number;
  h.offset = offset;
  h.descending = descending;
  return h;
}

std::string a_version(int v) {
  switch (v) {
    case 1:
      return R"({"version":1,"op":"add","time":1700000000003,"submitted_user":"boss","submitted_host":"testhost",)"
             R"("submitted_workspace":"ws1","size":5,"change":3,"desc":"first"})";
    case 2:
      return R"({"version":2,"op":"edit","time":1700000000004,"submitted_user":"boss","submitted_host":"testhost",)"
             R"("submitted_workspace":"ws1","size":7,"change":4,"desc":"second"})";
    default:
      return R"({"version":3,"op":"delete","time":1700000000005,"submitted_user":"boss",)"
             R"("submitted_host":"testhost","submitted_workspace":"ws1","size":null,"change":5,"desc":"third"})";
  }
}

TEST(QueryHistory, PagesAndRefusals) {
  World w;
  struct Case {
    const char* what;
    bool as_reader;
    std::string file;
    int64_t max_number, offset;
    bool descending;
    MsgFlags mf;
    std::string detail;
  };
  const std::string a_page = R"({"file":"//pub/a.txt","history_version":[)";
  const Case cases[] = {
      {"every version, oldest first", false, "//pub/a.txt", -1, 0, false, MsgFlags::Ok,
       a_page + a_version(1) + "," + a_version(2) + "," + a_version(3) + "]}"},
      {"newest first, two of them", false, "//pub/a.txt", 2, 0, true, MsgFlags::Ok,
       a_page + a_version(3) + "," + a_version(2) + "]}"},
      {"one after an offset", false, "//pub/a.txt", 1, 1, false, MsgFlags::Ok, a_page + a_version(2) + "]}"},
      {"a negative limit runs to the end", false, "//pub/a.txt", -5, 2, false, MsgFlags::Ok,
       a_page + a_version(3) + "]}"},
      {"a change without rows leaves its keys null", false, "//pub/b.txt", 10, 0, false, MsgFlags::Ok,
       R"({"file":"//pub/b.txt","history_version":[{"version":1,"op":"add","time":null,"submitted_user":null,)"
       R"("submitted_host":null,"submitted_workspace":null,"size":3,"change":6,"desc":null}]})"},
      {"a reader with a grant on the file", true, "//pub/b.txt", 1, 0, false, MsgFlags::Ok,
       R"({"file":"//pub/b.txt","history_version":[{"version":1,"op":"add","time":null,"submitted_user":null,)"
       R"("submitted_host":null,"submitted_workspace":null,"size":3,"change":6,"desc":null}]})"},
      {"offset past the last version", false, "//pub/a.txt", 10, 3, false, MsgFlags::Error,
       "//pub/a.txt -- file doesn't exist"},
      {"a page of none", false, "//pub/a.txt", 0, 0, false, MsgFlags::Error, "//pub/a.txt -- file doesn't exist"},
      {"opened for add, never submitted", false, "//pub/new.txt", 10, 0, false, MsgFlags::Error,
       "//pub/new.txt -- file doesn't exist"},
      {"unknown file", false, "//pub/zzz.txt", 10, 0, false, MsgFlags::Error, "//pub/zzz.txt -- file doesn't exist"},
      {"another spelling of a stored file", false, "//pub/a.txt ", 10, 0, false, MsgFlags::Error,
       "//pub/a.txt  -- invalid path, ignore"},
      {"a backslash spelling", false, "//pub\\a.txt", 10, 0, false, MsgFlags::Error,
       "//pub\\a.txt -- invalid path, ignore"},
      {"no grant on the file", true, "//secret/s.txt", 10, 0, false, MsgFlags::Error,
       "user reader doesn't have permission to get file's history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JoxMsg reply =
        e2e::ask(w.server, CmdFlags::History,
                 history_request(c.as_reader ? w.reader : w.boss, c.file, c.max_number, c.offset, c.descending));
    EXPECT_EQ(reply.mf, c.mf);
    EXPECT_EQ(reply.detail, c.detail);
  }
}

// --- find -----------------------------------------------------------------------

joxlib::FindHeader find_request(const e2e::Caller& caller, const std::string& name, const std::string& path,
                                bool include_deleted = false, const std::string& rgx = "", int64_t max_number = 100) {
  auto h = e2e::head<joxlib::FindHeader>(caller);
  h.name = name;
  h.path = path;
  h.include_deleted = include_deleted;
  h.rgx = rgx;
  h.max_number = max_number;
  return h;
}

// The found paths in walk order, with "(deleted)" after those whose latest
// version is a delete; the message's text when it is not Ok.
std::vector<std::string> found(World& w, const joxlib::FindHeader& h) {
  const JoxMsg reply = e2e::ask(w.server, CmdFlags::Find, h);
  if (reply.mf != MsgFlags::Ok) return {"error: " + reply.detail};
  std::vector<std::string> out;
  for (const auto& item : joxlib::from_json<std::vector<joxlib::FindItem>>(reply.detail)) {
    out.push_back(item.path + (item.latest_is_deleted ? " (deleted)" : ""));
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// A directory outside the arc root that holds an arc file's entry, reached
// from inside the root through a symbolic link, and an entry whose "v" is a
// link to a regular file: the walk must see neither, although the file table
// knows both paths with a size.
void seed_links(Seed& seed, World& w) {
  const fs::path outside = w.server.dir() / "outside";
  fs::create_directories(outside / "evil.txt");
  std::ofstream(outside / "evil.txt" / "v").flush();
  std::ofstream(outside / "plain").flush();
  fs::create_directories(w.server.dir() / "root" / "pub");
  fs::create_directory_symlink(outside, w.server.dir() / "root" / "pub" / "link");
  fs::create_directories(w.server.dir() / "root" / "pub" / "fake.txt");
  fs::create_symlink(outside / "plain", w.server.dir() / "root" / "pub" / "fake.txt" / "v");
  // A link named like the searched path: following it would leave the root.
  fs::create_directory_symlink(outside, w.server.dir() / "root" / "away");
  for (const char* p : {"//pub/link/evil.txt", "//pub/fake.txt", "//away/evil.txt"}) {
    seed.version(seed.file(p), 1, 4, "add", int64_t{1}, std::string("hx"));
  }
  // An entry on disk whose file the tables do not know is dropped.
  seed.entry("//pub/ghost.txt");
  seed.entry("//pub/new.txt");
}

TEST(QueryFind, WhatTheWalkFinds) {
  World w(seed_links);
  struct Case {
    const char* what;
    bool as_reader;
    joxlib::FindHeader (*make)(const e2e::Caller&);
    std::vector<std::string> expected;  // sorted
  };
  const Case cases[] = {
      {"every live file", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//"); },
       {"//pub/b.txt", "//pub/sub/c.txt", "//secret/s.txt"}},
      {"deleted ones on request", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//", true); },
       {"//pub/a.txt (deleted)", "//pub/b.txt", "//pub/sub/c.txt", "//secret/s.txt"}},
      {"below a directory", false, [](const e2e::Caller& c) { return find_request(c, "txt", "//pub/sub/"); },
       {"//pub/sub/c.txt"}},
      {"the name anywhere in the path", false, [](const e2e::Caller& c) { return find_request(c, "sub", "//"); },
       {"//pub/sub/c.txt"}},
      {"the arc root's own location matches all", false,
       [](const e2e::Caller& c) { return find_request(c, "joxs-e2e-", "//"); },
       {"//pub/b.txt", "//pub/sub/c.txt", "//secret/s.txt"}},
      {"only where the caller has access", true, [](const e2e::Caller& c) { return find_request(c, ".txt", "//"); },
       {"//pub/b.txt", "//pub/sub/c.txt"}},
      {"rgx on the base name", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//", false, "^c"); },
       {"//pub/sub/c.txt"}},
      {"rgx on a directory part only", false,
       [](const e2e::Caller& c) { return find_request(c, ".txt", "//", false, "sub"); },
       {}},
      {"a path naming an arc file", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//pub/b.txt"); },
       {}},
      {"a path through a link out of the root", false,
       [](const e2e::Caller& c) { return find_request(c, ".txt", "//away/"); },
       {}},
      {"max_number 0", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//", true, "", 0); }, {}},
      {"negative max_number", false, [](const e2e::Caller& c) { return find_request(c, ".txt", "//", true, "", -1); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sorted(found(w, c.make(c.as_reader ? w.reader : w.boss))), c.expected);
  }

  // descending changes nothing, not even the order.
  auto plain = find_request(w.boss, ".txt", "//", true);
  auto descending = plain;
  descending.descending = true;
  EXPECT_EQ(found(w, plain), found(w, descending));

  // A cut keeps the first ones of the walk.
  const auto all = found(w, plain);
  const auto two = found(w, find_request(w.boss, ".txt", "//", true, "", 2));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two, std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST(QueryFind, Refusals) {
  World w;
  struct Case {
    const char* what;
    std::string name, path, rgx;
    std::string detail;  // empty: any text
  };
  const Case cases[] = {
      {"no name", "", "//", "", "name is empty, you should use '--name' to define keyword for finding"},
      {"no name and no path: the name first", "", "", "",
       "name is empty, you should use '--name' to define keyword for finding"},
      {"no path", "x", "", "", "path is empty, you should use '--path' to define target path to find"},
      {"one slash", "x", "/", "", "path should start with '//'"},
      {"not an arc path", "x", "pub/", "", "path should start with '//'"},
      {"a parent component", "x", "//pub/../../", "", "//pub/../../ -- invalid path, ignore"},
      {"a trailing blank", "x", "//pub/ ", "", "//pub/  -- invalid path, ignore"},
      {"a backslash", "x", "//pub\\", "", "//pub\\ -- invalid path, ignore"},
      {"a pattern that does not compile", "x", "//", "(", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JoxMsg reply = e2e::ask(w.server, CmdFlags::Find, find_request(w.boss, c.name, c.path, false, c.rgx));
    EXPECT_EQ(reply.mf, MsgFlags::Error);
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.detail, c.detail);
    }
  }
}

// More files than one batch: every one arrives, and a small max_number still
// gets its few.
TEST(QueryFind, SeveralBatches) {
  constexpr int kFiles = 2100;
  World w([](Seed& seed, World&) {
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) paths.push_back("//many/f" + std::to_string(i) + ".dat");
    seed.many_files(paths, 4);
    for (const auto& p : paths) seed.entry(p);
  });
  EXPECT_EQ(found(w, find_request(w.boss, ".dat", "//many/", false, "", 5000)).size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(found(w, find_request(w.boss, ".dat", "//many/", false, "", 3)).size(), 3u);
}

}  // namespace

namespace {

// --- the daily arc: a workspace, opened files, locks and a have-list -----------
//
// Workspace ws1 of boss (root /home/boss/ws/) maps //pub/ to pub/, leaves out
// //pub/excl/ and maps //secret/ to secret/. Pending changes: 10 of boss in
// ws1 (self), 11 of kim, 12 of boss in ws2 (another host of the same user),
// 13 with no owner row. Opened: //pub/new.txt (add, 10), //pub/b.txt (edit in
// 10 and in 11, locked by 11), //pub/sub/c.txt (delete in 12, locked by it),
// //secret/s.txt (edit in 13, locked by it). boss in ws1 has //pub/a.txt#2
// and //pub/b.txt#1. Also //pub/excl/x.txt, //pub/gone/d.txt (only a delete),
// //pub/never/n.txt (never submitted) and a link out of the arc root.
constexpr const char* kMapping = "//pub/ --> pub/\n-//pub/excl/\n//secret/ --> secret/\n";
constexpr const char* kRoot = "/home/boss/ws/";

struct Daily {
  int64_t ws2 = 0;
  int64_t x = 0, d = 0;
};
Daily daily;

void seed_daily(Seed& seed, World& w) {
  seed.workspace("ws1", kRoot, kMapping);
  seed.workspace("ws2", "/home/boss/ws2/", "//pub/ --> pub/\n");
  daily.ws2 = seed.host("boss", e2e::kTestHost, "ws2");
  seed.change(10, w.self, 0, "mine", kT5);
  seed.change(11, w.other, 0, "kim's", kT5);
  seed.change(12, daily.ws2, 0, "my other workspace", kT5);
  seed.edit(w.fresh, 10, "add");
  seed.edit(w.b, 10, "edit");
  seed.lock(seed.edit(w.b, 11, "edit"), w.b);
  seed.lock(seed.edit(w.c, 12, "delete"), w.c);
  seed.have(w.a, int64_t{2}, w.self, int64_t{111});
  seed.have(w.b, int64_t{1}, w.self, int64_t{222});
  seed.have(w.b, int64_t{1}, w.other, int64_t{333});
  daily.x = seed.file("//pub/excl/x.txt");
  seed.version(daily.x, 1, 4, "add", int64_t{2}, std::string("hx1"));
  seed.entry("//pub/excl/x.txt");
  daily.d = seed.file("//pub/gone/d.txt");
  seed.version(daily.d, 1, 5, "delete", kNull, kNull);
  seed.entry("//pub/gone/d.txt");
  seed.file("//pub/never/n.txt");
  fs::create_directories(w.server.dir() / "root" / "pub" / "never");
  const fs::path outside = w.server.dir() / "outside";
  fs::create_directories(outside / "evil.txt");
  std::ofstream(outside / "evil.txt" / "v").flush();
  fs::create_directory_symlink(outside, w.server.dir() / "root" / "pub" / "link");
  seed.version(seed.file("//pub/link/evil.txt"), 1, 4, "add", int64_t{1}, std::string("he"));
}

joxlib::db::HostItem host_item(int64_t id, const std::string& user, const std::string& host, const std::string& ws) {
  return joxlib::db::HostItem{id, user, host, ws};
}

// --- status ---------------------------------------------------------------------

// A status item with its arc path and client path and nothing else known.
joxlib::StatusItem paths_only(const std::string& arc, const std::string& client) {
  joxlib::StatusItem item;
  item.arc_file = arc;
  item.client_file = client;
  return item;
}

joxlib::StatusHeader status_request(const e2e::Caller& caller, std::vector<std::string> paths,
                                    const std::string& rgx = "", const std::string& workspace = "ws1") {
  auto h = e2e::head<joxlib::StatusHeader>(caller);
  h.workspace = workspace;
  h.path_list = std::move(paths);
  h.rgx = rgx;
  return h;
}

// Every message of a request: the Error texts before the last message, and
// the last message itself.
struct Replies {
  std::vector<std::string> errors;
  JoxMsg last;
};

template <class Header>
Replies ask_all(World& w, CmdFlags cmd, const Header& h) {
  const auto msgs = w.server.request(cmd, joxlib::to_json(h));
  Replies r;
  if (msgs.empty()) {
    r.last = JoxMsg{MsgFlags::Close, "<no reply>"};
    return r;
  }
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    r.errors.push_back((msgs[i].mf == MsgFlags::Error ? "" : "not an Error: ") + msgs[i].detail);
  }
  r.last = msgs.back();
  return r;
}

// The status items of an Ok reply, each as its JSON text.
std::vector<std::string> status_items(const JoxMsg& reply) {
  EXPECT_EQ(reply.mf, MsgFlags::Ok) << reply.detail;
  if (reply.mf != MsgFlags::Ok) return {};
  std::vector<std::string> out;
  for (const auto& item : joxlib::from_json<std::vector<joxlib::StatusItem>>(reply.detail)) out.push_back(joxlib::to_json(item));
  return out;
}

TEST(QueryStatus, WhatEachFileShows) {
  World w(seed_daily);
  const std::string local = std::string(kRoot) + "pub/";

  joxlib::StatusItem a = paths_only("//pub/a.txt", local + "a.txt");
  a.version_count = 3;
  a.mod_time = 111;
  a.version = 2;
  a.hash = std::optional<std::string>("ha2");
  a.size = std::optional<int64_t>(7);
  a.change = 4;
  a.submit_time = kT4;
  a.last_is_deleted = true;

  joxlib::StatusItem b = paths_only("//pub/b.txt", local + "b.txt");
  b.self_edit_pending = 10;
  b.self_edit_op = "edit";
  b.other_edit_pending_list = std::vector<int64_t>{11};
  b.other_edit_op_list = std::vector<std::string>{"edit"};
  b.other_edit_host_item_list = std::vector{host_item(w.other, "kim", "kimhost", "kws")};
  b.other_lock_pending = 11;
  b.other_lock_host_item = host_item(w.other, "kim", "kimhost", "kws");
  b.version_count = 1;
  b.mod_time = 222;
  b.version = 1;
  b.hash = std::optional<std::string>("hb1");
  b.size = std::optional<int64_t>(3);
  b.change = 6;  // change 6 has no time row: submit_time stays null
  b.last_is_deleted = false;

  // Opened and locked by the same user in another workspace: another host.
  joxlib::StatusItem c = paths_only("//pub/sub/c.txt", local + "sub/c.txt");
  c.other_edit_pending_list = std::vector<int64_t>{12};
  c.other_edit_op_list = std::vector<std::string>{"delete"};
  c.other_edit_host_item_list = std::vector{host_item(daily.ws2, "boss", "testhost", "ws2")};
  c.other_lock_pending = 12;
  c.other_lock_host_item = host_item(daily.ws2, "boss", "testhost", "ws2");
  c.version_count = 1;
  c.last_is_deleted = false;

  // Opened for add and never submitted.
  joxlib::StatusItem fresh = paths_only("//pub/new.txt", local + "new.txt");
  fresh.self_edit_pending = 10;
  fresh.self_edit_op = "add";

  // Named, mapped, unknown to the tables: the paths only.
  const joxlib::StatusItem unknown = paths_only("//pub/zzz.txt", local + "zzz.txt");

  const auto json = [](const joxlib::StatusItem& item) { return joxlib::to_json(item); };

  // A directory: every stored file under it that the workspace maps (the
  // excluded //pub/excl/x.txt is left out silently).
  {
    auto got = status_items(e2e::ask(w.server, CmdFlags::Status, status_request(w.boss, {"//pub/"})));
    std::sort(got.begin(), got.end());
    joxlib::StatusItem d = paths_only("//pub/gone/d.txt", local + "gone/d.txt");
    d.version_count = 1;
    d.last_is_deleted = true;
    joxlib::StatusItem n = paths_only("//pub/never/n.txt", local + "never/n.txt");
    joxlib::StatusItem evil = paths_only("//pub/link/evil.txt", local + "link/evil.txt");
    evil.version_count = 1;
    evil.last_is_deleted = false;
    std::vector<std::string> want = {json(a), json(b), json(c), json(fresh), json(d), json(n), json(evil)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }

  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string rgx;
    std::vector<std::string> errors;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"named files first, then the directory's, nothing deduplicated",
       {"//pub/sub/", "//pub/sub/c.txt", "//pub/b.txt"}, "", {}, {json(c), json(b), json(c)}},
      {"a local path of the workspace", {local + "b.txt"}, "", {}, {json(b)}},
      {"a file the tables do not know", {"//pub/zzz.txt"}, "", {}, {json(unknown)}},
      {"rgx on the base name", {"//pub/b.txt", "//pub/sub/"}, "^b", {}, {json(b)}},
      {"rgx matching a directory part only", {"//pub/sub/"}, "sub", {}, {}},
      {"an unmapped path", {"//other/x.txt", "//pub/b.txt"}, "",
       {"//other/x.txt -- not mapped in current workspace"}, {json(b)}},
      {"an excluded path: dropped without a message", {"//pub/excl/x.txt"}, "", {}, {}},
      {"a directory with nothing stored under it", {"//secret/none/"}, "", {}, {}},
      {"a parent component never reaches the tables", {"//pub/../secret/s.txt"}, "",
       {"not an Error: //pub/../secret/s.txt -- invalid path, ignore"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Replies r = ask_all(w, CmdFlags::Status, status_request(w.boss, k.paths, k.rgx));
    EXPECT_EQ(r.errors, k.errors);
    EXPECT_EQ(status_items(r.last), k.items);
  }
}

TEST(QueryStatus, RowsThatDoNotMatchAreLoggedAndNull) {
  World w([](Seed& seed, World& w) {
    seed_daily(seed, w);
    // Pending 13 has a status row but no owner.
    seed.change(13, w.self, 0, "", kT5);
  });
  {
    // Remove the owner row of 13 while the server is down.
    w.server.stop();
    joxlib::db::Connection ch = joxlib::db::open_connection((w.server.dir() / "change_host.db").string());
    ch.exec("delete from ch where change=13");
    Seed seed(w.server.dir());
    seed.lock(seed.edit(w.s, 13, "edit"), w.s);
  }
  w.server.start();
  w.boss = e2e::log_in(w.server, "boss", "secret1");

  joxlib::StatusItem s = paths_only("//secret/s.txt", std::string(kRoot) + "secret/s.txt");
  s.version_count = 1;
  s.last_is_deleted = false;
  EXPECT_EQ(status_items(e2e::ask(w.server, CmdFlags::Status, status_request(w.boss, {"//secret/s.txt"}))),
            std::vector<std::string>{joxlib::to_json(s)});
  const std::string log = w.server.log_text();
  EXPECT_NE(log.find("db error -- edit pending host_id host_item not in accordance, edit_pending_list:Some([13]), "
                     "edit_host_id_list:Some([None]), edit_host_item_list:Some([None])"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("db error -- lock pending host not in accordance, lock_edit_id:"), std::string::npos) << log;
  EXPECT_NE(log.find("lock_pending:Some(13), lock_host_id:None, lock_host_item:None"), std::string::npos) << log;
}

TEST(QueryStatus, Refusals) {
  World w([](Seed& seed, World& w) {
    seed_daily(seed, w);
    seed.account("nobody", "//", joxlib::PrivilegeLevel::NoAccess);
  });
  const e2e::Caller nobody{"nobody", e2e::open_session(w.server.dir(), "nobody")};
  struct Case {
    const char* what;
    const e2e::Caller* caller;
    joxlib::StatusHeader request;
    std::vector<std::string> errors;
    MsgFlags mf;
    std::string last;
  };
  const Case cases[] = {
      {"no path", &w.boss, status_request(w.boss, {}), {}, MsgFlags::Error, "no path to list status"},
      {"no workspace", &w.boss, status_request(w.boss, {"//pub/"}, "", ""), {}, MsgFlags::Error,
       "missing workspace."},
      {"unknown workspace", &w.boss, status_request(w.boss, {"//pub/"}, "", "nows"), {}, MsgFlags::Error,
       "workspace nows doesn't exist"},
      {"no grant at all", &nobody, status_request(nobody, {"//pub/"}), {}, MsgFlags::Error,
       "user nobody doesn't have permission to get file status"},
      {"a path without the right", &w.reader, status_request(w.reader, {"//secret/s.txt"}),
       {"//secret/s.txt -- no permission to get status"}, MsgFlags::Ok, "[]"},
      {"the workspace's directories, one without the right", &w.reader, status_request(w.reader, {"//pub/sub/", "//"}),
       {"//secret/ -- no permission to get status"}, MsgFlags::Ok, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Replies r = ask_all(w, CmdFlags::Status, k.request);
    EXPECT_EQ(r.errors, k.errors);
    EXPECT_EQ(r.last.mf, k.mf);
    if (!k.last.empty()) {
      EXPECT_EQ(r.last.detail, k.last);
    }
  }
  // The reader's own host record is another host than boss's in ws1.
  const auto items = status_items(e2e::ask(w.server, CmdFlags::Status, status_request(w.reader, {"//pub/new.txt"})));
  ASSERT_EQ(items.size(), 1u);
  const auto item = joxlib::from_json<joxlib::StatusItem>(items[0]);
  EXPECT_FALSE(item.self_edit_pending.has_value());
  EXPECT_EQ(item.other_edit_pending_list, std::vector<int64_t>{10});
}

}  // namespace

namespace {

// --- ls ---------------------------------------------------------------------------

struct LsFlags {
  bool ls_dir = false;
  bool recur = false;
  bool indel = false;
  std::string rgx;
};

LsFlags flags(bool ls_dir, bool recur, bool indel, const std::string& rgx) {
  LsFlags f;
  f.ls_dir = ls_dir;
  f.recur = recur;
  f.indel = indel;
  f.rgx = rgx;
  return f;
}

joxlib::LsHeader ls_request(const e2e::Caller& caller, std::vector<std::string> paths, const LsFlags& f = {},
                            const std::string& workspace = "ws1") {
  auto h = e2e::head<joxlib::LsHeader>(caller);
  h.workspace = workspace;
  h.path_list = std::move(paths);
  h.ls_dir = f.ls_dir;
  h.recur = f.recur;
  h.indel = f.indel;
  h.rgx = f.rgx;
  return h;
}

// The pairs of a Recv reply with each entry list sorted (the directory read
// and the file table give no defined order), as "path: [a, b]" texts.
std::vector<std::string> listing(const JoxMsg& reply) {
  if (reply.mf != MsgFlags::Recv) return {"not Recv: " + reply.detail};
  joxlib::json::Reader r(reply.detail);
  std::vector<std::string> out;
  r.open();
  bool first = true;
  while (r.next_element(first)) {
    r.open();
    bool inner = true;
    std::string path;
    std::vector<std::string> entries;
    EXPECT_TRUE(r.next_element(inner)) << reply.detail;
    r.read_text(path);
    EXPECT_TRUE(r.next_element(inner)) << reply.detail;
    joxlib::Codec<std::vector<std::string>>::decode(r, entries);
    EXPECT_FALSE(r.next_element(inner)) << reply.detail;
    r.close();
    std::sort(entries.begin(), entries.end());
    std::string text = path + ": [";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
    out.push_back(text + "]");
  }
  r.close();
  r.finish();
  return out;
}

TEST(QueryLs, Listings) {
  World w([](Seed& seed, World& w) {
    seed_daily(seed, w);
    // A reader whose only grant lies on //pub/sub/.
    seed.account("subreader", "//pub/sub/", joxlib::PrivilegeLevel::Read);
  });
  const e2e::Caller sub{"subreader", e2e::open_session(w.server.dir(), "subreader")};
  const std::string local = std::string(kRoot) + "pub/";
  struct Case {
    const char* what;
    const e2e::Caller* caller;
    std::vector<std::string> paths;
    LsFlags flags;
    std::vector<std::string> errors;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      // Plain listing: the arc files directly in the directory. a.txt's latest
      // version is a delete; sub, gone and never are directories; link is a
      // link; new.txt has no entry on disk.
      {"plain", &w.boss, {"//pub/"}, {}, {}, {"//pub/: [b.txt]"}},
      {"plain with deleted files", &w.boss, {"//pub/"}, flags(false, false, true, ""), {}, {"//pub/: [a.txt, b.txt]"}},
      {"plain with rgx", &w.boss, {"//pub/"}, flags(false, false, true, "^a"), {}, {"//pub/: [a.txt]"}},
      {"plain of a local path", &w.boss, {local}, {}, {}, {"//pub/: [b.txt]"}},
      {"plain of an arc file", &w.boss, {"//pub/b.txt"}, {}, {}, {"//pub/b.txt: []"}},
      {"plain never goes through a link", &w.boss, {"//pub/link/"}, flags(false, false, true, ""), {}, {"//pub/link/: []"}},
      {"plain needs the right on the files", &sub, {"//pub/"}, flags(false, false, true, ""), {}, {"//pub/: []"}},
      // Directory listing: sub-directories holding a visible file. excl holds
      // only an excluded file, gone only a deleted one, never only a file
      // never submitted; link is a link.
      {"directories", &w.boss, {"//pub/"}, flags(true, false, false, ""), {}, {"//pub/: [sub]"}},
      {"directories with deleted files", &w.boss, {"//pub/"}, flags(true, false, true, ""), {},
       {"//pub/: [gone, sub]"}},
      {"directories with rgx", &w.boss, {"//pub/"}, flags(true, false, true, "^g"), {},
       {"//pub/: [gone]"}},
      {"directories above the caller's grant", &sub, {"//"}, flags(true, false, false, ""), {}, {"//: [pub]"}},
      // Recursive listing: one pair, read from the file table alone (the file
      // under the link is stored with a size, so it is listed).
      {"recursive", &w.boss, {"//pub/"}, flags(false, true, false, ""), {}, {": [//pub/b.txt, //pub/link/evil.txt, //pub/sub/c.txt]"}},
      {"recursive with deleted files", &w.boss, {"//pub/"}, flags(false, true, true, ""), {},
       {": [//pub/a.txt, //pub/b.txt, //pub/gone/d.txt, //pub/link/evil.txt, //pub/sub/c.txt]"}},
      {"recursive of the workspace's lines", &w.boss, {"//"}, flags(false, true, false, ""), {},
       {": [//pub/b.txt, //pub/link/evil.txt, //pub/sub/c.txt, //secret/s.txt]"}},
      {"recursive with rgx on a directory part", &w.boss, {"//pub/"}, flags(false, true, false, "sub"), {}, {": []"}},
      {"recursive where the caller may see", &sub, {"//"}, flags(false, true, false, ""), {}, {": [//pub/sub/c.txt]"}},
      // Paths that cannot be listed.
      {"a local path outside the workspace", &w.boss, {"/elsewhere/x/", "//pub/sub/"}, {},
       {"/elsewhere/x/ -- invalid path, ignore."}, {"//pub/sub/: [c.txt]"}},
      {"a parent component", &w.boss, {"//pub/../"}, {}, {"not an Error: //pub/../ -- invalid path, ignore"}, {}},
      {"another spelling", &w.boss, {"//pub/sub/ ", "//pub\\sub/"}, {},
       {"not an Error: //pub/sub/  -- invalid path, ignore", "not an Error: //pub\\sub/ -- invalid path, ignore"},
       {}},
      {"mapped but not in the arc tree", &w.boss, {"//pub/zzz/"}, {},
       {"//pub/zzz/ -- not exist, ignore", "//pub/zzz/ -- invalid path, ignore"}, {}},
      {"not mapped", &w.boss, {"//other/"}, {},
       {"//other/ -- not mapped in current workspace"}, {}},
      {"not mapped, below a directory", &w.boss, {"//q/x/"}, {}, {"//q/x/ -- not mapped in current workspace"}, {}},
      {"excluded", &w.boss, {"//pub/excl/"}, {}, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Replies r = ask_all(w, CmdFlags::Ls, ls_request(*k.caller, k.paths, k.flags));
    EXPECT_EQ(r.errors, k.errors);
    EXPECT_EQ(listing(r.last), k.pairs);
  }
}

TEST(QueryLs, Refusals) {
  World w(seed_daily);
  struct Case {
    const char* what;
    joxlib::LsHeader request;
    std::vector<std::string> errors;
    std::string last;
  };
  const Case cases[] = {
      {"no path", ls_request(w.boss, {}), {}, "no path to list"},
      {"no workspace", ls_request(w.boss, {"//pub/"}, {}, ""), {}, "missing workspace."},
      {"unknown workspace", ls_request(w.boss, {"//pub/"}, {}, "nows"), {}, "workspace nows doesn't exist"},
      {"recursive directories, after the per-path messages",
       ls_request(w.boss, {"//pub/zzz/", "//pub/"}, flags(true, true, false, "")),
       {"//pub/zzz/ -- not exist, ignore", "//pub/zzz/ -- invalid path, ignore"},
       "recur is invaild to list directory"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Replies r = ask_all(w, CmdFlags::Ls, k.request);
    EXPECT_EQ(r.errors, k.errors);
    EXPECT_EQ(r.last.mf, MsgFlags::Error);
    EXPECT_EQ(r.last.detail, k.last);
  }
}

// Directory and file names with GLOB characters are matched literally, and a
// listed directory named without its trailing "/" lists the same names.
TEST(QueryLs, NamesAreNotPatterns) {
  World w([](Seed& seed, World& w) {
    seed_daily(seed, w);
    seed.workspace("whole", "/home/boss/whole/", "// --> all/\n");
    seed.version(seed.file("//pub/br[a]/f*.txt"), 1, 4, "add", int64_t{4}, std::string("hf"));
    seed.entry("//pub/br[a]/f*.txt");
    // A neighbour that the unescaped patterns would match instead.
    seed.version(seed.file("//pub/bra/fx.txt"), 1, 5, "delete", kNull, kNull);
    seed.entry("//pub/bra/fx.txt");
  });
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    LsFlags flags;
    std::string workspace;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {"directories", {"//pub/"}, flags(true, false, false, ""), "ws1", {"//pub/: [br[a], sub]"}},
      {"files", {"//pub/br[a]/"}, flags(false, false, false, ""), "ws1", {"//pub/br[a]/: [f*.txt]"}},
      {"a directory named without its slash", {"//pub"}, flags(false, false, false, ""), "whole", {"//pub: [b.txt]"}},
      {"its sub-directories", {"//pub"}, flags(true, false, false, ""), "whole", {"//pub: [br[a], excl, sub]"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Replies r = ask_all(w, CmdFlags::Ls, ls_request(w.boss, k.paths, k.flags, k.workspace));
    EXPECT_EQ(r.errors, std::vector<std::string>{});
    EXPECT_EQ(listing(r.last), k.pairs);
  }
}

}  // namespace
