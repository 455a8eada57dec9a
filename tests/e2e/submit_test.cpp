// Submit end to end: a workspace, pending changes and opened files written
// straight into a server directory's tables, then the submit dialogue over
// TCP acting as the client -- the hashes, the HashMod records and the contents
// -- and the tables, the version markers under root/ and the content store
// under data/ checked afterwards.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "e2e/invariants.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = joxlib::db;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::JoxStreamExt;
using joxlib::MsgFlags;

constexpr const char* kUser = "boss";
constexpr const char* kWs = "ws";

db::RepoDB open_tables(const fs::path& dir) {
  return db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// A file hash as a client makes it: the digest of the content and its size in hex.
std::string hash_of(const std::string& content) {
  std::ostringstream size;
  size << std::hex << content.size();
  return joxlib::digest_text(content) + size.str();
}

// A JSON array of booleans ("[true,false]").
std::vector<bool> parse_flags(const std::string& text) {
  std::vector<bool> out;
  for (size_t at = 1; at < text.size(); at = text.find_first_of(",]", at) + 1) {
    if (text.compare(at, 4, "true") == 0) {
      out.push_back(true);
    } else if (text.compare(at, 5, "false") == 0) {
      out.push_back(false);
    } else {
      break;
    }
  }
  return out;
}

// The tables of a server directory that has not started (or, for reading
// results, is running: SQLite lets the two processes share the files).
struct Tables {
  explicit Tables(const fs::path& dir) : dir(dir), repo(open_tables(dir)) { db::seed_counter(repo); }
  // What the seeding wrote is brought home, so the server finds no record to
  // complete. A running server may keep a file busy: its own checkpoint then
  // brings the records home, or its next start completes them.
  ~Tables() {
    try {
      repo.commit_log->bring_all_home();
    } catch (const joxlib::JoxError&) {
    }
  }

  // The workspace "ws" of kUser, mapping //proj/ under /client/ws/, with any
  // further mapping lines.
  void workspace(const std::string& extra_lines = "") {
    db::WorkspaceDB table((dir / "workspace.db").string());
    joxlib::WorkspaceItem item;
    item.name = kWs;
    item.root = "/client/ws/";
    item.mapping = "//proj/ --> proj/\n" + extra_lines;
    item.user = kUser;
    item.host = e2e::kTestHost;
    item.time = joxlib::get_utc_time();
    table.add_item(item);
  }

  int64_t host(const std::string& user = kUser, const std::string& client = e2e::kTestHost) {
    return repo.host->with([&](db::HostDB& t) { return t.add_if_not_exist(user, client, kWs); });
  }

  int64_t pending(int64_t host_id, const std::string& desc = "") {
    return joxlib::func::change::create_pending(desc, host_id, repo);
  }

  int64_t file_id(const std::string& path) {
    return repo.file->with([&](db::FileDB& t) { return t.add_if_not_exist({path}).front(); });
  }

  // Opens `path` for `op` in `pending`; gives the edit id.
  int64_t open(int64_t pending, const std::string& path, const std::string& op) {
    const int64_t f = file_id(path);
    db::MultiFileRead tx(repo.tx_main_path);
    repo.edit->with([&](db::EditDB& t) { return t.attach(tx.conn()); });
    repo.edit_op->with([&](db::EditOpDB& t) { return t.attach(tx.conn()); });
    tx.begin();
    db::Statement edit(tx.conn(), "insert into edit.edit values (NULL, ?1, ?2)");
    edit.bind(1, f);
    edit.bind(2, pending);
    edit.exec();
    const int64_t id = tx.conn().getLastInsertRowid();
    db::Statement op_row(tx.conn(), "insert into edit_op.edit_op values (?1, ?2)");
    op_row.bind(1, id);
    op_row.bind(2, op);
    op_row.exec();
    tx.commit();
    return id;
  }

  // A submitted version of `path` (no size: a delete), held by `have_host`
  // when given; gives the file id.
  int64_t version(const std::string& path, int64_t v, std::optional<int64_t> size,
                  std::optional<int64_t> have_host = std::nullopt) {
    const int64_t f = file_id(path);
    const int64_t change = pending(host());
    db::MultiFileRead tx(repo.tx_main_path);
    repo.change_status->with([&](db::ChangeStatusDB& t) { return t.attach(tx.conn()); });
    repo.file_change->with([&](db::FileChangeDB& t) { return t.attach(tx.conn()); });
    repo.file_op->with([&](db::FileOpDB& t) { return t.attach(tx.conn()); });
    repo.file_size->with([&](db::FileSizeDB& t) { return t.attach(tx.conn()); });
    repo.hash->with([&](db::HashDB& t) { return t.attach(tx.conn()); });
    repo.local->with([&](db::LocalDB& t) { return t.attach(tx.conn()); });
    tx.begin();
    const std::optional<std::string> hash = size ? std::optional<std::string>(hash_of(path)) : std::nullopt;
    const auto put = [&](const char* text, auto value) {
      db::Statement st(tx.conn(), text);
      st.bind(1, f);
      st.bind(2, v);
      st.bind(3, value);
      st.exec();
    };
    put("insert into file_change.change values (?1, ?2, ?3)", change);
    put("insert into file_op.file_op values (?1, ?2, ?3)", std::string(size ? "edit" : "delete"));
    put("insert into file_size.size values (?1, ?2, ?3)", size);
    put("insert into hash.hash values (?1, ?2, ?3)", hash);
    if (have_host) {
      db::Statement st(tx.conn(), "insert into local.local values (?1, ?2, ?3, 5)");
      st.bind(1, f);
      st.bind(2, v);
      st.bind(3, *have_host);
      st.exec();
    }
    db::Statement status(tx.conn(), "update change_status.cs set status=1 where change=(?1)");
    status.bind(1, change);
    status.exec();
    tx.commit();
    return f;
  }

  void lock(int64_t edit_id, const std::string& path) {
    const int64_t f = file_id(path);
    repo.lock->with([&](db::LockDB& t) { return t.add({edit_id}, {f}); });
  }

  void shelve(int64_t pending, const std::string& path) {
    const int64_t f = file_id(path);
    repo.shelve->with([&](db::ShelveDB& t) { return t.add_or_update_items({db::ShelveItem{0, pending, f, "h"}}); });
  }

  // --- reading results ---
  std::optional<db::FileSizeItem> last(const std::string& path) {
    const auto id = repo.file->with([&](db::FileDB& t) { return t.query({path}).front(); });
    return repo.file_size->with([&](db::FileSizeDB& t) { return t.get_last_item_by_fid_opt_list({id}).front(); });
  }
  std::optional<std::string> hash(const std::string& path, int64_t v) {
    const auto id = repo.file->with([&](db::FileDB& t) { return t.query({path}).front(); });
    const auto entry = repo.hash->with([&](db::HashDB& t) { return t.get_hash_list_by_f_v_opt_list({id}, {v}).front(); });
    return entry ? *entry : std::nullopt;
  }
  std::optional<int64_t> have(const std::string& path, int64_t host_id) {
    const auto id = repo.file->with([&](db::FileDB& t) { return t.query({path}).front(); });
    return repo.local->with([&](db::LocalDB& t) { return t.query_version_by_fid_opt_host({id}, host_id).front(); });
  }
  std::optional<int64_t> have_time(const std::string& path, int64_t host_id) {
    const auto id = repo.file->with([&](db::FileDB& t) { return t.query({path}).front(); });
    return repo.local->with([&](db::LocalDB& t) { return t.query_mod_time_by_fid_opt_host({id}, host_id).front(); });
  }
  std::vector<int64_t> opened(int64_t pending) {
    return repo.edit->with([&](db::EditDB& t) { return t.query_id_list_by_pending(pending); });
  }
  bool submitted(int64_t change) {
    return repo.change_status->with([&](db::ChangeStatusDB& t) { return t.change_exists(change); });
  }
  bool is_pending(int64_t change) {
    return repo.change_status->with([&](db::ChangeStatusDB& t) { return t.pending_exists(change); });
  }
  std::optional<int64_t> locked_by(const std::string& path) {
    const auto id = repo.file->with([&](db::FileDB& t) { return t.query({path}).front(); });
    return repo.lock->with([&](db::LockDB& t) { return t.query_by_file_id_opt_list({id}).front(); });
  }
  std::string desc(int64_t change) {
    return repo.change_desc->with([&](db::ChangeDescDB& t) { return t.query_desc(change); });
  }
  std::vector<int64_t> writing() {
    return repo.pending_writing->with([](db::PendingWritingDB& t) { return t.get_submitlist(); });
  }

  fs::path dir;
  db::RepoDB repo;
};

// The client side of one submit: the request, then whatever the server asks.
// `contents` gives each offered arc path's content (written to a scratch file
// and sent from there); `closing` is the byte sent after each content.
struct Client {
  Client(e2e::ServerDir& server, std::string uid) : server(server), uid(std::move(uid)) {}
  e2e::ServerDir& server;
  std::string uid;
  std::map<std::string, std::string> contents;
  std::map<std::string, fs::path> files;  // arc path -> a file on disk to send instead
  std::string closing = std::string(1, '\0');

  // Every message the server sent, in order.
  std::vector<JoxMsg> submit(const joxlib::SubmitHeader& header) {
    joxlib::SubmitHeader h = header;
    h.user = h.user.empty() ? kUser : h.user;
    h.host = e2e::kTestHost;
    h.uid = uid;
    JoxStreamExt conn = server.send_request(CmdFlags::Submit, joxlib::to_json(h));
    std::vector<JoxMsg> seen;
    for (;;) {
      JoxMsg msg;
      try {
        msg = conn.recv_mf();
      } catch (const joxlib::JoxError& e) {
        if (e.detail == "failed to fill whole buffer") return seen;
        throw;
      }
      seen.push_back(msg);
      // The file list of the upload is the first Recv after the Info.
      if (msg.mf == MsgFlags::Recv && seen.size() >= 2 && seen[seen.size() - 2].mf == MsgFlags::Info) {
        upload(conn, joxlib::from_json<std::vector<joxlib::IdPath>>(msg.detail), seen);
      }
    }
  }

  void upload(JoxStreamExt& conn, const std::vector<joxlib::IdPath>& offer, std::vector<JoxMsg>& seen) {
    std::vector<std::string> hashes;
    for (const auto& file : offer) hashes.push_back(hash_for(file.file));
    conn.send_mf(MsgFlags::Send, joxlib::to_json(hashes));
    const JoxMsg answer = conn.recv_mf();
    seen.push_back(answer);
    if (answer.mf != MsgFlags::Ok) return;
    const JoxMsg flags_msg = conn.recv_mf();
    seen.push_back(flags_msg);
    const std::vector<bool> flags = parse_flags(flags_msg.detail);
    for (size_t i = 0; i < offer.size(); ++i) {
      conn.send_mf(MsgFlags::Send, joxlib::to_json(joxlib::HashMod{offer[i].id, hashes[i], 1000 + offer[i].id}));
      if (flags[i]) continue;
      conn.send_file(source_for(offer[i].file));
      conn.send_bytes(closing);
    }
  }

  std::string hash_for(const std::string& path) {
    if (auto f = files.find(path); f != files.end()) {
      // A large file: the server never recomputes the digest, only the size counts.
      std::ostringstream size;
      size << std::hex << fs::file_size(f->second);
      return joxlib::digest_text(path) + size.str();
    }
    return hash_of(contents.at(path));
  }

  fs::path source_for(const std::string& path) {
    if (auto f = files.find(path); f != files.end()) return f->second;
    const fs::path scratch = server.dir() / "client-outgoing";
    std::ofstream(scratch, std::ios::binary | std::ios::trunc) << contents.at(path);
    return scratch;
  }
};

joxlib::SubmitHeader request(int64_t pending, std::vector<std::string> paths = {}, const std::string& desc = "") {
  joxlib::SubmitHeader h;
  h.workspace = kWs;
  h.pending = pending;
  h.path_list = std::move(paths);
  h.desc = desc;
  return h;
}

// "<stem><n>.txt": one new path per trial.
std::string fmt_path(const std::string& stem, int n) { return stem + std::to_string(n) + ".txt"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string flags_of(const std::vector<JoxMsg>& msgs) {
  std::string out;
  for (const JoxMsg& m : msgs) out += std::string(joxlib::msg_flags_name(m.mf)) + " ";
  return out;
}

class Submit : public ::testing::Test {
 protected:
  explicit Submit(const std::string& config = "") : server_(config) { server_.create_admin(kUser, "secret1"); }
  void start() {
    server_.start();
    client_.uid = server_.login(kUser, "secret1");
  }
  fs::path marker(const std::string& arc) { return marker(arc, server_); }
  static fs::path marker(const std::string& arc, e2e::ServerDir& server) {
    return server.dir() / "root" / arc.substr(2) / "v";
  }
  fs::path stored(const std::string& hash) { return joxlib::get_hash_path(hash, server_.dir() / "data"); }

  e2e::ServerDir server_;
  Client client_{server_, ""};
};

TEST_F(Submit, NewestPendingChangeBecomesTheSubmittedChange) {
  int64_t host = 0, p = 0, e_edit = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    host = t.host();
    t.version("//proj/old.txt", 1, 3, host);
    t.version("//proj/gone.txt", 1, 4, host);
    t.version("//proj/again.txt", 2, std::nullopt);  // deleted: may be added again
    p = t.pending(host, "old words");
    t.open(p, "//proj/new.txt", "add");
    e_edit = t.open(p, "//proj/old.txt", "edit");
    t.open(p, "//proj/gone.txt", "delete");
    t.open(p, "//proj/again.txt", "add");
    t.lock(e_edit, "//proj/old.txt");  // already locked by its own opened file: no obstacle
  }
  start();
  client_.contents = {{"//proj/new.txt", "brand new\n"}, {"//proj/old.txt", "edited text\n"},
                      {"//proj/again.txt", "back again"}};
  const int64_t before = joxlib::get_utc_time();
  const auto msgs = client_.submit(request(p, {}, "the change"));

  ASSERT_EQ(flags_of(msgs), "Info Recv Ok Recv Recv ") << msgs.back().detail;
  EXPECT_EQ(msgs[0].detail, R"(["//proj/new.txt","//proj/old.txt","//proj/gone.txt","//proj/again.txt"])");
  const auto offer = joxlib::from_json<std::vector<joxlib::IdPath>>(msgs[1].detail);
  ASSERT_EQ(offer.size(), 3u);  // no content for the delete
  EXPECT_EQ(offer[1].id, e_edit);
  EXPECT_EQ(msgs[3].detail, "[false,false,false]");
  const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs[4].detail);
  EXPECT_EQ(result.change, p);  // created last: keeps its number
  EXPECT_EQ(result.op, "submit");
  EXPECT_EQ(result.path_list, (std::vector<std::string>{"//proj/new.txt -- add", "//proj/old.txt -- edit",
                                                        "//proj/gone.txt -- delete", "//proj/again.txt -- add"}));

  Tables t(server_.dir());
  EXPECT_TRUE(t.submitted(p));
  EXPECT_EQ(t.desc(p), "the change");
  EXPECT_TRUE(t.opened(p).empty());
  EXPECT_TRUE(t.writing().empty());
  struct Expect {
    std::string path;
    int64_t v;
    std::optional<int64_t> size;
    std::optional<std::string> content;
  } expects[] = {
      {"//proj/new.txt", 1, 10, "brand new\n"},
      {"//proj/old.txt", 2, 12, "edited text\n"},
      {"//proj/gone.txt", 2, std::nullopt, std::nullopt},
      {"//proj/again.txt", 3, 10, "back again"},
  };
  for (const Expect& x : expects) {
    SCOPED_TRACE(x.path);
    const auto last = t.last(x.path);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->v, x.v);
    EXPECT_EQ(last->size, x.size);
    EXPECT_TRUE(fs::is_regular_file(marker(x.path)));
    EXPECT_FALSE(t.locked_by(x.path).has_value());
    if (x.content) {
      EXPECT_EQ(t.hash(x.path, x.v), hash_of(*x.content));
      EXPECT_EQ(read_file(stored(hash_of(*x.content))), *x.content);
      EXPECT_EQ(t.have(x.path, host), x.v);
      EXPECT_GE(t.have_time(x.path, host).value_or(0), 1000);
    } else {
      EXPECT_FALSE(t.hash(x.path, x.v).has_value());
      EXPECT_FALSE(t.have(x.path, host).has_value());
    }
  }
  const auto time = t.repo.change_time->with([&](db::ChangeTimeDB& ct) { return ct.query_time({p}).front(); });
  EXPECT_GE(time.value_or(0), before);

  const std::string log = server_.log_text();
  EXPECT_NE(log.find("127.0.0.1 -- submit -- user:boss, host:testhost, workspace:ws, path_list:[], description:the "
                     "change, rgx:, pending:" + std::to_string(p) + ", ignore_version: false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("file-hash: //proj/old.txt -- " + hash_of("edited text\n")), std::string::npos);
}

TEST_F(Submit, ChangeNumbersAndThePendingChangesLeftBehind) {
  int64_t host = 0, older = 0, newest = 0, other = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    host = t.host();
    older = t.pending(host, "older words");
    t.open(older, "//proj/a.txt", "add");
    other = t.pending(host, "");
    t.open(other, "//proj/b.txt", "add");
    t.open(other, "//proj/c.txt", "add");
    newest = t.pending(host, "");
    t.open(newest, "//proj/d.txt", "add");
    t.open(newest, "//proj/keep.txt", "add");
  }
  start();
  client_.contents = {{"//proj/a.txt", "A"}, {"//proj/b.txt", "B"}, {"//proj/c.txt", "C"}, {"//proj/d.txt", "D"}};
  {
    // Not the newest number: a fresh change, named after the old one; the
    // emptied pending change is removed.
    const auto msgs = client_.submit(request(older));
    ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
    const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
    EXPECT_GT(result.change, newest);
    Tables t(server_.dir());
    EXPECT_TRUE(t.submitted(result.change));
    EXPECT_EQ(t.desc(result.change), "older words");
    EXPECT_FALSE(t.is_pending(older));
    EXPECT_FALSE(t.submitted(older));
  }
  {
    // Named by path: the newest pending change was passed by the last
    // submit's number, so it gets a fresh one; what is left stays in it.
    const auto msgs = client_.submit(request(-1, {"//proj/d.txt"}));
    ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
    const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
    Tables t(server_.dir());
    EXPECT_TRUE(t.is_pending(newest));
    EXPECT_EQ(t.opened(newest).size(), 1u);
    EXPECT_EQ(t.last("//proj/d.txt")->v, 1);
    EXPECT_TRUE(t.submitted(result.change));
  }
  {
    // A directory entry reaching files of two pending changes (b, c in
    // `other`, keep.txt in `newest`): one new change; both emptied pending
    // changes are removed.
    client_.contents["//proj/keep.txt"] = "K";
    const auto msgs = client_.submit(request(-1, {"//proj/"}));
    ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
    const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
    EXPECT_EQ(result.path_list.size(), 3u);
    Tables t(server_.dir());
    EXPECT_FALSE(t.is_pending(other));
    EXPECT_FALSE(t.is_pending(newest));
    EXPECT_TRUE(t.submitted(result.change));
  }
}

TEST_F(Submit, RetainedChangeHandsItsOtherFilesToANewPendingChange) {
  int64_t host = 0, p = 0, kept = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    host = t.host();
    p = t.pending(host, "");
    t.open(p, "//proj/one.txt", "add");
    kept = t.open(p, "//proj/two.txt", "add");
  }
  start();
  client_.contents = {{"//proj/one.txt", "1"}};
  const auto msgs = client_.submit(request(-1, {"/client/ws/proj/one.txt"}));  // a local path
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
  EXPECT_EQ(result.change, p);
  Tables t(server_.dir());
  EXPECT_TRUE(t.submitted(p));
  EXPECT_EQ(t.desc(p), "");  // an empty desc is set on a retained number
  const int64_t moved = p + 1;
  EXPECT_TRUE(t.is_pending(moved));
  EXPECT_EQ(t.desc(moved), "Default description.");
  EXPECT_EQ(t.opened(moved), (std::vector<int64_t>{kept}));
}

