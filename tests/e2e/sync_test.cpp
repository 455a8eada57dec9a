// The sync command end to end: submitted versions, a workspace and opened
// files are written straight into a server directory before it starts; the
// test then syncs over TCP acting as the client (decodes the plan, answers
// which files it takes, receives the contents, acknowledges each written
// file) and checks the contents and the host's have-list.
#include "joxlib/header/sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/local.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/header/sync_plan.hpp"
#include "joxlib/path.hpp"

namespace fs = std::filesystem;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::SyncFile;

namespace {

// The file hash the tests give a content: 128 digest digits made from the
// text, then its size in hexadecimal.
std::string hash_of(const std::string& content) {
  return fmt::format("{:0>128}", std::hash<std::string>{}(content)) + fmt::format("{:x}", content.size());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a sync request got, as the client saw it.
struct SyncRun {
  std::vector<JoxMsg> before;  // messages before the plan
  std::optional<std::vector<SyncFile>> plan;
  std::vector<int64_t> announced;           // ids of the Recv announcements
  std::map<int64_t, std::string> contents;  // received contents by file id (the last one)
  std::vector<JoxMsg> after;                // every message after the announcements
};

std::vector<std::pair<std::string, std::optional<int64_t>>> files_of(const std::vector<SyncFile>& plan) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> out;
  for (const SyncFile& f : plan) out.emplace_back(f.arc_file, f.version);
  return out;
}

class SyncTest : public ::testing::Test {
 protected:
  explicit SyncTest(const std::string& config = "") : server_(config) {}
  void SetUp() override {
    server_.create_admin("boss", "secret1");
    seed();
    before_start();
    server_.start();
    boss_ = e2e::log_in(server_, "boss", "secret1");
  }
  void TearDown() override { server_.stop(); }
  virtual void before_start() {}

