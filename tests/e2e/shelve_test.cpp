// The shelve commands against a real server: workspaces, host records,
// pending changes, files, shelf rows and contents are written straight into a
// server directory before it starts; the test then plays the client's side of
// each dialogue over TCP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/shelve.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/workspace.hpp"

namespace fs = std::filesystem;
using e2e::Caller;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::ShelveHeader;

namespace {

using Paths = std::vector<std::string>;
using OptPaths = std::vector<std::optional<std::string>>;

joxlib::db::RepoDB open_tables(const fs::path& dir) {
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// The file hash of a content as a client names it: its digest text and its
// size in hexadecimal.
std::string file_hash(const std::string& content) {
  std::ostringstream size;
  size << std::hex << content.size();
  return joxlib::digest_text(content) + size.str();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A server with the administrator "boss", the workspace "ws" (mapping //p/
// and //r/ below /w/, leaving out //p/tmp/) and a pending change of boss's
// host record in it, plus one of another host record.
class ShelveServer {
 public:
  ShelveServer() {
    server.create_admin("boss", "secret1");
    joxlib::db::RepoDB repo = open_tables(server.dir());
    joxlib::WorkspaceItem ws;
    ws.name = "ws";
    ws.root = "/w/";
    ws.mapping = "//p/ --> p/\n-//p/tmp/\n//r/ --> r/";
    ws.user = "boss";
    ws.host = e2e::kTestHost;
    repo.workspace->lock()->add_item(ws);
    const int64_t host = repo.host->lock()->add_if_not_exist("boss", e2e::kTestHost, "ws");
    const int64_t other = repo.host->lock()->add_if_not_exist("boss", "elsewhere", "ws");
    pending = joxlib::func::change::create_pending("", host, repo);
    foreign = joxlib::func::change::create_pending("", other, repo);
  }

  fs::path data() const { return server.dir() / "data"; }

  // Puts a content into the store under its file hash; gives the hash.
  std::string store(const std::string& content) {
    const std::string hash = file_hash(content);
    const fs::path path = joxlib::get_hash_path(hash, data());
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return hash;
  }

  // Shelf rows written before the start; gives the file ids of the paths.
  std::vector<int64_t> shelve_rows(int64_t in, const std::vector<std::pair<std::string, std::string>>& path_hash) {
    joxlib::db::RepoDB repo = open_tables(server.dir());
    Paths paths;
    for (const auto& [path, hash] : path_hash) paths.push_back(path);
    const auto ids = repo.file->lock()->add_if_not_exist(paths);
    std::vector<joxlib::db::ShelveItem> rows;
    for (size_t i = 0; i < ids.size(); ++i) rows.push_back({0, in, ids[i], path_hash[i].second});
    repo.shelve->lock()->add_or_update_items(rows);
    return ids;
  }

  std::vector<joxlib::db::ShelveItem> rows(int64_t in) {
    joxlib::db::ShelveDB shelf((server.dir() / "shelve.db").string());
    std::vector<int64_t> ids;
    joxlib::db::Connection conn = joxlib::db::open_connection((server.dir() / "shelve.db").string());
    joxlib::db::Statement st(conn, "select id from shelve where pending=?1 order by id");
    st.bind(1, in);
    while (st.executeStep()) ids.push_back(joxlib::db::col_i64(st, 0));
    std::vector<joxlib::db::ShelveItem> out;
    for (const auto& row : shelf.query_by_id(ids)) out.push_back(*row);
    return out;
  }

  ShelveHeader header(const Caller& c, Paths arc_list, int64_t in, std::string rgx = "") const {
    auto h = e2e::head<ShelveHeader>(c);
    h.workspace = "ws";
    h.arc_list = std::move(arc_list);
    h.rgx = std::move(rgx);
    h.pending = in;
    return h;
  }

  ServerDir server;
  int64_t pending = 0;
  int64_t foreign = 0;
};

// The client's side of shelve add, step by step.
struct AddDialogue {
  joxlib::JoxStreamExt conn;

  JoxMsg next() { return conn.recv_mf(); }
  void hashes(const OptPaths& list) { conn.send_mf(MsgFlags::Send, joxlib::to_json(list)); }
  void content(int64_t index, const std::string& path, const std::string& bytes, char closing = 0) {
    conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::IndexPath{index, path}));
    const fs::path tmp = fs::temp_directory_path() / ("joxs-shelve-" + std::to_string(::getpid()));
    std::ofstream(tmp, std::ios::binary) << bytes;
    conn.send_file(tmp);
    fs::remove(tmp);
    conn.send_bytes(std::string(1, closing));
  }
};

AddDialogue start_add(ShelveServer& s, const ShelveHeader& h) {
  return AddDialogue{s.server.send_request(CmdFlags::ShelveAdd, joxlib::to_json(h))};
}

void expect_msg(const JoxMsg& msg, MsgFlags mf, const std::string& detail) {
  EXPECT_EQ(msg.mf, mf) << msg.detail;
  EXPECT_EQ(msg.detail, detail);
}

}  // namespace

TEST(ShelveAdd, ShelvesNewAndStoredContents) {
  ShelveServer s;
  const std::string stored = s.store("already here");
  s.shelve_rows(s.foreign, {{"//p/known.txt", stored}});  // gives //p/known.txt a file row
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  const std::string a = "content of a", k = "content of known";

  // Excluded (//p/tmp/) and unmapped (//q/) paths are left out silently; the
  // directory reaches the known file below it; a path named twice counts once.
  AddDialogue d = start_add(s, s.header(boss, {"//p/a.txt", "//p/b.txt", "//p/c.txt", "//p/tmp/x.txt",
                                               "//q/out.txt", "//p/a.txt", "//p/"}, s.pending));
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//p/b.txt","//p/c.txt","//p/known.txt"])");
  d.hashes({file_hash(a), stored, std::nullopt, file_hash(k)});
  expect_msg(d.next(), MsgFlags::Ok, "");
  expect_msg(d.next(), MsgFlags::Recv, "[false,true,null,false]");
  d.content(0, "//p/a.txt", a);
  d.content(3, "//p/known.txt", k);
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//p/b.txt","//p/known.txt"])");
  EXPECT_TRUE(e2e::closed_without_reply(d.conn));

  EXPECT_EQ(read_file(joxlib::get_hash_path(file_hash(a), s.data())), a);
  EXPECT_EQ(read_file(joxlib::get_hash_path(file_hash(k), s.data())), k);
  auto rows = s.rows(s.pending);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].hash, file_hash(a));
  EXPECT_EQ(rows[1].hash, stored);
  EXPECT_EQ(rows[2].hash, file_hash(k));

  // Shelving a file again keeps its row and id and replaces the hash; the
  // content stored by the first shelve no longer travels, and its hash is no
  // longer registered.
  AddDialogue again = start_add(s, s.header(boss, {"//p/a.txt"}, s.pending));
  expect_msg(again.next(), MsgFlags::Recv, R"(["//p/a.txt"])");
  again.hashes({file_hash(k)});
  expect_msg(again.next(), MsgFlags::Ok, "");
  expect_msg(again.next(), MsgFlags::Recv, "[true]");
  expect_msg(again.next(), MsgFlags::Recv, R"(["//p/a.txt"])");
  const auto after = s.rows(s.pending);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].id, rows[0].id);
  EXPECT_EQ(after[0].hash, file_hash(k));

  // An empty list: the whole dialogue with empty arrays, no row written.
  AddDialogue empty = start_add(s, s.header(boss, {}, s.pending));
  expect_msg(empty.next(), MsgFlags::Recv, "[]");
  empty.hashes({});
  expect_msg(empty.next(), MsgFlags::Ok, "");
  expect_msg(empty.next(), MsgFlags::Recv, "[]");
  expect_msg(empty.next(), MsgFlags::Recv, "[]");
  EXPECT_EQ(s.rows(s.pending).size(), 3u);
}