TEST_F(Submit, FilesReachedTwiceAndFromAnotherPendingChangeGoInOnce) {
  int64_t p = 0, q = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    const int64_t host = t.host();
    p = t.pending(host);
    t.open(p, "//proj/a.txt", "add");
    t.open(p, "//proj/b.txt", "add");
    q = t.pending(host);
    t.open(q, "//proj/sub/c.txt", "add");
  }
  start();
  client_.contents = {{"//proj/a.txt", "a"}, {"//proj/b.txt", "b"}, {"//proj/sub/c.txt", "c"}};
  const auto msgs = client_.submit(request(p, {"//proj/sub/", "//proj/b.txt", "/client/ws/proj/a.txt"}));
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
  // The given change's files first, then the named files, then those below
  // the directory; each once.
  EXPECT_EQ(result.path_list,
            (std::vector<std::string>{"//proj/a.txt -- add", "//proj/b.txt -- add", "//proj/sub/c.txt -- add"}));
  EXPECT_GT(result.change, q);  // two pending changes: a new number
  Tables t(server_.dir());
  EXPECT_FALSE(t.is_pending(p));
  EXPECT_FALSE(t.is_pending(q));
  EXPECT_TRUE(t.submitted(result.change));
}

TEST_F(Submit, NewestChangeWithShelvedFilesChosenByPathTakesAFreshNumber) {
  int64_t p = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    p = t.pending(t.host());
    t.open(p, "//proj/f.txt", "add");
    t.shelve(p, "//proj/shelved.txt");
  }
  start();
  client_.contents = {{"//proj/f.txt", "f"}};
  const auto msgs = client_.submit(request(-1, {"//proj/f.txt"}));
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  const auto result = joxlib::from_json<joxlib::submit::InfoHeader>(msgs.back().detail);
  EXPECT_NE(result.change, p);
  Tables t(server_.dir());
  EXPECT_TRUE(t.submitted(result.change));
  EXPECT_TRUE(t.is_pending(p));  // kept for its shelved file
  EXPECT_TRUE(t.opened(p).empty());
}