  // The arc of these tests. Workspace "ws" under /w/ maps //p/ (but not
  // //p/skip/) to p/ and //q/one.txt to q1.txt; //r/ is not mapped.
  //   change 1: //p/a.txt#1, //p/b.txt#1, //p/skip/s.txt#1, //r/out.txt#1,
  //             //p/mine.txt#1, //p/theirs.txt#1
  //   change 3: //p/a.txt#2      change 4: //p/b.txt#2 (a deletion)
  //   change 8: //q/one.txt#1    change 6: still pending
  // //p/added.txt has a file row and no version. //p/mine.txt is opened in
  // pending 50 of the caller's host record; //p/theirs.txt in pending 51 of
  // alice's and in pending 52, whose host record is missing.
  void seed() {
    const fs::path dir = server_.dir();
    joxlib::WorkspaceItem ws;
    ws.name = "ws";
    ws.root = "/w/";
    ws.mapping = "//p/ --> p/\n-//p/skip/\n//q/one.txt --> q1.txt\n";
    ws.user = "boss";
    ws.host = "testhost";
    joxlib::db::WorkspaceDB((dir / "workspace.db").string()).add_item(ws);

    // "reader" may read //q/ and nothing else.
    {
      joxlib::db::GroupDB groups((dir / "group.db").string());
      joxlib::db::GroupItem group;
      group.name = "qread";
      groups.add_item(group);
      joxlib::PrivilegeItem grant;
      grant.group_name = "qread";
      grant.permission = joxlib::PrivilegeLevel::Read;
      grant.path = "//q/";
      joxlib::db::PrivilegeDB((dir / "privilege.db").string()).add_item(grant);
      e2e::add_account(dir, "reader", std::to_string(groups.get_id_by_name("qread")));
    }

    joxlib::db::RepoDB repo = joxlib::db::RepoDB::open(
        [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
    host_id_ = repo.host->lock()->add_if_not_exist("boss", "testhost", "ws");
    const int64_t alice = repo.host->lock()->add_if_not_exist("alice", "otherhost", "ws2");
    const std::vector<std::string> paths = {"//p/a.txt",    "//p/b.txt",      "//p/skip/s.txt", "//r/out.txt",
                                            "//p/mine.txt", "//p/theirs.txt", "//q/one.txt",    "//p/added.txt"};
    const auto ids = repo.file->lock()->add_if_not_exist(paths);
    for (size_t i = 0; i < paths.size(); ++i) id_[paths[i]] = ids[i];

    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    repo.change_host->lock()->attach(tx.conn());
    repo.change_status->lock()->attach(tx.conn());
    repo.edit->lock()->attach(tx.conn());
    repo.file_change->lock()->attach(tx.conn());
    repo.file_size->lock()->attach(tx.conn());
    repo.hash->lock()->attach(tx.conn());
    repo.local->lock()->attach(tx.conn());
    tx.begin();
    auto run = [&](const char* sql, std::initializer_list<std::optional<int64_t>> values,
                   std::optional<std::string> text = std::nullopt) {
      joxlib::db::Statement st(tx.conn(), sql);
      int i = 1;
      for (const auto& v : values) st.bind(i++, v);
      if (text || std::string_view(sql).find("hash.hash") != std::string_view::npos) st.bind(i, text);
      st.exec();
    };
    auto version = [&](const std::string& path, int64_t v, int64_t change, std::optional<std::string> content) {
      const int64_t f = id_.at(path);
      run("insert into file_change.change values (?1, ?2, ?3)", {f, v, change});
      if (content) {
        const std::string hash = hash_of(*content);
        run("insert into file_size.size values (?1, ?2, ?3)", {f, v, static_cast<int64_t>(content->size())});
        run("insert into hash.hash values (?1, ?2, ?3)", {f, v}, hash);
        const fs::path store = joxlib::get_hash_path(hash, dir / "data");
        fs::create_directories(store.parent_path());
        std::ofstream(store, std::ios::binary) << *content;
        hash_[{path, v}] = hash;
      } else {
        run("insert into file_size.size values (?1, ?2, ?3)", {f, v, std::nullopt});
        run("insert into hash.hash values (?1, ?2, ?3)", {f, v}, std::nullopt);
      }
    };
    for (const int64_t change : {1, 3, 4, 8}) run("insert into change_status.cs values (?1, ?2)", {change, 1});
    for (const int64_t pending : {6, 50, 51, 52}) run("insert into change_status.cs values (?1, ?2)", {pending, 0});
    version("//p/a.txt", 1, 1, "alpha one");
    version("//p/b.txt", 1, 1, "bee");
    version("//p/skip/s.txt", 1, 1, "skipped");
    version("//r/out.txt", 1, 1, "outside");
    version("//p/mine.txt", 1, 1, "mine");
    version("//p/theirs.txt", 1, 1, "theirs");
    version("//p/a.txt", 2, 3, "alpha two, longer");
    version("//p/b.txt", 2, 4, std::nullopt);
    version("//q/one.txt", 1, 8, "one");
    run("insert into change_host.ch values (?1, ?2)", {50, host_id_});
    run("insert into change_host.ch values (?1, ?2)", {51, alice});
    run("insert into change_host.ch values (?1, ?2)", {52, 999});
    run("insert into edit.edit values (?1, ?2, ?3)", {std::nullopt, id_.at("//p/mine.txt"), 50});
    run("insert into edit.edit values (?1, ?2, ?3)", {std::nullopt, id_.at("//p/theirs.txt"), 51});
    run("insert into edit.edit values (?1, ?2, ?3)", {std::nullopt, id_.at("//p/theirs.txt"), 52});
    // The host holds //p/b.txt#1 already.
    run("insert into local.local values (?1, ?2, ?3, ?4)", {id_.at("//p/b.txt"), 1, host_id_, 5});
    tx.commit();
  }

  joxlib::SyncHeader request(std::vector<std::string> paths, bool force, std::vector<int64_t> changes = {},
                             std::string rgx = "") const {
    auto h = e2e::head<joxlib::SyncHeader>(boss_);
    h.workspace = "ws";
    h.path_list = std::move(paths);
    h.force = force;
    h.change_list = std::move(changes);
    h.rgx = std::move(rgx);
    return h;
  }

  // Runs one sync as the client does. `changed` gives the client's answer to
  // the plan (asked only without force), `ack` the acknowledgement text of a
  // written file. A record whose content is missing from the store gets no
  // content: the next message is read instead.
  SyncRun sync(const joxlib::SyncHeader& h, std::function<std::vector<bool>(const std::vector<SyncFile>&)> changed = {},
               std::function<std::string(const SyncFile&)> ack = {}) {
    SyncRun out;
    joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Sync, joxlib::to_json(h));
    while (true) {
      JoxMsg m;
      try {
        m = conn.recv_mf();
      } catch (const joxlib::JoxError&) {
        return out;
      }
      if (m.mf == MsgFlags::Recv) {
        out.plan = joxlib::sync_plan_from_text(m.detail);
        break;
      }
      out.before.push_back(m);
    }
    const std::vector<SyncFile>& plan = *out.plan;
    // Whether the client takes each record; without force only the records
    // paired with a boolean are announced.
    std::vector<bool> taken(plan.size(), true);
    if (!h.force) {
      const std::vector<bool> refused = changed ? changed(plan) : std::vector<bool>(plan.size(), false);
      std::string answer = "[";
      for (size_t i = 0; i < refused.size(); ++i) answer += std::string(i ? "," : "") + (refused[i] ? "true" : "false");
      conn.send_mf(MsgFlags::Send, answer + "]");
      taken.resize(std::min(plan.size(), refused.size()));
      for (size_t i = 0; i < taken.size(); ++i) taken[i] = !refused[i];
    }
    const fs::path tmp = server_.dir() / "client.tmp";
    for (size_t i = 0; i < taken.size(); ++i) {
      JoxMsg m;
      try {
        m = conn.recv_mf();
      } catch (const joxlib::JoxError&) {
        return out;
      }
      if (m.mf != MsgFlags::Recv) {
        out.after.push_back(m);
        for (JoxMsg& rest : e2e::read_all(conn)) out.after.push_back(std::move(rest));
        return out;
      }
      out.announced.push_back(std::stoll(m.detail));
      const SyncFile& f = plan[i];
      if (!taken[i] || !f.has_content()) continue;
      if (!fs::exists(joxlib::get_hash_path(**f.hash, server_.dir() / "data"))) continue;
      conn.recv_file(tmp);
      out.contents[f.id] = read_file(tmp);
      // The server takes an acknowledgement whatever its code.
      conn.send_mf(MsgFlags::Info, ack ? ack(f) : std::to_string(1000 + f.id));
    }
    out.after = e2e::read_all(conn);
    return out;
  }

  // The host's have-list row of a file: (version, mod_time), none without a row.
  std::optional<std::pair<std::optional<int64_t>, std::optional<int64_t>>> held(const std::string& path) const {
    joxlib::db::LocalDB local((server_.dir() / "local.db").string());
    const auto items = local.query_item_list_by_fid_opt_host({id_.at(path)}, host_id_);
    if (!items[0]) return std::nullopt;
    return std::make_pair(items[0]->v, items[0]->mod_time);
  }

  int64_t id(const std::string& path) const { return id_.at(path); }

  e2e::ServerDir server_;
  e2e::Caller boss_;
  int64_t host_id_ = 0;
  std::map<std::string, int64_t> id_;
  std::map<std::pair<std::string, int64_t>, std::string> hash_;
};

std::vector<std::string> texts(const std::vector<JoxMsg>& msgs, MsgFlags flag) {
  std::vector<std::string> out;
  for (const JoxMsg& m : msgs) {
    if (m.mf == flag) out.push_back(m.detail);
  }
  return out;
}

using Files = std::vector<std::pair<std::string, std::optional<int64_t>>>;

TEST_F(SyncTest, LatestVersionsWithForce) {
  const SyncRun run = sync(request({"//p/", "//q/", "//r/out.txt"}, true, {6, 99}));
  ASSERT_TRUE(run.plan) << ::testing::PrintToString(texts(run.before, MsgFlags::Error));
  EXPECT_EQ(texts(run.before, MsgFlags::Error),
            (std::vector<std::string>{"//r/out.txt -- not mapped in current workspace", "6 -- not exist",
                                      "99 -- not exist"}));
  const std::string log = server_.log_text();
  EXPECT_NE(log.find("INFO 127.0.0.1 -- sync -- user:boss, host:testhost, change_list:[6, 99], force:true, "
                     "workspace:ws, path_list:[\"//p/\", \"//q/\", \"//r/out.txt\"], rgx:\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(
      texts(run.before, MsgFlags::Warning),
      (std::vector<std::string>{"//p/mine.txt -- currently edited in pending 50, ignore.",
                                "//p/theirs.txt -- also edited by alice pending 51 in workspace ws2 host otherhost.",
                                "//p/theirs.txt -- also edited by unknown host in pending 52."}));

  // The deletion first; the rest in the order the directory listed them.
  const std::vector<SyncFile>& plan = *run.plan;
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].arc_file, "//p/b.txt");
  EXPECT_EQ(plan[0].version, 2);
  EXPECT_TRUE(plan[0].is_deletion());
  EXPECT_EQ(plan[0].size, std::optional<std::optional<int64_t>>(std::optional<int64_t>()));
  EXPECT_EQ(plan[0].mod_time, 5);
  Files rest = files_of(plan);
  rest.erase(rest.begin());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (Files{{"//p/a.txt", 2}, {"//p/theirs.txt", 1}, {"//q/one.txt", 1}}));
  for (const SyncFile& f : plan) {
    EXPECT_EQ(f.id, id(f.arc_file));
    if (f.arc_file == "//p/a.txt") {
      EXPECT_EQ(f.cli_file, "/w/p/a.txt");
      EXPECT_EQ(f.hash, std::optional<std::optional<std::string>>(hash_.at({"//p/a.txt", 2})));
      EXPECT_EQ(f.size, std::optional<std::optional<int64_t>>(std::optional<int64_t>(17)));
      EXPECT_EQ(f.mod_time, std::nullopt);
    }
    if (f.arc_file == "//q/one.txt") {
      EXPECT_EQ(f.cli_file, "/w/q1.txt");
    }
  }