// One content named for two files travels twice, as the dialogue has it;
// each receipt has a temporary file of its own, the first copy to complete
// is stored, the second is discarded, and both files are shelved.
TEST(ShelveAdd, TwoFilesOfOneHashStoreTheFirstCopyAndShelveBoth) {
  ShelveServer s;
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  const std::string first = "one content", second = "ONE CONTENT";  // the same size, so the same hash text
  const std::string hash = file_hash(first);

  AddDialogue d = start_add(s, s.header(boss, {"//p/one.txt", "//p/two.txt"}, s.pending));
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/one.txt","//p/two.txt"])");
  d.hashes({hash, hash});
  expect_msg(d.next(), MsgFlags::Ok, "");
  expect_msg(d.next(), MsgFlags::Recv, "[false,false]");
  d.content(0, "//p/one.txt", first);
  d.content(1, "//p/two.txt", second);
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/one.txt","//p/two.txt"])");
  EXPECT_TRUE(e2e::closed_without_reply(d.conn));

  EXPECT_EQ(read_file(joxlib::get_hash_path(hash, s.data())), first);
  const auto rows = s.rows(s.pending);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].hash, hash);
  EXPECT_EQ(rows[1].hash, hash);
  for (const auto& entry : fs::recursive_directory_iterator(s.data())) {
    EXPECT_NE(entry.path().extension(), ".saving") << entry.path();
  }
  // Nothing of the upload stays registered: the hash is offered again, as stored.
  AddDialogue again = start_add(s, s.header(boss, {"//p/three.txt"}, s.pending));
  expect_msg(again.next(), MsgFlags::Recv, R"(["//p/three.txt"])");
  again.hashes({hash});
  expect_msg(again.next(), MsgFlags::Ok, "");
  expect_msg(again.next(), MsgFlags::Recv, "[true]");
  expect_msg(again.next(), MsgFlags::Recv, R"(["//p/three.txt"])");
}

TEST(ShelveAdd, Refusals) {
  ShelveServer s;
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  struct Case {
    const char* name;
    Paths paths;
    int64_t pending;
    std::string error;
  };
  const Case cases[] = {
      {"no pending", {"//p/a.txt"}, -1, "please offer valid pending."},
      {"another host's pending", {"//p/a.txt"}, s.foreign,
       "pending " + std::to_string(s.foreign) + " not in host testhost"},
      {"unknown pending", {"//p/a.txt"}, 999, "pending 999 doesn't exist"},
      {"not an arc path", {"//p/a.txt", " p/b.txt"}, s.pending, "shelved paths should be start with //"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msgs = s.server.request(CmdFlags::ShelveAdd, joxlib::to_json(s.header(boss, c.paths, c.pending)));
    ASSERT_EQ(msgs.size(), 1u);
    expect_msg(msgs[0], MsgFlags::Error, c.error);
  }
}

TEST(ShelveAdd, FailedReceiptLeavesNoRowAndNoRegistration) {
  ShelveServer s;
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  const std::string a = "aaaa", b = "bbbb";
  struct Case {
    const char* name;
    int64_t index;
    char closing;
    std::string error;
  };
  const Case cases[] = {
      {"wrong index", 1, 0, "failed to receive files, error:recv file index does not match."},
      {"file changed while sent", 0, 1, "failed to receive files, error:file is changing during shelving."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddDialogue d = start_add(s, s.header(boss, {"//p/a.txt", "//r/b.txt"}, s.pending));
    expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//r/b.txt"])");
    d.hashes({file_hash(a), file_hash(b)});
    expect_msg(d.next(), MsgFlags::Ok, "");
    expect_msg(d.next(), MsgFlags::Recv, "[false,false]");
    if (c.index == 0) {
      d.content(0, "//p/a.txt", a, c.closing);
    } else {
      d.conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::IndexPath{c.index, "//p/a.txt"}));
    }
    expect_msg(d.next(), MsgFlags::Error, c.error);
    EXPECT_TRUE(s.rows(s.pending).empty());
  }
  // Neither hash stayed registered: a new shelve of both goes through.
  AddDialogue d = start_add(s, s.header(boss, {"//p/a.txt", "//r/b.txt"}, s.pending));
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//r/b.txt"])");
  d.hashes({file_hash(a), file_hash(b)});
  expect_msg(d.next(), MsgFlags::Ok, "");
  expect_msg(d.next(), MsgFlags::Recv, "[false,false]");
  d.content(0, "//p/a.txt", a);
  d.content(1, "//r/b.txt", b);
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//r/b.txt"])");
}

TEST(ShelveAdd, RunningUploadAndVanishedPending) {
  ShelveServer s;
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  const std::string a = "held by the first upload";

  // The first shelve registers the hash and waits for its content.
  AddDialogue first = start_add(s, s.header(boss, {"//p/a.txt"}, s.pending));
  expect_msg(first.next(), MsgFlags::Recv, R"(["//p/a.txt"])");
  first.hashes({file_hash(a)});
  expect_msg(first.next(), MsgFlags::Ok, "");
  expect_msg(first.next(), MsgFlags::Recv, "[false]");

  // A second one naming the same hash is refused whole.
  AddDialogue second = start_add(s, s.header(boss, {"//r/x.txt", "//r/y.txt"}, s.pending));
  expect_msg(second.next(), MsgFlags::Recv, R"(["//r/x.txt","//r/y.txt"])");
  second.hashes({std::nullopt, file_hash(a)});
  const JoxMsg conflict = second.next();
  EXPECT_EQ(conflict.mf, MsgFlags::Error);
  const auto texts = joxlib::from_json<OptPaths>(conflict.detail);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_FALSE(texts[0]);
  ASSERT_TRUE(texts[1]);
  EXPECT_EQ(texts[1]->rfind("same file is being written by boss testhost ws, start time:", 0), 0u) << *texts[1];
  EXPECT_NE(texts[1]->find(", path://r/y.txt, size:24, hash:" + file_hash(a)), std::string::npos) << *texts[1];
  expect_msg(second.next(), MsgFlags::Error, "hash file writing conflict");

  // The pending change is submitted while the content travels: no row, the
  // content stays stored.
  {
    joxlib::db::Connection conn = joxlib::db::open_connection((s.server.dir() / "change_status.db").string());
    joxlib::db::Statement st(conn, "update cs set status=1 where change=?1");
    st.bind(1, s.pending);
    st.exec();
  }
  first.content(0, "//p/a.txt", a);
  expect_msg(first.next(), MsgFlags::Error,
             "failed to receive files, error:pending " + std::to_string(s.pending) + " doesn't exist");
  EXPECT_TRUE(s.rows(s.pending).empty());
  EXPECT_EQ(read_file(joxlib::get_hash_path(file_hash(a), s.data())), a);
}

namespace {

// A caller of group `group` whose one grant is `level` on `path`, with a
// session, sending from the client host of the tests.
Caller grant_caller(const fs::path& dir, const std::string& group, joxlib::PrivilegeLevel level,
                    const std::string& path) {
  joxlib::db::GroupDB groups((dir / "group.db").string());
  joxlib::db::GroupItem g;
  g.name = group;
  g.user = "admin";
  g.host = "test";
  groups.add_item(g);
  joxlib::db::PrivilegeDB grants((dir / "privilege.db").string());
  joxlib::PrivilegeItem grant;
  grant.group_name = group;
  grant.permission = level;
  grant.path = path;
  grant.user = "admin";
  grant.host = "test";
  grants.add_item(grant);
  const std::string user = group + "_user";
  e2e::add_account(dir, user, std::to_string(groups.get_id_by_name(group)));
  return Caller{user, e2e::open_session(dir, user)};
}

std::vector<Paths> query_reply(ShelveServer& s, const Caller& c, std::vector<int64_t> pendings, std::string rgx = "") {
  auto h = s.header(c, {}, 0, std::move(rgx));
  h.pending_list = std::move(pendings);
  const auto msgs = s.server.request(CmdFlags::ShelveQuery, joxlib::to_json(h));
  if (msgs.size() != 1 || msgs[0].mf != MsgFlags::Recv) {
    ADD_FAILURE() << (msgs.empty() ? std::string("no reply") : msgs.back().detail);
    return {};
  }
  return joxlib::from_json<std::vector<Paths>>(msgs[0].detail);
}

}  // namespace

TEST(ShelveAdd, RefusesOtherSpellingsAndCollidingMarkers) {
  ShelveServer s;
  s.shelve_rows(s.foreign, {{"//p/known.txt", s.store("known")}});  // a stored file
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");

  // Another spelling of a file would shelve a second file at the same entry
  // and client path; a "v" below a stored file would take its marker's place.
  AddDialogue d = start_add(s, s.header(boss, {"//p/..\\x", "//p/known.txt ", "//p\\known.txt", "//p/a.txt",
                                               "//p/known.txt/v", "//p/new/v/z.txt"},
                                        s.pending));
  expect_msg(d.next(), MsgFlags::Warning, "//p/..\\x -- invalid path, ignore");
  expect_msg(d.next(), MsgFlags::Warning, "//p/known.txt  -- invalid path, ignore");
  expect_msg(d.next(), MsgFlags::Warning, "//p\\known.txt -- invalid path, ignore");
  expect_msg(d.next(), MsgFlags::Warning,
             "//p/known.txt/v -- collides with the arc-tree entry of //p/known.txt, ignore");
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt","//p/new/v/z.txt"])");
  d.hashes({std::nullopt, std::nullopt});
  expect_msg(d.next(), MsgFlags::Ok, "");
  expect_msg(d.next(), MsgFlags::Recv, "[null,null]");
  expect_msg(d.next(), MsgFlags::Recv, "[]");

  // The other order: //p/new/v/z.txt is stored now, so //p/new may not be.
  AddDialogue later = start_add(s, s.header(boss, {"//p/new"}, s.pending));
  expect_msg(later.next(), MsgFlags::Warning, "//p/new -- collides with the arc-tree entry of //p/new/v/z.txt, ignore");
  expect_msg(later.next(), MsgFlags::Recv, "[]");

  joxlib::db::RepoDB repo = open_tables(s.server.dir());
  const auto ids = repo.file->lock()->query({"//p/..\\x", "//p/known.txt ", "//p/known.txt/v", "//p/new", "//p/a.txt"});
  EXPECT_FALSE(ids[0]);
  EXPECT_FALSE(ids[1]);
  EXPECT_FALSE(ids[2]);
  EXPECT_FALSE(ids[3]);
  EXPECT_TRUE(ids[4]);
}

TEST(ShelveAdd, PathsWithoutTheGrantAreWarnedOf) {
  ShelveServer s;
  // Edit on //p/ only: //r/ is mapped but not granted.
  const Caller editor = grant_caller(s.server.dir(), "p_editors", joxlib::PrivilegeLevel::Edit, "//p/");
  {
    joxlib::db::RepoDB repo = open_tables(s.server.dir());
    const int64_t host = repo.host->lock()->add_if_not_exist(editor.user, e2e::kTestHost, "ws");
    joxlib::db::seed_counter(repo);
    s.pending = joxlib::func::change::create_pending("", host, repo);
  }
  const Caller reader = grant_caller(s.server.dir(), "readers", joxlib::PrivilegeLevel::Read, "//");
  s.server.start();

  AddDialogue d = start_add(s, s.header(editor, {"//r/x.txt", "//p/a.txt", "//r/y.txt"}, s.pending));
  expect_msg(d.next(), MsgFlags::Warning, R"(["//r/x.txt","//r/y.txt"])");
  expect_msg(d.next(), MsgFlags::Recv, R"(["//p/a.txt"])");
  d.hashes({std::nullopt});
  expect_msg(d.next(), MsgFlags::Ok, "");
  expect_msg(d.next(), MsgFlags::Recv, "[null]");
  expect_msg(d.next(), MsgFlags::Recv, "[]");

  const auto msgs = s.server.request(CmdFlags::ShelveAdd, joxlib::to_json(s.header(reader, {}, s.pending)));
  ASSERT_EQ(msgs.size(), 1u);
  expect_msg(msgs[0], MsgFlags::Error, "user readers_user doesn't have permission to shelve files");
}

TEST(ShelveQuery, ListsShelvedPathsThroughTheFilter) {
  ShelveServer s;
  const std::string h = s.store("x");
  s.shelve_rows(s.pending, {{"//p/a.txt", h}, {"//p/tmp/t.txt", h}, {"//q/out.txt", h}, {"//r/b.md", h}});
  s.shelve_rows(s.foreign, {{"//r/c.txt", h}});
  {
    // A submitted change and an empty pending change.
    joxlib::db::Connection conn = joxlib::db::open_connection((s.server.dir() / "change_status.db").string());
    joxlib::db::Statement st(conn, "insert into cs values (500, 1), (600, 0)");
    st.exec();
  }
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");

  // Another host's pending change is read too; a number given twice gets two
  // entries; excluded and unmapped paths are left out.
  EXPECT_EQ(query_reply(s, boss, {s.pending, 600, s.foreign, s.pending}),
            (std::vector<Paths>{{"//p/a.txt", "//r/b.md"}, {}, {"//r/c.txt"}, {"//p/a.txt", "//r/b.md"}}));
  EXPECT_EQ(query_reply(s, boss, {s.pending}, "\\.md$"), (std::vector<Paths>{{"//r/b.md"}}));
  EXPECT_TRUE(query_reply(s, boss, {}).empty());

  auto bad = s.header(boss, {}, 0);
  bad.pending_list = {s.pending, 500, 999};
  const auto msgs = s.server.request(CmdFlags::ShelveQuery, joxlib::to_json(bad));
  ASSERT_EQ(msgs.size(), 1u);
  expect_msg(msgs[0], MsgFlags::Error, "pending [500, 999] doesn't exist");
}

TEST(ShelveDelete, RemovesTheNamedRowsOnce) {
  ShelveServer s;
  const std::string h = s.store("x");
  s.shelve_rows(s.pending, {{"//p/a.txt", h}, {"//p/d/b.txt", h}, {"//r/c.txt", h}, {"//p/tmp/t.txt", h}});
  s.shelve_rows(s.foreign, {{"//p/a.txt", h}});
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  auto del = [&](Paths paths, int64_t in) {
    return s.server.request(CmdFlags::ShelveDelete, joxlib::to_json(s.header(boss, std::move(paths), in)));
  };

  // A file and its directory: deleted once, listed once; a never-shelved file
  // and an excluded one are left out.
  auto msgs = del({"//p/d/b.txt", "//p/", "//r/never.txt", "//p/tmp/t.txt"}, s.pending);
  ASSERT_EQ(msgs.size(), 1u);
  expect_msg(msgs[0], MsgFlags::Recv, R"(["//p/d/b.txt","//p/a.txt"])");
  auto left = s.rows(s.pending);
  ASSERT_EQ(left.size(), 2u);  // //r/c.txt and //p/tmp/t.txt
  EXPECT_EQ(s.rows(s.foreign).size(), 1u);

  msgs = del({}, s.pending);
  ASSERT_EQ(msgs.size(), 1u);
  expect_msg(msgs[0], MsgFlags::Recv, "[]");

  struct Case {
    const char* name;
    Paths paths;
    int64_t pending;
    std::string error;
  };
  const Case cases[] = {
      {"no pending", {"//r/c.txt"}, -1, "please offer valid pending."},
      {"another host's pending", {"//p/a.txt"}, s.foreign,
       "pending " + std::to_string(s.foreign) + " not in host testhost"},
      {"not an arc path", {"r/c.txt"}, s.pending, "shelved paths should be start with //"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msgs = del(c.paths, c.pending);
    ASSERT_EQ(msgs.size(), 1u);
    expect_msg(msgs[0], MsgFlags::Error, c.error);
  }
  EXPECT_EQ(s.rows(s.pending).size(), 2u);
  EXPECT_EQ(s.rows(s.foreign).size(), 1u);
}

TEST(ShelveGet, SendsTheShelvedContents) {
  ShelveServer s;
  const std::string a = "first content", b = "second content";
  const std::string ha = s.store(a), hb = s.store(b);
  s.shelve_rows(s.foreign, {{"//p/d/x.txt", hb}, {"//p/a.txt", ha}, {"//r/b.txt", hb}});
  s.shelve_rows(s.pending, {{"//r/gone.txt", file_hash("never stored")}});
  s.server.start();
  const Caller boss = e2e::log_in(s.server, "boss", "secret1");
  const fs::path got = s.server.dir() / "got";

  // Named files first, then the directory's files in row order; another
  // host's pending change can be read.
  joxlib::JoxStreamExt conn = s.server.send_request(
      CmdFlags::ShelveGet, joxlib::to_json(s.header(boss, {"//r/b.txt", "//p/d/", "//p/"}, s.foreign)));
  expect_msg(conn.recv_mf(), MsgFlags::Recv, R"(["//r/b.txt","//p/d/x.txt","//p/a.txt"])");
  const std::pair<std::string, std::string> expected[] = {{"//r/b.txt", b}, {"//p/d/x.txt", b}, {"//p/a.txt", a}};
  for (size_t i = 0; i < 3; ++i) {
    expect_msg(conn.recv_mf(), MsgFlags::Recv,
               joxlib::to_json(joxlib::IndexPath{static_cast<int64_t>(i), expected[i].first}));
    conn.recv_file(got);
    EXPECT_EQ(read_file(got), expected[i].second);
  }
  EXPECT_TRUE(e2e::closed_without_reply(conn));

  // A missing content fails after its IndexPath; the rows before it travel.
  const auto msgs =
      s.server.request(CmdFlags::ShelveGet, joxlib::to_json(s.header(boss, {"//r/gone.txt"}, s.pending)));
  ASSERT_EQ(msgs.size(), 3u);
  expect_msg(msgs[0], MsgFlags::Recv, R"(["//r/gone.txt"])");
  expect_msg(msgs[1], MsgFlags::Recv, R"({"index":0,"path":"//r/gone.txt"})");
  expect_msg(msgs[2], MsgFlags::Error, "missing hash file on server for path //r/gone.txt");

  struct Case {
    const char* name;
    Paths paths;
    int64_t pending;
    std::string error;
  };
  const Case cases[] = {
      {"no pending", {"//r/b.txt"}, -1, "please offer valid pending"},
      {"unknown pending", {"//r/b.txt"}, 999, "pending 999 doesn't exist"},
      {"not an arc path", {"//r/b.txt", "\\r\\b.txt", "/r/b.txt"}, s.foreign, "shelved paths should be start with //"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = s.server.request(CmdFlags::ShelveGet, joxlib::to_json(s.header(boss, c.paths, c.pending)));
    ASSERT_EQ(refused.size(), 1u);
    expect_msg(refused[0], MsgFlags::Error, c.error);
  }

  // Nothing named: an empty list and nothing more.
  const auto none = s.server.request(CmdFlags::ShelveGet, joxlib::to_json(s.header(boss, {}, s.foreign)));
  ASSERT_EQ(none.size(), 1u);
  expect_msg(none[0], MsgFlags::Recv, "[]");
}