// Two submits of the same opened file running side by side: the second to
// commit finds the file no longer opened and records nothing.
TEST_F(Submit, SecondOfTwoConcurrentSubmitsOfOneFileRecordsNothing) {
  int64_t p = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    const int64_t host = t.host();
    t.version("//proj/d.txt", 1, 5, host);
    p = t.pending(host);
    t.open(p, "//proj/d.txt", "delete");
  }
  start();
  joxlib::SubmitHeader h = request(p);
  h.user = kUser;
  h.host = e2e::kTestHost;
  h.uid = client_.uid;
  JoxStreamExt first = server_.send_request(CmdFlags::Submit, joxlib::to_json(h));
  EXPECT_EQ(first.recv_mf().mf, MsgFlags::Info);
  EXPECT_EQ(first.recv_mf().detail, "[]");  // no content to upload; the server now waits for the hashes

  const auto second = client_.submit(request(p));
  ASSERT_EQ(second.back().mf, MsgFlags::Recv) << second.back().detail;

  first.send_mf(MsgFlags::Send, "[]");
  const auto rest = e2e::read_all(first);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().mf, MsgFlags::Error);
  EXPECT_EQ(rest.back().detail, "//proj/d.txt -- no longer opened, submit again");
  Tables t(server_.dir());
  const int64_t f = t.file_id("//proj/d.txt");
  const auto versions = t.repo.file_size->with([&](db::FileSizeDB& fs) { return fs.query_file_items(f, -1, 0, false); });
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_TRUE(t.writing().empty());
}

