// The shared opening of files in a pending change: the checks over a
// candidate state (with the exact notices and log lines), the gathering of
// that state from the tables, and the all-or-nothing write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db_test_support.hpp"
#include "func/opening.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"

using namespace joxlib;
using namespace joxlib::db;
using ::func::opening::Accepted;
using ::func::opening::CandidateState;
using ::func::opening::Caller;
using ::func::opening::Op;

namespace {

// Host ids for the check cases: kSelf is the caller's host (it goes into Caller and into every
// have-list row that with_local builds), and kOther owns the openings and locks of other users.
constexpr int64_t kSelf = 1;
constexpr int64_t kOther = 2;

// HostItem is an id followed by three names; the notices read them back as user, host and
// workspace (for example "bob pending 7 in workspace bws host box").
const HostItem kSelfHost{kSelf, "me", "pc", "ws"};
const HostItem kOtherHost{kOther, "bob", "box", "bws"};

// Builds a candidate for //p/a.txt with file id 10 and with the opening lists engaged but empty.
// This differs from a list that has been reset, which check_cases uses to model a query that
// returned nothing readable.
CandidateState file(std::optional<int64_t> last_version, OptSize size) {
  CandidateState s;
  s.path = "//p/a.txt";
  s.file_id = 10;
  s.pendings = std::vector<int64_t>{};
  s.owner_ids = std::vector<std::optional<int64_t>>{};
  s.owners = std::vector<std::optional<HostItem>>{};
  s.last_version = last_version;
  s.last_size = size;
  return s;
}
// Four starting points. live is version 3 with size 12. deleted is version 4 whose size row holds
// no size, which the checks treat as a delete. unsized is version 2 with no size row at all, which
// is still accepted for editing. fresh has never been submitted.
CandidateState live() { return file(3, OptSize(std::optional<int64_t>(12))); }
CandidateState deleted() { return file(4, OptSize(std::optional<int64_t>())); }
CandidateState unsized() { return file(2, std::nullopt); }
CandidateState fresh() { return file(std::nullopt, std::nullopt); }

// Gives the candidate a have-list row for the caller's host. A re-add is refused while v is set
// (the workspace still holds a version) and is accepted when v is empty, whatever the mod time.
CandidateState with_local(CandidateState s, std::optional<int64_t> v, std::optional<int64_t> mod_time) {
  s.local = LocalItem{10, v, kSelf, mod_time};
  return s;
}
// Appends each (pending, host) pair to the three parallel lists so they stay the same length. A
// missing host leaves both the owner id and the owner empty, which models an opening whose owner
// record is gone. This relies on file() having engaged the lists.
CandidateState opened_by(CandidateState s, std::vector<std::pair<int64_t, std::optional<HostItem>>> openings) {
  for (auto& [pending, host] : openings) {
    s.pendings->push_back(pending);
    s.owner_ids->push_back(host ? std::optional<int64_t>(host->id) : std::nullopt);
    s.owners->push_back(host);
  }
  return s;
}
// The lock host id is set only when a host record is given, so a lock holder without a host record
// leaves both lock_host_id and lock_host empty. The log line of that case shows this as
// host_id:None.
CandidateState locked_by(CandidateState s, int64_t pending, std::optional<HostItem> host) {
  s.lock_pending = pending;
  if (host) s.lock_host_id = host->id;
  s.lock_host = std::move(host);
  return s;
}

struct CheckCase {
  const char* name;
  Op op;
  CandidateState state;
  std::vector<std::string> notices;  // every Warning, in order
  // Whether the single candidate of the case ends up in accepted.paths.
  bool accepted;
  std::vector<std::string> logs;     // error lines expected among the log
};

// no_id loses its file id and its pending list together, which reproduces a failed id query.
// hosts_unknown keeps the owner ids [Some(2)] of pending 7 but drops the owners as a whole, so the
// expected log line prints the whole lists.
std::vector<CheckCase> check_cases() {
  CandidateState no_id = live();
  no_id.file_id.reset();
  no_id.pendings.reset();
  CandidateState hosts_unknown = opened_by(live(), {{7, kOtherHost}});
  hosts_unknown.owners.reset();
  return {
      {"add a new file", Op::Add, fresh(), {}, true, {}},
      {"add over a live version", Op::Add, live(), {"//p/a.txt -- exists, ignore."}, false, {}},
      {"re-add a delete the workspace no longer holds", Op::Add, deleted(), {}, true, {}},
      {"re-add a delete the workspace still holds", Op::Add, with_local(deleted(), 3, 99),
       {"//p/a.txt -- not latest version in ws pc, ignore"}, false, {}},
      {"re-add without a size row, still held", Op::Add, with_local(unsized(), 2, std::nullopt),
       {"//p/a.txt -- not latest version in ws pc, ignore"}, false, {}},
      {"re-add held by a have-list row without a version", Op::Add, with_local(deleted(), std::nullopt, 5), {}, true,
       {}},
      {"edit a file never submitted", Op::Edit, fresh(), {"//p/a.txt -- not exist, ignore."}, false, {}},
      {"delete a deleted file", Op::Delete, deleted(), {"//p/a.txt -- last version is deleted, ignore."}, false, {}},
      {"edit a live file", Op::Edit, live(), {}, true, {}},
      {"edit a version without a size row", Op::Edit, unsized(), {}, true, {}},
      {"edit without a file id", Op::Edit, no_id, {}, false,
       {"error db accord error -- failed to query file id, arc_file://p/a.txt, file_id:None"}},
      {"locked by another host, who also has it opened", Op::Edit,
       opened_by(locked_by(live(), 7, kOtherHost), {{7, kOtherHost}}),
       {"//p/a.txt -- locked by bob pending 7 in workspace bws host box, ignore."}, false, {}},
      {"locked by the caller", Op::Edit, opened_by(locked_by(live(), 5, kSelfHost), {{5, kSelfHost}}),
       {"//p/a.txt -- locked by self in pending 5, ignore.", "//p/a.txt -- currently edited in pending 5, ignore."},
       false, {}},
      {"lock holder without a host record", Op::Edit, locked_by(live(), 8, std::nullopt), {}, true,
       {"error db accord error -- lock pending host not in accordance, pending:8, host_id:None, host_item:None"}},
      {"opened by two other hosts", Op::Delete,
       opened_by(live(), {{7, kOtherHost}, {9, HostItem{3, "eve", "lap", "ews"}}}),
       {"//p/a.txt -- also edited by bob pending 7 in workspace bws host box.",
        "//p/a.txt -- also edited by eve pending 9 in workspace ews host lap."},
       true, {}},
      {"opened by the caller and by another host", Op::Add, opened_by(fresh(), {{7, kOtherHost}, {5, kSelfHost}}),
       {"//p/a.txt -- also edited by bob pending 7 in workspace bws host box.",
        "//p/a.txt -- currently edited in pending 5, ignore."},
       false, {}},
      {"an opening whose owner is gone", Op::Edit, opened_by(live(), {{6, std::nullopt}, {7, kOtherHost}}),
       {"//p/a.txt -- also edited by bob pending 7 in workspace bws host box."}, true,
       {"error db accord error -- edit pending host not in accordance, pending:6, host_id:None, host_item:None"}},
      {"the owners of the openings unreadable as a whole", Op::Edit, hosts_unknown, {}, true,
       {"error db accord error -- edit pending host not in accordance, pending:[7], host_id:Some([Some(2)]), "
        "host_item:None"}},
  };
}

// Each case checks one candidate against a caller on host kSelf in workspace "ws" on "pc". Every
// notice must be sent as a Warning and in the listed order. Log lines are only looked up, so other
// log output is allowed.
TEST(OpeningCheck, EachRuleWithItsNotices) {
  const Caller caller{kSelf, "ws", "pc"};
  for (const CheckCase& c : check_cases()) {
    SCOPED_TRACE(c.name);
    // The capture is built inside the loop, so each case starts with its own capture object.
    dbtest::LogCapture log;
    std::vector<std::string> notices;
    const Accepted accepted =
        ::func::opening::check(c.op, {c.state}, caller, [&](MsgFlags mf, const std::string& text) {
          EXPECT_EQ(mf, MsgFlags::Warning);
          notices.push_back(text);
        });
    EXPECT_EQ(notices, c.notices);
    // There is one candidate per case, so acceptance shows up as exactly one accepted path.
    EXPECT_EQ(accepted.paths.size(), c.accepted ? 1u : 0u);
    const auto lines = log.lines();
    for (const std::string& expected : c.logs) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
  }
}

// Under Delete, only the deleted candidate c is refused, with its single notice. The accepted
// lists stay in input order and in step with one another. A mod time comes from the have-list row:
// a has 1234, b has no row, and d has a row without a mod time.
TEST(OpeningCheck, AcceptedListsKeepCandidateOrderAndModTimes) {
  CandidateState a = with_local(live(), 3, 1234);
  a.path = "//p/a";
  a.file_id = 1;
  CandidateState b = live();
  b.path = "//p/b";
  b.file_id = 2;
  CandidateState refused = deleted();
  refused.path = "//p/c";
  CandidateState d = with_local(unsized(), 2, std::nullopt);
  d.path = "//p/d";
  d.file_id = 4;
  int sent = 0;
  const Accepted accepted = ::func::opening::check(Op::Delete, {a, refused, b, d}, Caller{kSelf, "ws", "pc"},
                                                 [&](MsgFlags, const std::string&) { ++sent; });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(accepted.paths, (std::vector<std::string>{"//p/a", "//p/b", "//p/d"}));
  EXPECT_EQ(accepted.file_ids, (std::vector<int64_t>{1, 2, 4}));
  EXPECT_EQ(accepted.mod_times, (std::vector<std::optional<int64_t>>{1234, std::nullopt, std::nullopt}));
}

// Later repeats are removed and each path keeps the position of its first occurrence.
TEST(OpeningCheck, RepeatedCandidatesAreDropped) {
  EXPECT_EQ(::func::opening::drop_repeats({"//a", "//b", "//a", "//c", "//b"}),
            (std::vector<std::string>{"//a", "//b", "//c"}));
}

// Runs against a real RepoDB in a temporary directory. Each table key loses its first two
// characters to name its file, so "s_edit" becomes edit.db.
class OpeningTables : public ::testing::Test {
 protected:
  dbtest::TempDir dir;
  RepoDB repo = RepoDB::open([this](std::string_view key) { return dir.file(std::string(key.substr(2)) + ".db"); });

