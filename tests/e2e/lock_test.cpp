// The revert, lock and unlock commands over TCP, on opened files seeded into
// the tables: which files each chooses (by path, by directory, by pending
// change, through the workspace mapping and the base-name filter), what each
// writes, the messages around the reply, locks held through other host
// records, and the forced unlock of an administrator.
#include "joxlib/header/lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "e2e/seed.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/header/revert.hpp"
#include "joxlib/text.hpp"

using e2e::Client;
using e2e::Seed;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::PrivilegeLevel;

namespace {

using Paths = std::vector<std::string>;
using Pendings = std::vector<int64_t>;
using Want = std::vector<std::pair<MsgFlags, std::string>>;

// Every message as "Code detail", so a mismatch shows the whole exchange.
void expect_msgs(const std::vector<JoxMsg>& got, const Want& want) {
  std::vector<std::string> g;
  std::vector<std::string> w;
  for (const JoxMsg& m : got) g.push_back(std::string(joxlib::msg_flags_name(m.mf)) + " " + m.detail);
  for (const auto& [mf, text] : want) w.push_back(std::string(joxlib::msg_flags_name(mf)) + " " + text);
  EXPECT_EQ(g, w);
}

// The workspace "w" under /c/w/ maps //p/ (without //p/tmp/) and //q/.
//
// Accounts: boss (admin), carol (Edit on //), rita (Read on //), nina (Edit
// on //p/ only). Host records, all in workspace "w": boss on testhost (the
// caller's), boss on farhost, carol and nina on testhost.
//
// Opened files:
//   p1 (boss)   //p/a.c edit (locked by boss), //p/b.h delete, //p/sub/c.c add
//   p2 (boss)   //q/x.c edit, //p/tmp/t.c edit (excluded by the mapping)
//   p5 (boss)   //p/shared.c edit
//   empty (boss) nothing
//   p3 (carol)  //p/other.c edit, //p/shared.c edit (locked by carol)
//   p4 (boss on farhost) //p/far.c edit
//   pn (nina)   //p/n.c edit, //q/y.c edit
//   p6 (boss)   //p/gh.c edit
//   pg (owned by host id 999, which has no record) //p/gh.c edit (locked)
// //p/none.c is a known file that nobody has opened. Boss's host holds
// versions of a.c and b.h.
class OpenedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    e2e::seed_group(server, "dev", PrivilegeLevel::Edit);         // group 2
    e2e::seed_group(server, "reader", PrivilegeLevel::Read);      // group 3
    e2e::seed_group(server, "narrow", PrivilegeLevel::NoAccess);  // group 4
    e2e::add_account(server.dir(), "carol", "2");
    e2e::add_account(server.dir(), "rita", "3");
    e2e::add_account(server.dir(), "nina", "4");
    boss.uid = e2e::open_session(server.dir(), "boss");
    carol.uid = e2e::open_session(server.dir(), "carol");
    rita.uid = e2e::open_session(server.dir(), "rita");
    nina.uid = e2e::open_session(server.dir(), "nina");
    {
      Seed s(server.dir());
      s.grant("narrow", PrivilegeLevel::Edit, "//p/");
      s.workspace("w", "/c/w/", "//p/ --> p/\n-//p/tmp/\n//q/ --> q/");
      me = s.host("boss", "testhost", "w");
      const int64_t far_host = s.host("boss", "farhost", "w");
      const int64_t carol_host = s.host("carol", "testhost", "w");
      const int64_t nina_host = s.host("nina", "testhost", "w");
      p1 = s.pending(me);
      p2 = s.pending(me);
      p3 = s.pending(carol_host);
      p4 = s.pending(far_host);
      p5 = s.pending(me);
      empty = s.pending(me);
      pn = s.pending(nina_host);
      p6 = s.pending(me);
      pg = s.pending(999);
      for (const char* path : {"//p/a.c", "//p/b.h", "//p/sub/c.c", "//q/x.c", "//p/tmp/t.c", "//p/other.c",
                               "//p/shared.c", "//p/far.c", "//p/none.c", "//p/n.c", "//q/y.c", "//p/gh.c"}) {
        fid[path] = s.file(path);
      }
      e_a = s.open(fid["//p/a.c"], p1, "edit");
      e_b = s.open(fid["//p/b.h"], p1, "delete");
      e_c = s.open(fid["//p/sub/c.c"], p1, "add");
      e_x = s.open(fid["//q/x.c"], p2, "edit");
      e_t = s.open(fid["//p/tmp/t.c"], p2, "edit");
      e_other = s.open(fid["//p/other.c"], p3, "edit");
      e_shared_carol = s.open(fid["//p/shared.c"], p3, "edit");
      e_far = s.open(fid["//p/far.c"], p4, "edit");
      e_shared = s.open(fid["//p/shared.c"], p5, "edit");
      e_n = s.open(fid["//p/n.c"], pn, "edit");
      s.open(fid["//q/y.c"], pn, "edit");
      s.open(fid["//p/gh.c"], p6, "edit");
      e_ghost = s.open(fid["//p/gh.c"], pg, "edit");
      s.lock(e_a, fid["//p/a.c"]);
      s.lock(e_ghost, fid["//p/gh.c"]);
      s.lock(e_shared_carol, fid["//p/shared.c"]);
      s.have(fid["//p/a.c"], 1, me);
      s.have(fid["//p/b.h"], 1, me);
      s.version(fid["//p/b.h"], 1, 100, 12);
    }
    server.start();
  }

  std::vector<JoxMsg> revert(const Client& c, Paths paths, Pendings pendings, std::string rgx = "") {
    joxlib::RevertHeader h;
    h.workspace = "w";
    h.path_list = std::move(paths);
    h.pending_list = std::move(pendings);
    h.rgx = std::move(rgx);
    return c.send(CmdFlags::Revert, h);
  }
  std::vector<JoxMsg> lock(const Client& c, Paths paths, Pendings pendings) {
    joxlib::LockHeader h;
    h.workspace = "w";
    h.path_list = std::move(paths);
    h.pending_list = std::move(pendings);
    return c.send(CmdFlags::Lock, h);
  }
  std::vector<JoxMsg> unlock(const Client& c, Paths paths, Pendings pendings, bool force = false) {
    joxlib::UnlockHeader h;
    h.workspace = "w";
    h.force = force;
    h.path_list = std::move(paths);
    h.pending_list = std::move(pendings);
    return c.send(CmdFlags::Unlock, h);
  }

  // Whether the opened file still has both its rows.
  bool is_open(Seed& s, int64_t edit_id, int64_t pending) {
    const auto ids = s.opened(pending);
    const bool row = std::find(ids.begin(), ids.end(), edit_id) != ids.end();
    EXPECT_EQ(row, s.op(edit_id).has_value()) << "edit and edit_op disagree for " << edit_id;
    return row;
  }

  ServerDir server;
  Client boss{server, "boss", ""};
  Client carol{server, "carol", ""};
  Client rita{server, "rita", ""};
  Client nina{server, "nina", ""};
  int64_t me = 0;
  int64_t p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, empty = 0, pn = 0, p6 = 0, pg = 0;
  std::map<std::string, int64_t> fid;
  int64_t e_a = 0, e_b = 0, e_c = 0, e_x = 0, e_t = 0, e_other = 0, e_shared_carol = 0, e_far = 0, e_shared = 0,
          e_n = 0, e_ghost = 0;
};