// Refusals: each leaves the version tables as they were.
TEST_F(Submit, Refusals) {
  int64_t host = 0, stranger = 0, p_shelved = 0, p_ver = 0, p_local = 0, p_lock = 0;
  {
    Tables t(server_.dir());
    t.workspace("-//proj/hidden/\n");
    host = t.host();
    stranger = t.host("ann", "otherbox");
    t.version("//proj/exists.txt", 1, 5, host);
    t.version("//proj/dead.txt", 1, std::nullopt);
    t.version("//proj/stale.txt", 2, 5, std::nullopt);
    t.version("//proj/taken.txt", 1, 5, host);

    p_shelved = t.pending(host);
    t.open(p_shelved, "//proj/s.txt", "add");
    t.shelve(p_shelved, "//proj/s.txt");

    p_ver = t.pending(host);
    t.open(p_ver, "//proj/exists.txt", "add");  // last version is not a delete
    t.open(p_ver, "//proj/dead.txt", "edit");    // last version is a delete

    p_local = t.pending(host);
    t.open(p_local, "//proj/stale.txt", "edit");  // the host holds no version

    p_lock = t.pending(host);
    t.open(p_lock, "//proj/taken.txt", "edit");
    const int64_t theirs = t.pending(stranger);
    const int64_t their_edit = t.open(theirs, "//proj/taken.txt", "edit");
    t.lock(their_edit, "//proj/taken.txt");
    t.open(theirs, "//proj/theirs.txt", "add");

    const int64_t hidden = t.pending(host);
    t.open(hidden, "//proj/hidden/x.txt", "add");
  }
  start();
  struct Case {
    const char* name;
    joxlib::SubmitHeader header;
    std::vector<std::pair<MsgFlags, std::string>> expected;
  };
  auto with_rgx = [](joxlib::SubmitHeader h, const std::string& rgx) {
    h.rgx = rgx;
    return h;
  };
  auto ignoring = [](joxlib::SubmitHeader h) {
    h.ignore_version = true;
    h.rgx = "(";  // tested after the server's refusal
    h.user = "nobody";
    return h;
  };
  const std::string shelved = std::to_string(p_shelved);
  const Case cases[] = {
      {"ignore_version refused first", ignoring(request(p_ver)),
       {{MsgFlags::Error, "ignoring version is not allowed by server."}}},
      {"nothing named", request(-1), {{MsgFlags::Error, "no path to submit"}}},
      {"shelved files", request(p_shelved), {{MsgFlags::Error, shelved + " contains shelved files, you should delete shelved files first"}}},
      {"foreign pending", request(999), {{MsgFlags::Error, "pending 999 doesn't exist"}}},
      {"version status", request(p_ver),
       {{MsgFlags::Error, R"(["//proj/exists.txt -- last version is not deleted","//proj/dead.txt -- last version is deleted"])"},
        {MsgFlags::Error, "version status error"}}},
      {"local status", request(p_local),
       {{MsgFlags::Error, R"(["//proj/stale.txt -- local version is not lastest"])"},
        {MsgFlags::Error, "local status error"}}},
      {"locked by others", request(p_lock),
       {{MsgFlags::Error, R"(["//proj/taken.txt -- locked by others"])"}, {MsgFlags::Error, "lock error"}}},
      {"per-path messages",
       request(-1, {"//proj/nothing.txt", "//proj/theirs.txt", "//elsewhere/x.txt", "//proj/hidden/x.txt"}),
       {{MsgFlags::Error, "//elsewhere/x.txt -- not mapped in current workspace"},
        {MsgFlags::Warning, "//proj/nothing.txt -- not exist, ignore"},
        {MsgFlags::Error, "//proj/theirs.txt -- currently not edited in pending, ignore"},
        {MsgFlags::Error, "no path to submit"}}},
      {"filtered out by rgx", with_rgx(request(p_local), "^nomatch$"), {{MsgFlags::Error, "no path to submit"}}},
      {"unsafe path", request(-1, {"//proj/../etc/passwd"}),
       {{MsgFlags::Warning, "//proj/../etc/passwd -- invalid path, ignore"}, {MsgFlags::Error, "no path to submit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msgs = client_.submit(c.header);
    ASSERT_EQ(msgs.size(), c.expected.size()) << flags_of(msgs) << (msgs.empty() ? "" : msgs.back().detail);
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].mf, c.expected[i].first) << msgs[i].detail;
      EXPECT_EQ(msgs[i].detail, c.expected[i].second);
    }
  }
  Tables t(server_.dir());
  EXPECT_EQ(t.last("//proj/exists.txt")->v, 1);
  EXPECT_EQ(t.last("//proj/stale.txt")->v, 2);
  EXPECT_EQ(t.last("//proj/taken.txt")->v, 1);
  EXPECT_FALSE(t.last("//proj/s.txt").has_value());
  EXPECT_EQ(t.opened(p_lock).size(), 1u);
  // The refused submit wrote no lock of its own.
  EXPECT_NE(t.locked_by("//proj/taken.txt"), t.opened(p_lock).front());
}

// A user who may submit somewhere but not write the files named.
TEST_F(Submit, PermissionErrorComesBeforeTheOtherRejections) {
  int64_t p = 0;
  {
    joxlib::db::GroupDB groups((server_.dir() / "group.db").string());
    joxlib::db::GroupItem group;
    group.name = "partial";
    group.user = "admin";
    group.host = "test";
    groups.add_item(group);
    joxlib::db::PrivilegeDB grants((server_.dir() / "privilege.db").string());
    for (const auto& [path, level] : {std::pair{"//other/", joxlib::PrivilegeLevel::Write},
                                      std::pair{"//proj/", joxlib::PrivilegeLevel::Read}}) {
      joxlib::PrivilegeItem grant;
      grant.group_name = "partial";
      grant.permission = level;
      grant.path = path;
      grant.user = "admin";
      grant.host = "test";
      grants.add_item(grant);
    }
    e2e::add_account(server_.dir(), "carl", std::to_string(groups.get_id_by_name("partial")));
    Tables t(server_.dir());
    t.workspace();
    const int64_t host = t.host("carl");
    t.version("//proj/v.txt", 1, 5, host);
    p = t.pending(host);
    t.open(p, "//proj/w.txt", "edit");   // no version at all: left out, logged
    t.open(p, "//proj/v.txt", "add");    // no permission (and a version error)
  }
  server_.start();
  Client carl{server_, e2e::open_session(server_.dir(), "carl")};
  joxlib::SubmitHeader h = request(p);
  h.user = "carl";
  const auto msgs = carl.submit(h);
  ASSERT_EQ(msgs.size(), 2u) << flags_of(msgs);
  EXPECT_EQ(msgs[0].detail, R"(["//proj/v.txt -- no add permission"])");
  EXPECT_EQ(msgs[1].detail, "permission error");
  EXPECT_NE(server_.log_text().find("db accord error -- edit_id file count not in accordance"), std::string::npos);
}

class SubmitIgnoringVersions : public Submit {
 protected:
  SubmitIgnoringVersions() : Submit("allow_ignore_version = true\n") {}
};

TEST_F(SubmitIgnoringVersions, LocalVersionWaivedButNotTheVersionStatus) {
  int64_t p = 0, q = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    const int64_t host = t.host();
    t.version("//proj/stale.txt", 2, 5);
    t.version("//proj/live.txt", 1, 5);
    p = t.pending(host);
    t.open(p, "//proj/stale.txt", "edit");
    q = t.pending(host);
    t.open(q, "//proj/live.txt", "add");
  }
  start();
  client_.contents = {{"//proj/stale.txt", "newer"}};
  joxlib::SubmitHeader h = request(p);
  h.ignore_version = true;
  auto msgs = client_.submit(h);
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  EXPECT_EQ(Tables(server_.dir()).last("//proj/stale.txt")->v, 3);

  h = request(q);
  h.ignore_version = true;
  msgs = client_.submit(h);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].detail, "version status error");
}

TEST_F(Submit, TwoFilesOfOneContentAndAContentAlreadyStored) {
  int64_t p = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    p = t.pending(t.host());
    t.open(p, "//proj/x1", "add");
    t.open(p, "//proj/x2", "add");
    t.open(p, "//proj/y", "add");
  }
  // "y" is in the store already.
  const fs::path y = stored(hash_of("why"));
  fs::create_directories(y.parent_path());
  std::ofstream(y, std::ios::binary) << "why";
  start();
  client_.contents = {{"//proj/x1", "same"}, {"//proj/x2", "same"}, {"//proj/y", "why"}};
  const auto msgs = client_.submit(request(p));
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  EXPECT_EQ(msgs[3].detail, "[false,true,true]");
  Tables t(server_.dir());
  EXPECT_EQ(t.hash("//proj/x1", 1), hash_of("same"));
  EXPECT_EQ(t.hash("//proj/x2", 1), hash_of("same"));
  EXPECT_EQ(read_file(stored(hash_of("same"))), "same");
}

TEST_F(Submit, ContentChangedWhileSentFailsTheCommandBeforeTheCommit) {
  int64_t p = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    p = t.pending(t.host());
    t.open(p, "//proj/f", "add");
  }
  start();
  client_.contents = {{"//proj/f", "moving"}};
  client_.closing = std::string(1, '\1');
  const auto msgs = client_.submit(request(p));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().mf, MsgFlags::Error);
  EXPECT_EQ(msgs.back().detail, "file is changing during submit.");
  Tables t(server_.dir());
  EXPECT_FALSE(t.last("//proj/f").has_value());
  EXPECT_TRUE(t.is_pending(p));
  EXPECT_FALSE(fs::exists(stored(hash_of("moving"))));
  // Its lock stays with its opened file; the upload's registration is gone,
  // so a second try goes through.
  client_.closing = std::string(1, '\0');
  const auto again = client_.submit(request(p));
  ASSERT_EQ(again.back().mf, MsgFlags::Recv) << again.back().detail;
  EXPECT_EQ(read_file(stored(hash_of("moving"))), "moving");
}