  // Adds the host if needed and returns its id either way.
  int64_t host(const char* user, const char* h, const char* ws) {
    return repo.host->lock()->add_if_not_exist(user, h, ws);
  }
  // An opened-file row of `file_id` in `pending`; gives its edit id.
  int64_t open_row(int64_t file_id, int64_t pending) {
    // The edit lock is held across the insert and the rowid read, so getLastInsertRowid on the
    // same connection returns this row's id.
    auto edit = repo.edit->lock();
    edit->conn().exec("insert into edit values (NULL, " + std::to_string(file_id) + ", " + std::to_string(pending) +
                      ")");
    return edit->conn().getLastInsertRowid();
  }
  // Records version v of a file: a change row with a third value of 100 + v, and a size row. An
  // empty size binds no size, which the gather test reads back as a deleted version.
  void version(int64_t file_id, int64_t v, std::optional<int64_t> size) {
    // Both databases are attached to the transaction's connection before begin, so the two inserts
    // commit or fail together.
    MultiFileRead tx(repo.tx_main_path);
    repo.file_change->lock()->attach(tx.conn());
    repo.file_size->lock()->attach(tx.conn());
    tx.begin();
    Statement change(tx.conn(), "insert into file_change.change values (?1, ?2, ?3)");
    change.bind(1, file_id);
    change.bind(2, v);
    change.bind(3, int64_t{100} + v);
    change.exec();
    Statement sz(tx.conn(), "insert into file_size.size values (?1, ?2, ?3)");
    sz.bind(1, file_id);
    sz.bind(2, v);
    sz.bind(3, size);
    sz.exec();
    tx.commit();
  }
  // The (file id, pending, op) of every opened file, in edit id order.
  std::vector<std::tuple<int64_t, int64_t, std::string>> opened() {
    std::vector<std::tuple<int64_t, int64_t, std::string>> out;
    MultiFileRead tx(repo.tx_main_path);
    repo.edit->lock()->attach(tx.conn());
    repo.edit_op->lock()->attach(tx.conn());
    // Each opened file is paired with its operation through edit_op.e_id, and ordering by edit id
    // gives insertion order.
    Statement st(tx.conn(),
                 "select e.f_id, e.pending, o.op from edit.edit e join edit_op.edit_op o on o.e_id = e.id order by e.id");
    while (st.executeStep()) out.emplace_back(col_i64(st, 0), col_i64(st, 1), col_text(st, 2));
    return out;
  }
};

TEST_F(OpeningTables, GatherReadsEveryTableForEachCandidate) {
  const int64_t self = host("me", "pc", "ws");
  const int64_t other = host("bob", "box", "bws");
  const auto ids = repo.file->lock()->add_if_not_exist({"//p/a", "//p/b", "//p/c"});
  const int64_t mine = joxlib::func::change::create_pending("", self, repo);
  const int64_t theirs = joxlib::func::change::create_pending("", other, repo);
  // //p/a: two versions, the last a delete; opened by both hosts; locked
  // through the other host's opening; held by the caller at version 1.
  version(ids[0], 1, 5);
  version(ids[0], 2, std::nullopt);
  open_row(ids[0], mine);
  // The lock is tied to the other host's edit row, so gather has to resolve it through that row to
  // pending theirs and host other.
  const int64_t lock_edit = open_row(ids[0], theirs);
  repo.lock->lock()->add({lock_edit}, {ids[0]});
  repo.local->lock()->add({LocalItem{ids[0], 1, self, 777}});
  // //p/b: one live version and nothing else; //p/c: stored, never submitted.
  version(ids[1], 1, 9);

  // File ids are passed in the same order as the paths. //p/none has no id, and its state is
  // expected with no file id, no pending list and no last version.
  const auto states = ::func::opening::gather(repo, {"//p/a", "//p/b", "//p/c", "//p/none"},
                                            {ids[0], ids[1], ids[2], std::nullopt}, self);
  ASSERT_EQ(states.size(), 4u);
  const CandidateState& a = states[0];
  EXPECT_EQ(a.path, "//p/a");
  EXPECT_EQ(a.pendings, (std::vector<int64_t>{mine, theirs}));
  EXPECT_EQ(a.owner_ids, (std::vector<std::optional<int64_t>>{self, other}));
  ASSERT_TRUE(a.owners);
  EXPECT_EQ((*a.owners)[1], (HostItem{other, "bob", "box", "bws"}));
  EXPECT_EQ(a.lock_pending, theirs);
  EXPECT_EQ(a.lock_host_id, other);
  EXPECT_EQ(a.lock_host, (HostItem{other, "bob", "box", "bws"}));
  EXPECT_EQ(a.last_version, 2);
  // Version 2 was recorded without a size, so the last size is engaged but empty, the same shape
  // as deleted().
  EXPECT_EQ(a.last_size, OptSize(std::optional<int64_t>()));
  EXPECT_EQ(a.local, (LocalItem{ids[0], 1, self, 777}));

  const CandidateState& b = states[1];
  EXPECT_EQ(b.pendings, std::vector<int64_t>{});
  EXPECT_FALSE(b.lock_pending);
  EXPECT_EQ(b.last_version, 1);
  EXPECT_EQ(b.last_size, OptSize(std::optional<int64_t>(9)));
  EXPECT_FALSE(b.local);

  // //p/c is stored but was never submitted, so it has neither a last version nor a size.
  EXPECT_FALSE(states[2].last_version);
  EXPECT_FALSE(states[2].last_size);
  EXPECT_FALSE(states[3].file_id);
  EXPECT_FALSE(states[3].pendings);
  EXPECT_FALSE(states[3].last_version);
}

::func::opening::Accepted files_of(const std::vector<int64_t>& ids) {
  ::func::opening::Accepted files;
  for (const int64_t id : ids) {
    files.paths.push_back("//f" + std::to_string(id));
    files.file_ids.push_back(id);
    files.mod_times.emplace_back();
  }
  return files;
}

// Pending -1 makes write create a new pending with the default description. Passing that pending
// back adds to it. Rows come out in write order with the operation stored as text.
TEST_F(OpeningTables, WriteOpensEveryFileInOneRecord) {
  const int64_t self = host("me", "pc", "ws");
  const auto first = ::func::opening::write(repo, Op::Delete, -1, self, files_of({4, 2}));
  const int64_t pending = first.pending;
  EXPECT_EQ(repo.change_desc->lock()->query_desc(pending), "Default description.");
  const auto second = ::func::opening::write(repo, Op::Add, pending, self, files_of({7}));
  EXPECT_EQ(second.pending, pending);
  EXPECT_EQ(opened(), (std::vector<std::tuple<int64_t, int64_t, std::string>>{
                          {4, pending, "delete"}, {2, pending, "delete"}, {7, pending, "add"}}));

  // A file the host opened meanwhile is left out, and nothing else changes.
  const auto again = ::func::opening::write(repo, Op::Edit, -1, self, files_of({2, 9}));
  ASSERT_EQ(again.already_opened.size(), 1u);
  EXPECT_EQ(again.already_opened[0], std::make_pair(std::string("//f2"), pending));
  EXPECT_EQ(again.files.file_ids, std::vector<int64_t>{9});
  EXPECT_EQ(opened().size(), 4u);
  // Three writes so far, each expected to leave one commit-log record waiting.
  EXPECT_EQ(repo.commit_log->waiting_count(), 3u);
}

// Replacing edit_op with a table that accepts only op 'none' makes the operation insert of the
// second write fail. The edit rows for 8 and 9 must then be rolled back, leaving the single row of
// file 1.
TEST_F(OpeningTables, AFailingInsertOpensNothing) {
  const int64_t self = host("me", "pc", "ws");
  const int64_t pending = ::func::opening::write(repo, Op::Add, -1, self, files_of({1})).pending;
  // An operation table that refuses the insert: neither table changes, and
  // no record is left behind.
  repo.edit_op->lock()->conn().exec("drop table edit_op");
  repo.edit_op->lock()->conn().exec("create table edit_op (e_id integer, op text check (op = 'none'))");
  EXPECT_THROW(::func::opening::write(repo, Op::Edit, pending, self, files_of({8, 9})), JoxError);
  auto edit = repo.edit->lock();
  Statement count(edit->conn(), "select count(*) from edit");
  first_row(count);
  EXPECT_EQ(col_i64(count, 0), 1);
  EXPECT_EQ(repo.commit_log->size(), 1);  // the first write's, awaiting its checkpoint
}

}  // namespace