  // Every record announced in plan order, three contents, three acknowledgements.
  std::vector<int64_t> ids;
  for (const SyncFile& f : plan) ids.push_back(f.id);
  EXPECT_EQ(run.announced, ids);
  EXPECT_EQ(run.contents,
            (std::map<int64_t, std::string>{
                {id("//p/a.txt"), "alpha two, longer"}, {id("//p/theirs.txt"), "theirs"}, {id("//q/one.txt"), "one"}}));
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].mf, MsgFlags::Ok);
  EXPECT_EQ(run.after[0].detail, "sync 4 files.");

  EXPECT_EQ(held("//p/a.txt"),
            std::make_pair(std::optional<int64_t>(2), std::optional<int64_t>(1000 + id("//p/a.txt"))));
  EXPECT_EQ(held("//q/one.txt"),
            std::make_pair(std::optional<int64_t>(1), std::optional<int64_t>(1000 + id("//q/one.txt"))));
  EXPECT_FALSE(held("//p/b.txt")) << "the deletion removes the held row";
  EXPECT_FALSE(held("//p/mine.txt"));
  EXPECT_FALSE(held("//p/skip/s.txt"));

  // Without force the files now held at their latest version are left alone.
  const SyncRun again = sync(request({"//p/a.txt", "//q/"}, false));
  EXPECT_FALSE(again.plan);
  EXPECT_EQ(texts(again.before, MsgFlags::Ok), std::vector<std::string>{"no files need to sync"});
}