TEST_F(Submit, LargeContentIsStoredByteForByte) {
  int64_t p = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    p = t.pending(t.host());
    t.open(p, "//proj/big.bin", "add");
  }
  start();
  const fs::path source = server_.dir() / "client-big.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int m = 0; m < 64; ++m) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + static_cast<size_t>(m) * 7) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  client_.files = {{"//proj/big.bin", source}};
  const auto msgs = client_.submit(request(p));
  ASSERT_EQ(msgs.back().mf, MsgFlags::Recv) << msgs.back().detail;
  const std::string hash = client_.hash_for("//proj/big.bin");
  const fs::path target = stored(hash);
  ASSERT_EQ(fs::file_size(target), 64u << 20);
  std::ifstream a(source, std::ios::binary), b(target, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  bool same = true;
  while (a && b && same) {
    a.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    b.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    same = a.gcount() == b.gcount() && std::equal(ba.begin(), ba.begin() + a.gcount(), bb.begin());
  }
  EXPECT_TRUE(same);
  Tables t(server_.dir());
  EXPECT_EQ(t.last("//proj/big.bin")->size, int64_t{64} << 20);
}

}  // namespace

// --- all or nothing through crashes and failures ----------------------------------

// Starts the server with one fault point armed (see joxlib/fault.hpp); the
// fault's own line lands in "fault.fired" beside it.
void start_with_fault(e2e::ServerDir& server, const std::string& fault) {
  server.start(-1, {{"JOXS_FAULT", fault}, {"JOXS_FAULT_FIRED", (server.dir() / "fault.fired").string()}});
}

// Waits (a few seconds at most) for the server to end by its own fault.
bool ended(e2e::ServerDir& server) {
  for (int i = 0; i < 250 && server.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !server.running();
}

// Opens the change the commit tests submit, on top of "e.txt" and "d.txt"
// at version 1: "e.txt" edited, "d.txt" deleted and "n.txt" added, in a
// pending change of `host` described "the change". Gives its number.
int64_t open_the_change(Tables& t, int64_t host) {
  const int64_t p = t.pending(host, "the change");
  t.open(p, "//proj/e.txt", "edit");
  t.open(p, "//proj/d.txt", "delete");
  t.open(p, "//proj/n.txt", "add");
  return p;
}

TEST_F(Submit, EveryStepOfTheCommitEndsWholeOrAbsent) {
#ifndef JOXS_FAULT_POINTS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#else
  enum Reply { Ended, Refused, Done };  // the process ended, the client was told Error, or Ok
  struct Case {
    const char* fault;
    bool submitted;  // the change ends submitted (else: still pending, as it was)
    Reply reply;
  };
  // The submit writes one record over twelve table files: a kill or a
  // failure before its COMMIT leaves nothing, after it the change is
  // finished. An apply that fails after the commit point is run again and
  // the client told the change is done; when it fails again the process
  // ends, and the next start finishes the change.
  const Case cases[] = {
      {"submit-received:1:kill", false, Ended},   {"apply-file:1:kill", false, Ended},
      {"apply-file:7:kill", false, Ended},        {"record-commit:1:kill", false, Ended},
      {"after-commit-point:1:kill", true, Ended}, {"apply-commit:1:kill", true, Ended},
      {"apply-commit:6:kill", true, Ended},       {"apply-commit:12:kill", true, Ended},
      {"submit-markers-made:1:kill", true, Ended}, {"apply-file:4:fail", false, Refused},
      {"record-commit:1:fail", false, Refused},   {"apply-commit:3:fail", true, Done},
      {"apply-commit:3+:fail", true, Ended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    e2e::ServerDir server;
    server.create_admin(kUser, "secret1");
    Client client(server, "");
    client.contents = {{"//proj/e.txt", "first\n"}, {"//proj/d.txt", "doomed\n"}, {"//proj/n.txt", "new one\n"}};
    int64_t host = 0, p = 0;
    {
      Tables t(server.dir());
      t.workspace();
      host = t.host();
      const int64_t first = t.pending(host);
      t.open(first, "//proj/e.txt", "add");
      t.open(first, "//proj/d.txt", "add");
    }
    server.start();
    client.uid = server.login(kUser, "secret1");
    ASSERT_EQ(client.submit(request(1)).back().mf, MsgFlags::Recv);
    server.stop();
    {
      Tables t(server.dir());
      p = open_the_change(t, host);
    }
    client.contents["//proj/e.txt"] = "second\n";

    ASSERT_NO_THROW(start_with_fault(server, c.fault)) << read_file(server.dir() / "fault.fired");
    const bool kill = std::string(c.fault).ends_with(":kill");
    std::vector<joxlib::JoxMsg> msgs;
    try {
      msgs = client.submit(request(p));
    } catch (const joxlib::JoxError&) {
      // The connection ended without a reply.
    }
    if (c.reply == Ended) {
      EXPECT_TRUE(ended(server));
    } else {
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs.back().mf, c.reply == Done ? MsgFlags::Recv : MsgFlags::Error) << msgs.back().detail;
      if (c.reply == Done) {
        // Done at once, before any restart.
        Tables now(server.dir());
        EXPECT_TRUE(now.submitted(p));
      }
    }
    // "<n>+" fires at every later pass too.
    ASSERT_TRUE(read_file(server.dir() / "fault.fired")
                    .starts_with("fault point " + std::string(c.fault, std::string(c.fault).find(':')) + " fired\n"));
    server.stop();
    ASSERT_NO_THROW(server.start()) << "the repair";  // the start-up repair runs here
    EXPECT_TRUE(e2e::await_unfinished_contents_gone(server.dir()));
    server.stop();

    Tables t(server.dir());
    EXPECT_EQ(e2e::broken_invariants(server.dir()), std::vector<std::string>{});
    if (c.submitted) {
      EXPECT_TRUE(t.submitted(p) && !t.is_pending(p));
      EXPECT_EQ(t.last("//proj/e.txt")->v, 2);
      EXPECT_EQ(t.hash("//proj/e.txt", 2), hash_of("second\n"));
      EXPECT_EQ(t.last("//proj/d.txt")->size, std::nullopt);
      EXPECT_EQ(t.last("//proj/n.txt")->v, 1);
      EXPECT_TRUE(t.opened(p).empty());
      EXPECT_EQ(t.have("//proj/e.txt", host), 2);
      EXPECT_EQ(t.have("//proj/d.txt", host), std::nullopt);
      EXPECT_TRUE(fs::exists(marker("//proj/n.txt", server)));
    } else {
      EXPECT_TRUE(t.is_pending(p));
      EXPECT_EQ(t.opened(p).size(), 3u);
      EXPECT_EQ(t.last("//proj/e.txt")->v, 1);
      EXPECT_EQ(t.last("//proj/d.txt")->v, 1);
      EXPECT_FALSE(t.last("//proj/n.txt"));
      EXPECT_EQ(t.have("//proj/e.txt", host), 1);
      EXPECT_EQ(t.desc(p), "the change");
      // A reported failure takes its locks away; a crash may leave them
      // with the files still opened.
      if (!kill) {
        EXPECT_EQ(t.locked_by("//proj/e.txt"), std::nullopt);
      }
    }
    EXPECT_TRUE(t.writing().empty());
  }
#endif
}

// --- a commit log that fails under the write --------------------------------------

// A submit whose commit record meets a failure the spy injects into the
// commit log's WAL: "e.txt" and "d.txt" are submitted at version 1, and the
// pending change `p_` edits the one, deletes the other and adds "n.txt".
class CommitLogFault : public Submit {
 protected:
  // Seeds and submits the first change, then starts the server again with
  // the spy set to fail `fault` ("<kind> <suffix> <errno>") once armed.
  void prepare(const std::string& fault) {
    int64_t first = 0;
    {
      Tables t(server_.dir());
      t.workspace();
      host_ = t.host();
      first = t.pending(host_);
      t.open(first, "//proj/e.txt", "add");
      t.open(first, "//proj/d.txt", "add");
    }
    start();
    client_.contents = {{"//proj/e.txt", "first\n"}, {"//proj/d.txt", "doomed\n"}};
    ASSERT_EQ(client_.submit(request(first)).back().mf, MsgFlags::Recv);
    server_.stop();
    {
      Tables t(server_.dir());
      p_ = open_the_change(t, host_);
    }
    server_.start_preloaded(JOXS_SYNC_SPY, {{"JOXS_SPY_FAIL", fault}, {"JOXS_SPY_ARM", arm_.string()}});
    client_.uid = server_.login(kUser, "secret1");
    client_.contents = {{"//proj/e.txt", "second\n"}, {"//proj/n.txt", "new one\n"}};
  }

  // From here on the next matching call fails.
  void arm() { std::ofstream(arm_) << "armed\n"; }

  // The spy's account of the call it failed ("<thread> <call> <path>"), or
  // empty when it never fired.
  std::string fired() { return read_file(fs::path(arm_.string() + ".fired")); }

  // The change is submitted holding exactly its three files, and nothing
  // else changed.
  void expect_submitted() {
    Tables t(server_.dir());
    EXPECT_TRUE(t.submitted(p_));
    EXPECT_FALSE(t.is_pending(p_));
    EXPECT_TRUE(t.opened(p_).empty());
    EXPECT_EQ(t.desc(p_), "the change");
    struct Expect {
      const char* path;
      int64_t v;
      std::optional<std::string> content;  // none for a delete
    } expects[] = {{"//proj/e.txt", 2, "second\n"}, {"//proj/d.txt", 2, std::nullopt}, {"//proj/n.txt", 1, "new one\n"}};
    for (const Expect& x : expects) {
      SCOPED_TRACE(x.path);
      const auto last = t.last(x.path);
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->v, x.v);
      EXPECT_EQ(last->size, x.content ? std::optional<int64_t>(x.content->size()) : std::nullopt);
      EXPECT_EQ(t.hash(x.path, x.v), x.content ? std::optional<std::string>(hash_of(*x.content)) : std::nullopt);
      if (x.content) {
        EXPECT_EQ(read_file(stored(hash_of(*x.content))), *x.content);
      }
      EXPECT_EQ(t.have(x.path, host_), x.content ? std::optional<int64_t>(x.v) : std::nullopt);
      EXPECT_TRUE(fs::is_regular_file(marker(x.path)));
      EXPECT_FALSE(t.locked_by(x.path).has_value());
    }
    EXPECT_TRUE(t.writing().empty());
  }

  const fs::path arm_ = server_.dir() / "spy.arm";
  int64_t host_ = 0;
  int64_t p_ = 0;
};