// Refusals of the opening and of the first checks: one Error, nothing sent
// before it, nothing written.
TEST_F(OpenedFiles, RefusalsComeAloneAndChangeNothing) {
  struct Case {
    CmdFlags cmd;
    const Client* caller;
    Paths paths;
    Pendings pendings;
    bool force;
    std::string error;
  };
  const std::vector<Case> cases = {
      {CmdFlags::Revert, &boss, {}, {}, false, "no path to revert"},
      {CmdFlags::Revert, &boss, {"//p/a.c"}, {999}, false, "pending 999 doesn't exist"},
      {CmdFlags::Revert, &boss, {}, {p1, p3}, false, fmt::format("pending {} not in user boss pending", p3)},
      {CmdFlags::Revert, &boss, {}, {p4}, false, fmt::format("pending {} not in host testhost", p4)},
      {CmdFlags::Revert, &rita, {"//p/a.c"}, {}, false, "user rita doesn't have permission to revert files"},
      {CmdFlags::Lock, &boss, {}, {}, false, "no path to lock"},
      {CmdFlags::Lock, &boss, {"//p/b.h"}, {p3}, false, fmt::format("pending {} not in user boss pending", p3)},
      {CmdFlags::Lock, &rita, {"//p/a.c"}, {}, false, "user rita doesn't have permission to lock files"},
      {CmdFlags::Unlock, &boss, {}, {}, false, "no path to unlock"},
      {CmdFlags::Unlock, &rita, {"//p/a.c"}, {}, false, "user rita doesn't have permission to edit files"},
      // A forced unlock still names only the caller's own pending changes.
      {CmdFlags::Unlock, &boss, {}, {p3}, true, fmt::format("pending {} not in user boss pending", p3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(joxlib::cmd_name(c.cmd)) + " " + c.error);
    std::vector<JoxMsg> got;
    if (c.cmd == CmdFlags::Revert) got = revert(*c.caller, c.paths, c.pendings);
    if (c.cmd == CmdFlags::Lock) got = lock(*c.caller, c.paths, c.pendings);
    if (c.cmd == CmdFlags::Unlock) got = unlock(*c.caller, c.paths, c.pendings, c.force);
    expect_msgs(got, {{MsgFlags::Error, c.error}});
  }
  Seed s(server.dir());
  EXPECT_EQ(s.opened(p1), (std::vector<int64_t>{e_a, e_b, e_c}));
  EXPECT_EQ(s.opened(p3), (std::vector<int64_t>{e_other, e_shared_carol}));
  EXPECT_EQ(s.holder(fid["//p/a.c"]), e_a);
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), e_shared_carol);
  EXPECT_EQ(s.holder(fid["//p/b.h"]), std::nullopt);
}