TEST_F(SyncTest, VersionAndChangeMarkers) {
  // "#" takes the number as it is; "@" the highest version made by a change
  // at or below it; a directory passes its marker to every file below it. A
  // "#" version the file does not have is reported and left out: it must not
  // reach the have-list as a deletion.
  const SyncRun run = sync(request({"//p/a.txt#1", "//p/@2", "//q/one.txt@7", "//p/b.txt#9", "//nothing/x#1"}, true));
  ASSERT_TRUE(run.plan);
  const std::vector<SyncFile>& plan = *run.plan;
  Files got = files_of(plan);
  // "@" files first (directory order), then the "#" files in request order.
  ASSERT_EQ(got.size(), 5u);
  Files at_group(got.begin(), got.begin() + 4);
  std::sort(at_group.begin(), at_group.end());
  EXPECT_EQ(at_group,
            (Files{{"//p/a.txt", 1}, {"//p/b.txt", 1}, {"//p/theirs.txt", 1}, {"//q/one.txt", std::nullopt}}));
  EXPECT_EQ(got[4], (std::pair<std::string, std::optional<int64_t>>{"//p/a.txt", 1}));
  for (const SyncFile& f : plan) {
    if (f.arc_file == "//q/one.txt") {
      EXPECT_FALSE(f.hash.has_value()) << f.arc_file;
      EXPECT_FALSE(f.size.has_value()) << f.arc_file;
    } else {
      EXPECT_TRUE(f.has_content()) << f.arc_file;
    }
  }
  EXPECT_EQ(texts(run.before, MsgFlags::Error),
            (std::vector<std::string>{"//nothing/x -- not mapped in current workspace", "//p/b.txt#9 -- not exist"}));
  EXPECT_EQ(run.contents.at(id("//p/a.txt")), "alpha one");
  EXPECT_EQ(run.contents.at(id("//p/b.txt")), "bee");
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].detail, "sync 5 files.");
  EXPECT_EQ(held("//p/a.txt")->first, 1);
  // The version 1 taken through "@2" stays held.
  EXPECT_EQ(held("//p/b.txt")->first, 1);
  EXPECT_FALSE(held("//q/one.txt"));

  // Only a missing version asked for: reported, and nothing to sync.
  const SyncRun none = sync(request({"//p/a.txt#9"}, true));
  EXPECT_FALSE(none.plan);
  ASSERT_EQ(none.before.size(), 2u);
  EXPECT_EQ(none.before[0].detail, "//p/a.txt#9 -- not exist");
  EXPECT_EQ(none.before[1].detail, "no files need to sync");
  EXPECT_EQ(held("//p/a.txt")->first, 1);
}