// The commit record's frames are in the WAL when their sync fails: whether
// the record committed is not known, and a crash with the page cache kept
// recovers it. The client is told nothing, the process ends saying why, and
// the next start completes the change.
TEST_F(CommitLogFault, AFailedSyncOfTheCommitPointEndsTheServerAndTheNextStartCompletesTheChange) {
  ASSERT_NO_FATAL_FAILURE(prepare("sync commit_log.db-wal EIO"));
  arm();
  std::vector<JoxMsg> msgs;
  bool cut = false;
  try {
    msgs = client_.submit(request(p_, {}, "the change"));
  } catch (const joxlib::JoxError&) {
    cut = true;  // the connection ended without a reply
  }
  const std::string spied = fired();
  EXPECT_NE(spied.find("sync " + (server_.dir() / "commit_log.db-wal").string() + "\n"), std::string::npos) << spied;
  // No answer after the upload: the contents' flags are the last message.
  if (!cut) {
    EXPECT_EQ(flags_of(msgs), "Info Recv Ok Recv ") << (msgs.empty() ? "" : msgs.back().detail);
  }

  const std::optional<int> code = server_.wait_exit(15);
  ASSERT_EQ(code, std::optional<int>(70)) << (code ? "" : "still serving; ") << server_.err_text();
  // Why, on standard error and in the log alike.
  const std::string err = server_.err_text();
  const size_t at = err.find("Error: ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string why = err.substr(at + 7, err.find('\n', at) - at - 7);
  EXPECT_NE(why.find("disk I/O error"), std::string::npos) << why;
  EXPECT_NE(server_.log_text().find(why), std::string::npos) << why;

  // Started again without the spy: the start-up repair completes the record.
  ASSERT_NO_THROW(server_.start());
  server_.stop();
  EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
  expect_submitted();
}

// A full disk under the commit record fails the write before its commit
// point: the client is told, and the server serves on -- a full disk never
// turns into a restart loop.
TEST_F(CommitLogFault, AFullDiskUnderTheCommitRecordIsAnsweredAndTheServerServesOn) {
  ASSERT_NO_FATAL_FAILURE(prepare("write commit_log.db-wal ENOSPC"));
  arm();
  const std::vector<JoxMsg> refused = client_.submit(request(p_, {}, "the change"));
  const std::string spied = fired();
  EXPECT_NE(spied.find("write64 " + (server_.dir() / "commit_log.db-wal").string() + "\n"), std::string::npos)
      << spied;
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().mf, MsgFlags::Error) << flags_of(refused);
  EXPECT_NE(refused.back().detail.find("database or disk is full"), std::string::npos) << refused.back().detail;

  // Still serving, the change still pending with its files opened, and the
  // tables whole.
  EXPECT_EQ(server_.wait_exit(1), std::nullopt) << server_.err_text();
  EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
  {
    Tables t(server_.dir());
    EXPECT_TRUE(t.is_pending(p_));
    EXPECT_EQ(t.opened(p_).size(), 3u);
    EXPECT_EQ(t.last("//proj/e.txt")->v, 1);
    EXPECT_EQ(t.last("//proj/d.txt")->v, 1);
    EXPECT_FALSE(t.last("//proj/n.txt").has_value());
  }

  // The next request, the same submit again, succeeds.
  const std::vector<JoxMsg> again = client_.submit(request(p_, {}, "the change"));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().mf, MsgFlags::Recv) << again.back().detail;
  EXPECT_TRUE(server_.running());
  server_.stop();
  EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
  expect_submitted();
}