// Named paths, arc or local: each problem is reported on its own and the
// caller's files are reverted with their locks; a reverted deletion forgets
// the have-list row, a reverted edit keeps it.
TEST_F(OpenedFiles, RevertByPathReportsEachPath) {
  const auto got = revert(boss,
                          {"//p/a.c", "/c/w/p/b.h", "//p/none.c", "//p/ghost.c", "//r/out.c", "//p/../a.c",
                           "//p/other.c", "//p/far.c", "//p/tmp/t.c"},
                          {});
  expect_msgs(got, {
                       {MsgFlags::Error, "//r/out.c -- not mapped in current workspace"},
                       {MsgFlags::Warning, "//p/../a.c -- invalid path, ignore"},
                       {MsgFlags::Error, "//p/none.c -- not edited in current user's pendinglist, ignore"},
                       {MsgFlags::Error, "//p/ghost.c -- not exist, ignore"},
                       {MsgFlags::Error, "//p/other.c -- not edited in current user's pendinglist, ignore"},
                       {MsgFlags::Error, "//p/far.c -- not edited in current user's pendinglist, ignore"},
                       {MsgFlags::Ok, R"([["//p/a.c","edit"],["//p/b.h","delete"]])"},
                   });
  Seed s(server.dir());
  EXPECT_FALSE(is_open(s, e_a, p1));
  EXPECT_FALSE(is_open(s, e_b, p1));
  EXPECT_TRUE(is_open(s, e_c, p1));
  EXPECT_TRUE(is_open(s, e_other, p3));
  EXPECT_TRUE(is_open(s, e_far, p4));
  EXPECT_TRUE(is_open(s, e_t, p2));  // excluded: silently left alone
  EXPECT_EQ(s.holder(fid["//p/a.c"]), std::nullopt);
  EXPECT_EQ(s.held_version(fid["//p/a.c"], me), 1);
  EXPECT_EQ(s.held_version(fid["//p/b.h"], me), std::nullopt);
  // The pending change stays, also when emptied.
  EXPECT_EQ(revert(boss, {}, {p1}).back().mf, MsgFlags::Ok);
  EXPECT_TRUE(s.opened(p1).empty());
  expect_msgs(revert(boss, {}, {p1}), {{MsgFlags::Ok, "[]"}});
}

// A pending change gives its files, a directory every file under it that the
// caller's host record has opened in any pending change; files outside the
// mapping are left without a word, other host records' files are not touched.
TEST_F(OpenedFiles, RevertByPendingAndDirectory) {
  expect_msgs(revert(boss, {"//p/"}, {p2}),
              {{MsgFlags::Ok, R"([["//q/x.c","edit"],["//p/a.c","edit"],["//p/b.h","delete"],)"
                              R"(["//p/sub/c.c","add"],["//p/shared.c","edit"],["//p/gh.c","edit"]])"}});
  Seed s(server.dir());
  for (int64_t pending : {p1, p2, p5, p6}) {
    const auto left = s.opened(pending);
    EXPECT_EQ(left, (pending == p2 ? std::vector<int64_t>{e_t} : std::vector<int64_t>{})) << pending;
  }
  EXPECT_EQ(s.opened(p3), (std::vector<int64_t>{e_other, e_shared_carol}));
  EXPECT_EQ(s.opened(p4), (std::vector<int64_t>{e_far}));
  EXPECT_EQ(s.opened(pg), (std::vector<int64_t>{e_ghost}));
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), e_shared_carol);
  EXPECT_EQ(s.holder(fid["//p/gh.c"]), e_ghost);
}

// The filter sees base names only; a file named twice is reverted once.
TEST_F(OpenedFiles, RevertFilterAndRepeats) {
  expect_msgs(revert(boss, {"//p/a.c"}, {p1}, "\\.c$"),
              {{MsgFlags::Ok, R"([["//p/a.c","edit"],["//p/sub/c.c","add"]])"}});
  Seed s(server.dir());
  EXPECT_EQ(s.opened(p1), (std::vector<int64_t>{e_b}));
  EXPECT_TRUE(server.log_has(fmt::format("edit id {} -- failed to delete in edit db", e_a)));
  EXPECT_TRUE(server.log_has(fmt::format(R"(INFO 127.0.0.1 -- revert -- user:boss, host:testhost, workspace:w, )"
                                         R"(path_list:["//p/a.c"], pending_list:[{}], rgx:\.c$)",
                                         p1)))
      << server.log_text();
  // "sub" matches a directory, never a base name.
  expect_msgs(revert(boss, {}, {p1}, "sub"), {{MsgFlags::Ok, "[]"}});
  EXPECT_EQ(s.opened(p1), (std::vector<int64_t>{e_b}));
}

// Named files the caller has not opened are warned about; the rest is locked.
TEST_F(OpenedFiles, LockNamedFiles) {
  expect_msgs(lock(boss, {"//p/b.h", "//p/none.c", "//p/ghost.c", "//p/other.c"}, {}),
              {
                  {MsgFlags::Warning, "//p/none.c -- not edited in current user's pendinglist, ignore"},
                  {MsgFlags::Warning, "//p/ghost.c -- not edited in current user's pendinglist, ignore"},
                  {MsgFlags::Warning, "//p/other.c -- not edited in current user's pendinglist, ignore"},
                  {MsgFlags::Ok, R"(["//p/b.h"])"},
              });
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/b.h"]), e_b);
  EXPECT_EQ(s.holder(fid["//p/other.c"]), std::nullopt);
  EXPECT_TRUE(is_open(s, e_b, p1));
  EXPECT_TRUE(
      server.log_has(R"(INFO 127.0.0.1 -- lock -- user:boss, host:testhost, workspace:w, path_list:["//p/b.h", )"
                     R"("//p/none.c", "//p/ghost.c", "//p/other.c"], pending_list:[], rgx:)"))
      << server.log_text();
}

// Files already held come as warnings after the reply; a file named twice is
// named twice in the reply and locked once; with nothing new the command fails
// and the warnings are not sent.
TEST_F(OpenedFiles, LockAlongsideOwnLocks) {
  expect_msgs(lock(boss, {"//p/sub/c.c"}, {p1}),
              {
                  {MsgFlags::Ok, R"(["//p/b.h","//p/sub/c.c","//p/sub/c.c"])"},
                  {MsgFlags::Warning, fmt::format("//p/a.c -- locked by self in pending {}, ignore.", p1)},
              });
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/sub/c.c"]), e_c);
  EXPECT_EQ(s.lock_rows(fid["//p/sub/c.c"]), 1);
  EXPECT_EQ(s.lock_rows(fid["//p/a.c"]), 1);
  expect_msgs(lock(boss, {"//p/a.c"}, {p1}), {{MsgFlags::Error, "no editing path to lock"}});
}

// One file held through another host record stops the whole command.
TEST_F(OpenedFiles, LockHeldElsewhereLocksNothing) {
  expect_msgs(lock(boss, {"//p/b.h"}, {p5}),
              {{MsgFlags::Error,
                fmt::format("//p/shared.c -- locked by user:carol, workspace:w, host:testhost, pending:{}", p3)}});
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/b.h"]), std::nullopt);
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), e_shared_carol);
}

// A named path outside the caller's lock grants is refused with its own
// Error; from a pending change such a file is left out silently.
TEST_F(OpenedFiles, LockNeedsThePathGrant) {
  expect_msgs(lock(nina, {"//q/y.c", "//p/n.c"}, {}),
              {{MsgFlags::Error, "//q/y.c -- no lock permission"}, {MsgFlags::Ok, R"(["//p/n.c"])"}});
  expect_msgs(lock(nina, {}, {pn}), {{MsgFlags::Error, "no editing path to lock"}});
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/n.c"]), e_n);
  EXPECT_EQ(s.holder(fid["//q/y.c"]), std::nullopt);
}

// Own locks released, locks held elsewhere reported in one Error, unlocked
// files in one Warning, in that order; opened files stay opened.
TEST_F(OpenedFiles, UnlockMixed) {
  expect_msgs(
      unlock(boss, {"//p/a.c", "//p/shared.c", "//p/b.h"}, {}),
      {
          {MsgFlags::Error,
           fmt::format(R"(["//p/shared.c -- locked by carol in host:testhost, workspace:w, pending:{}, ignore."])",
                       p3)},
          {MsgFlags::Warning, R"(["//p/b.h -- not locked, ignore."])"},
          {MsgFlags::Ok, R"(["//p/a.c"])"},
      });
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/a.c"]), std::nullopt);
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), e_shared_carol);
  EXPECT_TRUE(is_open(s, e_a, p1));
  // The file can be locked again.
  expect_msgs(lock(boss, {"//p/a.c"}, {}), {{MsgFlags::Ok, R"(["//p/a.c"])"}});
}

// Nothing of the caller's to release: the command fails, after the Error about
// the other holders when there are any; the not-locked texts are not sent.
TEST_F(OpenedFiles, UnlockWithNothingToRelease) {
  const std::string elsewhere =
      fmt::format(R"(["//p/shared.c -- locked by carol in host:testhost, workspace:w, pending:{}, ignore."])", p3);
  expect_msgs(unlock(boss, {"//p/shared.c"}, {}),
              {{MsgFlags::Error, elsewhere}, {MsgFlags::Error, "no path to unlock"}});
  expect_msgs(unlock(boss, {"//p/b.h"}, {}), {{MsgFlags::Error, "no path to unlock"}});
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), e_shared_carol);
}

// `force` without the admin grant changes nothing: carol can neither see nor
// release boss's lock.
TEST_F(OpenedFiles, UnlockForceWithoutAdminIsPlainUnlock) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    expect_msgs(unlock(carol, {"//p/a.c"}, {}, force),
                {{MsgFlags::Warning, "//p/a.c -- not edited in current user's pendinglist, ignore"},
                 {MsgFlags::Error, "no path to unlock"}});
  }
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/a.c"]), e_a);
}

// An administrator's forced unlock releases any holder's lock; a named file
// that no pending change has opened is warned about.
TEST_F(OpenedFiles, ForcedUnlockByAdministrator) {
  expect_msgs(unlock(boss, {"//p/shared.c", "//p/none.c", "//p/other.c"}, {}, true),
              {
                  {MsgFlags::Warning, "//p/none.c -- not edited in pending, ignore"},
                  {MsgFlags::Warning, R"(["//p/other.c -- not locked, ignore."])"},
                  {MsgFlags::Ok, R"(["//p/shared.c"])"},
              });
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/shared.c"]), std::nullopt);
  EXPECT_TRUE(is_open(s, e_shared_carol, p3));
  EXPECT_EQ(s.holder(fid["//p/a.c"]), e_a);
  EXPECT_TRUE(server.log_has(R"(INFO 127.0.0.1 -- unlock -- user:boss, host:testhost, workspace:w, force:true, )"
                             R"(path_list:["//p/shared.c", "//p/none.c", "//p/other.c"], pending_list:[], rgx:)"))
      << server.log_text();
}

// A lock held through a pending change whose host record is gone: lock
// leaves the file out, unlock names the host id, a forced unlock releases it.
TEST_F(OpenedFiles, LockOfAHostWithoutRecord) {
  expect_msgs(lock(boss, {"//p/gh.c"}, {}), {{MsgFlags::Error, "no editing path to lock"}});
  EXPECT_TRUE(server.log_has("host id 999 has no host item"));
  expect_msgs(unlock(boss, {"//p/gh.c"}, {}),
              {{MsgFlags::Error,
                fmt::format(R"(["//p/gh.c -- locked by unknown host in pending:{}, host_id:999, ignore"])", pg)},
               {MsgFlags::Error, "no path to unlock"}});
  EXPECT_TRUE(server.log_has("host id 999 -- no host item"));
  expect_msgs(unlock(boss, {"//p/gh.c"}, {}, true), {{MsgFlags::Ok, R"(["//p/gh.c"])"}});
  Seed s(server.dir());
  EXPECT_EQ(s.holder(fid["//p/gh.c"]), std::nullopt);
}

// Directories: lock and unlock take the caller's files under them; a forced
// unlock takes every host record's.
TEST_F(OpenedFiles, LockAndUnlockByDirectory) {
  expect_msgs(lock(boss, {"//p/sub/"}, {}), {{MsgFlags::Ok, R"(["//p/sub/c.c"])"}});
  expect_msgs(unlock(boss, {"/c/w/p/sub/"}, {}), {{MsgFlags::Ok, R"(["//p/sub/c.c"])"}});
  const auto got = unlock(boss, {"//p/"}, {}, true);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().mf, MsgFlags::Ok) << got.back().detail;
  EXPECT_EQ(joxlib::from_json<Paths>(got.back().detail),
            (Paths{"//p/a.c", "//p/shared.c", "//p/shared.c", "//p/gh.c", "//p/gh.c"}));
  Seed s(server.dir());
  for (const char* path : {"//p/a.c", "//p/shared.c", "//p/gh.c", "//p/sub/c.c"}) {
    EXPECT_EQ(s.holder(fid[path]), std::nullopt) << path;
  }
  EXPECT_TRUE(is_open(s, e_shared_carol, p3));
}

// A lock written by lock keeps every other host record from opening the file,
// and once unlocked the file can be opened by others again; once reverted, by
// its former holder too.
TEST_F(OpenedFiles, LocksAreHonouredWhenOpening) {
  joxlib::EditHeader h;
  h.workspace = "w";
  h.pending = -1;
  h.path_list = {"//p/b.h"};
  expect_msgs(lock(boss, {"//p/b.h"}, {}), {{MsgFlags::Ok, R"(["//p/b.h"])"}});
  expect_msgs(carol.send(CmdFlags::Edit, h),
              {{MsgFlags::Warning,
                fmt::format("//p/b.h -- locked by boss pending {} in workspace w host testhost, ignore.", p1)},
               {MsgFlags::Error, "no path to edit"}});
  expect_msgs(unlock(boss, {"//p/b.h"}, {}), {{MsgFlags::Ok, R"(["//p/b.h"])"}});
  const auto opened = carol.send(CmdFlags::Edit, h);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].detail,
            fmt::format("//p/b.h -- also edited by boss pending {} in workspace w host testhost.", p1));
  EXPECT_EQ(opened[1].mf, MsgFlags::Recv) << opened[1].detail;
  EXPECT_NE(opened[1].detail.find(R"("arc_file_list":["//p/b.h"])"), std::string::npos) << opened[1].detail;
  // A reverted file can be opened again by its former holder.
  expect_msgs(revert(boss, {"//p/b.h"}, {}), {{MsgFlags::Ok, R"([["//p/b.h","delete"]])"}});
  const auto again = boss.send(CmdFlags::Edit, h);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().mf, MsgFlags::Recv) << again.back().detail;
}

}  // namespace