TEST_F(SyncTest, SubmittedChanges) {
  // Change 3, then change 1 with its rows in table order; its files outside
  // the mapping are dropped silently, the opened one with its warning.
  const SyncRun run = sync(request({}, true, {3, 1}));
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(files_of(*run.plan), (Files{{"//p/a.txt", 2}, {"//p/a.txt", 1}, {"//p/b.txt", 1}, {"//p/theirs.txt", 1}}));
  EXPECT_EQ(texts(run.before, MsgFlags::Warning).size(), 3u);
  EXPECT_EQ(texts(run.before, MsgFlags::Error), std::vector<std::string>{});
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].detail, "sync 4 files.");
  // The later record of a file named twice is the one that stays.
  EXPECT_EQ(held("//p/a.txt")->first, 1);
  EXPECT_EQ(held("//p/b.txt")->first, 1);
}

TEST_F(SyncTest, ClientRefusesAndHeldVersions) {
  // Held //p/b.txt#1 differs from the deletion #2; the others are not held.
  // The client refuses //p/a.txt: it is announced, nothing else follows.
  const SyncRun run = sync(request({"//p/"}, false), [](const std::vector<SyncFile>& plan) {
    std::vector<bool> refused;
    for (const SyncFile& f : plan) refused.push_back(f.arc_file == "//p/a.txt");
    return refused;
  });
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.plan->size(), 3u);
  EXPECT_EQ(run.announced.size(), 3u);
  EXPECT_EQ(run.contents, (std::map<int64_t, std::string>{{id("//p/theirs.txt"), "theirs"}}));
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].detail, "sync 2 files.");
  EXPECT_FALSE(held("//p/a.txt"));
  EXPECT_FALSE(held("//p/b.txt"));
  EXPECT_EQ(held("//p/theirs.txt")->first, 1);

  // Now the host holds //p/theirs.txt#1 and no row of //p/b.txt, whose
  // deletion is chosen again. Every boolean true: announced, nothing taken,
  // nothing recorded.
  const SyncRun refused = sync(request({"//p/"}, false),
                               [](const std::vector<SyncFile>& plan) { return std::vector<bool>(plan.size(), true); });
  ASSERT_TRUE(refused.plan);
  EXPECT_EQ(files_of(*refused.plan), (Files{{"//p/b.txt", 2}, {"//p/a.txt", 2}}));
  EXPECT_EQ(refused.announced, (std::vector<int64_t>{id("//p/b.txt"), id("//p/a.txt")}));
  EXPECT_TRUE(refused.contents.empty());
  ASSERT_EQ(refused.after.size(), 1u);
  EXPECT_EQ(refused.after[0].detail, "sync 0 files.");
  EXPECT_FALSE(held("//p/a.txt"));

  // Fewer booleans than records: the records without one are not announced.
  const SyncRun shorter = sync(request({"//p/a.txt", "//q/"}, false),
                               [](const std::vector<SyncFile>&) { return std::vector<bool>{false}; });
  ASSERT_TRUE(shorter.plan);
  EXPECT_EQ(shorter.plan->size(), 2u);
  EXPECT_EQ(shorter.announced, std::vector<int64_t>{id("//p/a.txt")});
  ASSERT_EQ(shorter.after.size(), 1u);
  EXPECT_EQ(shorter.after[0].detail, "sync 1 files.");
  EXPECT_EQ(held("//p/a.txt")->first, 2);
  EXPECT_FALSE(held("//q/one.txt"));

  // An empty list: nothing announced, taken or recorded, and the count says so.
  const SyncRun empty =
      sync(request({"//q/"}, false), [](const std::vector<SyncFile>&) { return std::vector<bool>{}; });
  ASSERT_TRUE(empty.plan);
  EXPECT_TRUE(empty.announced.empty());
  ASSERT_EQ(empty.after.size(), 1u);
  EXPECT_EQ(empty.after[0].detail, "sync 0 files.");
  EXPECT_FALSE(held("//q/one.txt"));
}