// Many hosts that hold the same version submit edits of one file at once:
// one wins, the others are stale, and no version is recorded twice.
TEST_F(Submit, RacingEditsOfOneFileRecordOneVersionEach) {
  constexpr int kHosts = 6;
  constexpr int kRounds = 3;
  std::vector<int64_t> hosts;
  {
    Tables t(server_.dir());
    // One client machine, one workspace per racer: each its own host record.
    for (int h = 0; h < kHosts; ++h) {
      const std::string name = "ws" + std::to_string(h);
      db::WorkspaceDB table((server_.dir() / "workspace.db").string());
      joxlib::WorkspaceItem item;
      item.name = name;
      item.root = "/client/" + name + "/";
      item.mapping = "//proj/ --> proj/\n";
      item.user = kUser;
      item.host = e2e::kTestHost;
      item.time = joxlib::get_utc_time();
      table.add_item(item);
      hosts.push_back(t.repo.host->with([&](db::HostDB& h) { return h.add_if_not_exist(kUser, e2e::kTestHost, name); }));
    }
    // The first version's content is its own path, as hash_of makes it.
    t.version("//proj/hot.txt", 1, static_cast<int64_t>(std::string("//proj/hot.txt").size()));
    t.repo.file_op->lock()->conn().exec("update file_op set op='add'");  // a file starts with an add
  }
  fs::create_directories(marker("//proj/hot.txt").parent_path());
  std::ofstream(marker("//proj/hot.txt")).flush();
  fs::create_directories(stored(hash_of("//proj/hot.txt")).parent_path());
  std::ofstream(stored(hash_of("//proj/hot.txt")), std::ios::binary) << "//proj/hot.txt";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int64_t> pendings;
    {
      Tables t(server_.dir());
      const int64_t f = t.file_id("//proj/hot.txt");
      const int64_t v = t.last("//proj/hot.txt")->v;
      for (const int64_t h : hosts) {
        const int64_t p = t.pending(h);
        t.open(p, "//proj/hot.txt", "edit");
        db::Statement have(t.repo.local->lock()->conn(), "insert or replace into local values (?1, ?2, ?3, 5)");
        have.bind_all(f, v, h);
        have.exec();
        pendings.push_back(p);
      }
    }
    start();
    std::vector<std::vector<JoxMsg>> results(kHosts);
    std::vector<std::string> contents(kHosts);
    {
      std::vector<std::thread> clients;
      for (int h = 0; h < kHosts; ++h) {
        contents[h] = "round " + std::to_string(round) + " from ws" + std::to_string(h) + "\n";
        clients.emplace_back([&, h] {
          Client c(server_, client_.uid);
          c.contents = {{"//proj/hot.txt", contents[h]}};
          // Each client speaks for its own workspace.
          joxlib::SubmitHeader req = request(pendings[h]);
          req.user = kUser;
          req.host = e2e::kTestHost;
          req.workspace = "ws" + std::to_string(h);
          req.uid = client_.uid;
          JoxStreamExt conn = server_.send_request(CmdFlags::Submit, joxlib::to_json(req));
          std::vector<JoxMsg> seen;
          try {
            for (;;) {
              seen.push_back(conn.recv_mf());
              if (seen.back().mf == MsgFlags::Recv && seen.size() >= 2 && seen[seen.size() - 2].mf == MsgFlags::Info) {
                c.upload(conn, joxlib::from_json<std::vector<joxlib::IdPath>>(seen.back().detail), seen);
              }
            }
          } catch (const joxlib::JoxError&) {
            // The server has closed the connection after its last message.
          }
          results[h] = seen;
        });
      }
      for (auto& c : clients) c.join();
    }
    server_.stop();

    int winners = 0;
    int winner = -1;
    for (int h = 0; h < kHosts; ++h) {
      if (!results[h].empty() && results[h].back().mf == MsgFlags::Recv) {
        ++winners;
        winner = h;
      }
    }
    ASSERT_EQ(winners, 1) << [&] {
      std::string all;
      for (const auto& r : results) all += (r.empty() ? std::string("(nothing)") : r.back().detail) + "\n";
      return all;
    }();
    Tables t(server_.dir());
    const int64_t v = t.last("//proj/hot.txt")->v;
    EXPECT_EQ(v, round + 2);
    EXPECT_EQ(t.hash("//proj/hot.txt", v), hash_of(contents[winner]));
    EXPECT_EQ(read_file(stored(hash_of(contents[winner]))), contents[winner]);
    EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
    // The losers' files stay opened; revert them for the next round.
    for (int h = 0; h < kHosts; ++h) {
      if (h == winner) continue;
      EXPECT_EQ(t.opened(pendings[h]).size(), 1u);
      for (const int64_t id : t.opened(pendings[h])) {
        db::Statement edit(t.repo.edit->lock()->conn(), "delete from edit where id=(?1)");
        edit.bind(1, id);
        edit.exec();
        db::Statement op(t.repo.edit_op->lock()->conn(), "delete from edit_op where e_id=(?1)");
        op.bind(1, id);
        op.exec();
      }
      // A stale loser's locks went with its failure.
      EXPECT_EQ(t.locked_by("//proj/hot.txt"), std::nullopt);
    }
  }
}

// --- writes into a pending change racing its deletion ------------------------------

// Runs the bodies on threads started together and waits for all of them.
void at_once(const std::vector<std::function<void()>>& bodies) {
  std::latch start(static_cast<std::ptrdiff_t>(bodies.size()));
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&start, &body] {
      start.arrive_and_wait();
      body();
    });
  }
  for (auto& t : threads) t.join();
}

// One request of kUser in the workspace `ws`, answered whole; a server that
// stops answering fails the request after a bounded wait.
template <class Header>
std::vector<JoxMsg> ask(e2e::ServerDir& server, const std::string& uid, const std::string& ws, CmdFlags cmd,
                        Header h) {
  h.user = kUser;
  h.host = e2e::kTestHost;
  h.uid = uid;
  h.workspace = ws;
  JoxStreamExt conn = server.send_request(cmd, joxlib::to_json(h));
  timeval limit{60, 0};
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return e2e::read_all(conn);
}

joxlib::AddHeader add_into(int64_t pending, const std::string& path) {
  joxlib::AddHeader h;
  h.pending = pending;
  h.arc_file_list = {path};
  return h;
}

joxlib::ChangeHeader change_list(std::vector<int64_t> changes = {}) {
  joxlib::ChangeHeader h;
  h.change_list = std::move(changes);
  h.max_number = -1;
  return h;
}

// A new pending change of the workspace's host record.
int64_t new_change(e2e::ServerDir& server, const std::string& uid, const std::string& ws) {
  const auto msgs = ask(server, uid, ws, CmdFlags::ChangeNew, change_list());
  if (msgs.size() != 1 || msgs[0].mf != MsgFlags::Ok) throw std::runtime_error("change new failed");
  return std::stoll(msgs[0].detail);
}

bool ends_ok(const std::vector<JoxMsg>& msgs) { return !msgs.empty() && msgs.back().mf == MsgFlags::Ok; }

std::string last_text(const std::vector<JoxMsg>& msgs) { return msgs.empty() ? "(nothing)" : msgs.back().detail; }

// An Add of a new path into a pending change at the same moment as the
// change's deletion: exactly one of them succeeds, as when they are served
// one after the other, and no opened file is left without its change.
TEST_F(Submit, AnAddIntoAPendingChangeAndItsDeletionNeverBothSucceed) {
  { Tables(server_.dir()).workspace(); }
  start();
  constexpr int kTrials = 60;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const int64_t p = new_change(server_, client_.uid, kWs);
    std::vector<JoxMsg> added, deleted;
    at_once({
        [&] { added = ask(server_, client_.uid, kWs, CmdFlags::Add, add_into(p, fmt_path("//proj/race", trial))); },
        [&] { deleted = ask(server_, client_.uid, kWs, CmdFlags::ChangeDelete, change_list({p})); },
    });
    ASSERT_NE(ends_ok(added), ends_ok(deleted)) << "add: " << last_text(added) << ", delete: " << last_text(deleted);
    if (ends_ok(added)) {
      EXPECT_EQ(last_text(deleted), "pending [" + std::to_string(p) + "] contain files, can not be deleted");
    } else {
      EXPECT_EQ(last_text(added), "pending " + std::to_string(p) + " doesn't exist");
    }
  }
  server_.stop();
  EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
}

// Several clients, each in its own workspace, open files into pending
// changes while the changes are deleted and submitted: afterwards every
// opened file belongs to a pending change and the tables keep their rules.
TEST_F(Submit, OpensDeletesAndSubmitsAtOnceLeaveEveryOpenedFileInAPendingChange) {
  constexpr int kClients = 4;
  constexpr int kRounds = 6;
  {
    db::WorkspaceDB table((server_.dir() / "workspace.db").string());
    for (int h = 0; h < kClients; ++h) {
      joxlib::WorkspaceItem item;
      item.name = "ws" + std::to_string(h);
      item.root = "/client/" + item.name + "/";
      item.mapping = "//proj/ --> proj/\n";
      item.user = kUser;
      item.host = e2e::kTestHost;
      item.time = joxlib::get_utc_time();
      table.add_item(item);
    }
  }
  start();
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int h = 0; h < kClients; ++h) {
    clients.emplace_back([&, h] {
      const std::string ws = "ws" + std::to_string(h);
      try {
        for (int r = 0; r < kRounds; ++r) {
          const std::string a = fmt_path("//proj/" + ws + "/a", r);
          const std::string b = fmt_path("//proj/" + ws + "/b", r);
          const int64_t p = new_change(server_, client_.uid, ws);
          std::vector<JoxMsg> added, deleted, submitted, late;
          at_once({
              [&] { added = ask(server_, client_.uid, ws, CmdFlags::Add, add_into(p, a)); },
              [&] { deleted = ask(server_, client_.uid, ws, CmdFlags::ChangeDelete, change_list({p})); },
          });
          if (ends_ok(added) == ends_ok(deleted)) faults[h] += "add and delete of " + std::to_string(p) + "; ";
          if (!ends_ok(added)) continue;
          Client c(server_, client_.uid);
          c.contents = {{a, "content of " + a}, {b, "content of " + b}};
          joxlib::SubmitHeader req = request(p);
          req.workspace = ws;
          at_once({
              [&] { submitted = c.submit(req); },
              [&] { late = ask(server_, client_.uid, ws, CmdFlags::Add, add_into(p, b)); },
          });
          if (submitted.empty() || late.empty()) faults[h] += "no reply in round " + std::to_string(r) + "; ";
        }
      } catch (const std::exception& e) {
        faults[h] += e.what();
      }
    });
  }
  for (auto& c : clients) c.join();
  server_.stop();
  EXPECT_EQ(faults, std::vector<std::string>(kClients));
  EXPECT_EQ(e2e::broken_invariants(server_.dir()), std::vector<std::string>{});
}

// --- what reaches the disk, and when ------------------------------------------------

// The syncs the server made, as the preloaded spy saw them, but for those of
// the background checkpoint.
std::vector<std::string> request_syncs(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("checkpoint ")) out.push_back(line);
  }
  return out;
}

TEST_F(Submit, AnEditAndItsSubmitSyncTheContentAndTheirRecordsBeforeReplying) {
  const fs::path syncs = server_.dir() / "syncs";
  int64_t host = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    host = t.host();
    t.open(t.pending(host), "//proj/e.txt", "add");
  }
  server_.start_preloaded(JOXS_SYNC_SPY, {{"JOXS_SYNC_LOG", syncs.string()}});
  client_.uid = server_.login(kUser, "secret1");

  client_.contents = {{"//proj/e.txt", "one\n"}};
  ASSERT_EQ(client_.submit(request(-1, {"//proj/e.txt"})).back().mf, MsgFlags::Recv);
  fs::remove(syncs);

  // An edit of the stored file and its submit, as a user makes them.
  joxlib::EditHeader edit;
  edit.user = kUser;
  edit.host = e2e::kTestHost;
  edit.uid = client_.uid;
  edit.workspace = kWs;
  edit.pending = -1;
  edit.path_list = {"//proj/e.txt"};
  const auto opened = server_.request(CmdFlags::Edit, joxlib::to_json(edit));
  ASSERT_EQ(opened.back().mf, MsgFlags::Recv) << opened.back().detail;
  const std::vector<std::string> edit_syncs = request_syncs(syncs);
  client_.contents = {{"//proj/e.txt", "two\n"}};
  const auto submitted = client_.submit(request(-1, {"//proj/e.txt"}));
  ASSERT_EQ(submitted.back().mf, MsgFlags::Recv) << submitted.back().detail;
  // Read at once: whatever the server synced before its reply is listed.
  const std::vector<std::string> all = request_syncs(syncs);

  // The edit's record reached the disk, once; its tables did not, but for
  // what SQLite syncs when a table's WAL starts over (its new header) or is
  // created (the directory entry).
  const auto is_record = [](const std::string& s) { return s.ends_with("/commit_log.db-wal"); };
  EXPECT_EQ(std::count_if(edit_syncs.begin(), edit_syncs.end(), is_record), 1) << joxlib::to_debug(edit_syncs);
  for (const std::string& s : edit_syncs) {
    EXPECT_TRUE(s.ends_with(".db-wal") || s.ends_with(" " + server_.dir().string())) << s;
  }
  // The content's data, then (after its rename) its directory entries, then
  // the submit's record; eight at most for the whole change (fresh content
  // directories need their parents synced, a WAL that starts over its header).
  const std::vector<std::string> submit(all.begin() + static_cast<long>(edit_syncs.size()), all.end());
  const fs::path content = stored(hash_of("two\n"));
  const auto at = [&](const std::function<bool(const std::string&)>& is) {
    return std::find_if(submit.begin(), submit.end(), is) - submit.begin();
  };
  const auto content_sync = at([&](const std::string& s) { return s.ends_with(" " + content.string() + ".saving"); });
  const auto dir_sync = at([&](const std::string& s) { return s.ends_with(" " + content.parent_path().string()); });
  const auto record_sync = at([&](const std::string& s) { return s.ends_with("/commit_log.db-wal"); });
  ASSERT_LT(content_sync, static_cast<long>(submit.size())) << joxlib::to_debug(all);
  ASSERT_LT(dir_sync, static_cast<long>(submit.size())) << joxlib::to_debug(all);
  ASSERT_LT(record_sync, static_cast<long>(submit.size())) << joxlib::to_debug(all);
  EXPECT_LT(content_sync, dir_sync);
  EXPECT_LT(dir_sync, record_sync);
  EXPECT_LE(all.size(), 8u) << joxlib::to_debug(all);
  Tables t(server_.dir());
  EXPECT_EQ(t.have("//proj/e.txt", host), 2);
}

// Damage that older builds could leave -- a version recorded twice, a
// submitted change without versions -- is logged at start-up, and the server
// serves anyway; so it does after a marker that cannot be made.
TEST_F(Submit, DamageOfOlderBuildsIsLoggedAndTolerated) {
  int64_t f = 0, empty = 0;
  {
    Tables t(server_.dir());
    t.workspace();
    f = t.version("//proj/twice.txt", 1, 5);
    db::Statement again(t.repo.file_change->lock()->conn(), "insert into change select * from change");
    again.exec();
    empty = t.pending(t.host());
    db::Statement submitted(t.repo.change_status->lock()->conn(), "update cs set status=1 where change=(?1)");
    submitted.bind(1, empty);
    submitted.exec();
    // A change still being written whose marker cannot be made: a file
    // stands where its directory must go.
    const int64_t blocked = t.version("//proj/blocked.txt", 1, 5);
    db::Statement change(t.repo.file_change->lock()->conn(), "select change from change where f_id=(?1)");
    change.bind(1, blocked);
    db::first_row(change);
    db::Statement writing(t.repo.pending_writing->lock()->conn(), "insert into pending_writing values (?1)");
    writing.bind(1, db::col_i64(change, 0));
    writing.exec();
  }
  fs::create_directories(server_.dir() / "root" / "proj");
  std::ofstream(server_.dir() / "root" / "proj" / "blocked.txt").flush();
  start();
  EXPECT_TRUE(server_.log_has("older damage -- file " + std::to_string(f) + " version 1 recorded 2 times"));
  EXPECT_TRUE(server_.log_has("older damage -- change " + std::to_string(empty) + " submitted without versions"));
  EXPECT_TRUE(server_.log_has("failed to create version marker of //proj/blocked.txt"));
  EXPECT_EQ(client_.submit(request(-1, {"//proj/none.txt"})).back().detail, "no path to submit");
  server_.stop();
  EXPECT_TRUE(Tables(server_.dir()).writing().empty());
}

// Opening files in a new pending change is one write too: a kill at any of
// its steps leaves the change and both openings, or none of them.
TEST_F(Submit, OpeningFilesInANewPendingChangeEndsWholeOrAbsent) {
#ifndef JOXS_FAULT_POINTS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#else
  struct Case {
    const char* fault;
    bool opened;
  };
  const Case cases[] = {
      {"apply-file:2:kill", false},  {"record-commit:1:kill", false}, {"after-commit-point:1:kill", true},
      {"apply-commit:1:kill", true}, {"apply-commit:6:kill", true},   {"record-commit:1:fail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    e2e::ServerDir server;
    server.create_admin(kUser, "secret1");
    {
      Tables t(server.dir());
      t.workspace();
      t.host();
    }
    ASSERT_NO_THROW(start_with_fault(server, c.fault));
    joxlib::AddHeader add;
    add.user = kUser;
    add.host = e2e::kTestHost;
    add.uid = server.login(kUser, "secret1");
    add.workspace = kWs;
    add.pending = -1;
    add.arc_file_list = {"//proj/a.txt", "//proj/b.txt"};
    (void)server.request(CmdFlags::Add, joxlib::to_json(add));
    ASSERT_EQ(read_file(server.dir() / "fault.fired"),
              "fault point " + std::string(c.fault, std::string(c.fault).find(':')) + " fired\n");
    server.stop();
    ASSERT_NO_THROW(server.start()) << "the repair";
    server.stop();

    Tables t(server.dir());
    EXPECT_EQ(e2e::broken_invariants(server.dir()), std::vector<std::string>{});
    const auto pendings = t.repo.change_status->with([](db::ChangeStatusDB& cs) { return cs.get_pendinglist(); });
    if (c.opened) {
      ASSERT_EQ(pendings.size(), 1u);
      EXPECT_EQ(t.opened(pendings[0]).size(), 2u);
    } else {
      EXPECT_TRUE(pendings.empty());
    }
  }
#endif
}