TEST_F(SyncTest, BadAnswersToThePlan) {
  struct Case {
    const char* name;
    MsgFlags flag;
    std::string detail;
    std::string error_prefix;
  } cases[] = {
      {"another code", MsgFlags::Ok, "[false]", "failed to get file's changed status from client."},
      {"not a list", MsgFlags::Send, "{\"a\":1}", "invalid type: map, expected a sequence"},
      {"not booleans", MsgFlags::Send, "[0]", "invalid type: integer `0`, expected a boolean"},
  };
  for (const Case& c : cases) {
    joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Sync, joxlib::to_json(request({"//q/"}, false)));
    const JoxMsg plan = conn.recv_mf();
    ASSERT_EQ(plan.mf, MsgFlags::Recv) << c.name << plan.detail;
    conn.send_mf(c.flag, c.detail);
    const auto rest = e2e::read_all(conn);
    ASSERT_EQ(rest.size(), 1u) << c.name;
    EXPECT_EQ(rest[0].mf, MsgFlags::Error) << c.name;
    EXPECT_EQ(rest[0].detail.rfind(c.error_prefix, 0), 0u) << c.name << ": " << rest[0].detail;
  }
  EXPECT_FALSE(held("//q/one.txt"));
}

TEST_F(SyncTest, AcknowledgementThatIsNotANumber) {
  // The first acknowledgement is recorded; the second is not a number: the
  // command fails with that error instead of reporting files it did not
  // record.
  const SyncRun run = sync(request({"//p/a.txt", "//p/theirs.txt"}, true), {}, [&](const SyncFile& f) {
    return f.arc_file == "//p/a.txt" ? std::string("77") : std::string("soon");
  });
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.contents.size(), 2u);
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].mf, MsgFlags::Error);
  EXPECT_EQ(run.after[0].detail, "invalid digit found in string");
  EXPECT_EQ(held("//p/a.txt"), std::make_pair(std::optional<int64_t>(2), std::optional<int64_t>(77)));
  EXPECT_FALSE(held("//p/theirs.txt"));
}

TEST_F(SyncTest, ContentMissingFromTheStore) {
  fs::remove(joxlib::get_hash_path(hash_.at({"//p/theirs.txt", 1}), server_.dir() / "data"));
  const SyncRun run = sync(request({"//p/a.txt", "//p/theirs.txt"}, true));
  ASSERT_TRUE(run.plan);
  EXPECT_EQ(run.announced, (std::vector<int64_t>{id("//p/a.txt"), id("//p/theirs.txt")}));
  ASSERT_EQ(run.after.size(), 1u);
  EXPECT_EQ(run.after[0].mf, MsgFlags::Error);
  EXPECT_EQ(run.after[0].detail, "No such file or directory (os error 2)");
  // The file acknowledged before the failure is recorded.
  EXPECT_EQ(held("//p/a.txt")->first, 2);
  EXPECT_FALSE(held("//p/theirs.txt"));
}

TEST_F(SyncTest, PermissionFilterAndEmptyRequest) {
  // Requests that leave nothing to do: empty lists; a mapped path that names
  // no stored file, a file without any version, a file with no version as of
  // the change asked for (and none held).
  for (const auto& paths :
       {std::vector<std::string>{}, std::vector<std::string>{"//p/none.txt", "//p/added.txt", "//q/one.txt@7"}}) {
    const SyncRun run = sync(request(paths, false));
    EXPECT_FALSE(run.plan);
    ASSERT_EQ(run.before.size(), 1u);
    EXPECT_EQ(run.before[0].mf, MsgFlags::Ok);
    EXPECT_EQ(run.before[0].detail, "no files need to sync");
  }
  {
    auto h = request({"//p/"}, true);
    h.workspace = "";
    const auto msgs = server_.request(CmdFlags::Sync, joxlib::to_json(h));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].mf, MsgFlags::Error);
    EXPECT_EQ(msgs[0].detail, "missing workspace.");
  }
  {
    // The filter is searched in the base name only.
    const SyncRun run = sync(request({"//p/", "//q/"}, true, {}, "^(a|one)\\."));
    ASSERT_TRUE(run.plan);
    Files got = files_of(*run.plan);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Files{{"//p/a.txt", 2}, {"//q/one.txt", 1}}));
    EXPECT_TRUE(texts(run.before, MsgFlags::Warning).empty()) << "filtered files are not checked for opened files";
  }
  {
    // A reader of //q/ only: //p/a.txt is refused, //q/one.txt synced.
    e2e::Caller reader{"reader", e2e::open_session(server_.dir(), "reader")};
    auto h = request({"//p/a.txt", "//q/"}, true);
    h.user = reader.user;
    h.uid = reader.uid;
    const SyncRun run = sync(h);
    ASSERT_TRUE(run.plan);
    EXPECT_EQ(files_of(*run.plan), (Files{{"//q/one.txt", 1}}));
    EXPECT_EQ(texts(run.before, MsgFlags::Error), std::vector<std::string>{"//p/a.txt -- no sync permission"});
  }
}

}  // namespace

namespace {

// The number of threads of a process.
int thread_count(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Reads exactly `n` bytes, or fewer when the connection ends.
size_t read_some_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Reads one content transfer frame by frame, pausing after every `chunk`
// bytes: a slow client that keeps moving. Gives the bytes, or none when the
// transfer broke off.
std::optional<std::string> read_content_slowly(int fd, size_t chunk, std::chrono::milliseconds pause) {
  std::string data;
  size_t since_pause = 0;
  for (int frames = 0; frames < 1'000'000; ++frames) {
    char head[10];
    if (read_some_exact(fd, head, 10) < 10) return std::nullopt;
    uint64_t len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(head[i]);
    if (len > 8192) return std::nullopt;
    std::string payload(len + (head[1] == 1 ? 8 : 0), '\0');
    if (read_some_exact(fd, payload.data(), payload.size()) < payload.size()) return std::nullopt;
    if (head[1] == 1) return data;
    data += payload;
    since_pause += len;
    if (since_pause >= chunk) {
      std::this_thread::sleep_for(pause);
      since_pause = 0;
    }
  }
  return std::nullopt;
}

// //p/a.txt#2 holds 24 MiB here, and a connection may make no progress for
// one second.
class SyncIdle : public SyncTest {
 protected:
  SyncIdle() : SyncTest("idle_time_out = 1\n") {}
  void before_start() override {
    big_ = std::string(24 << 20, 'z');
    std::ofstream(joxlib::get_hash_path(hash_.at({"//p/a.txt", 2}), server_.dir() / "data"), std::ios::binary)
        << big_;
  }
  std::string big_;
};

}  // namespace

// A client that stops reading a large sync is cut off once nothing has moved
// for the idle time; its threads end and the server goes on answering.
TEST_F(SyncIdle, ClientThatStopsReadingIsCutOff) {
  const int threads_before = thread_count(server_.pid());
  joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Sync, joxlib::to_json(request({"//p/a.txt"}, true)));
  ASSERT_EQ(conn.recv_mf().mf, MsgFlags::Recv);  // the plan; then nothing more is read
  EXPECT_TRUE(server_.log_has("connection idle time-out"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count(server_.pid()) > threads_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(thread_count(server_.pid()), threads_before);
  EXPECT_FALSE(server_.login("boss", "secret1").empty());
}

// A sync whose content takes longer than the idle time but keeps moving
// completes, and its acknowledgement, waited for all that time, is recorded.
TEST_F(SyncIdle, SlowButMovingSyncCompletes) {
  joxlib::JoxStreamExt conn = server_.send_request(CmdFlags::Sync, joxlib::to_json(request({"//p/a.txt"}, true)));
  ASSERT_EQ(conn.recv_mf().mf, MsgFlags::Recv);
  const JoxMsg announced = conn.recv_mf();
  ASSERT_EQ(announced.mf, MsgFlags::Recv);
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> content =
      read_content_slowly(conn.fd(), 512 << 10, std::chrono::milliseconds(40));
  ASSERT_TRUE(content);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(*content, big_);
  conn.send_mf(MsgFlags::Info, "1234");
  const std::vector<JoxMsg> rest = e2e::read_all(conn);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].detail, "sync 1 files.");
  EXPECT_EQ(held("//p/a.txt"), std::make_pair(std::optional<int64_t>(2), std::optional<int64_t>(1234)));
}
