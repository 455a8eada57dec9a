// The workspace commands over TCP: add, delete, edit, query and list, their
// refusals in order, the owner's pass on edit and delete (anyone else needs
// "admin"), and the pending test that keeps a workspace with opened or
// shelved files from delete and rename.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/accounts.hpp"
#include "e2e/fixture.hpp"
#include "joxlib/db/conn.hpp"
#include "joxlib/db/edit.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/db/workspace.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/workspace.hpp"
#include "joxlib/workspace.hpp"

using e2e::Client;
using e2e::ServerDir;
using joxlib::CmdFlags;
using joxlib::JoxMsg;
using joxlib::MsgFlags;
using joxlib::WorkspaceHeader;
using joxlib::WorkspaceItem;

namespace {

WorkspaceHeader ws(const std::string& name, const std::string& root = "", const std::string& mapping = "",
                   const std::string& desc = "", int64_t lock = 0) {
  WorkspaceHeader h;
  h.name = name;
  h.root = root;
  h.mapping = mapping;
  h.desc = desc;
  h.lock = lock;
  return h;
}

// An edit request that changes nothing unless the caller sets a field.
WorkspaceHeader unchanged(const std::string& name) {
  WorkspaceHeader h = ws(name);
  h.lock = -1;
  return h;
}

WorkspaceHeader page(int64_t max_number, int64_t offset, bool descending) {
  WorkspaceHeader h;
  h.max_number = max_number;
  h.offset = offset;
  h.descending = descending;
  return h;
}

void expect_reply(const JoxMsg& msg, MsgFlags mf, const std::string& text) {
  EXPECT_EQ(joxlib::msg_flags_name(msg.mf), joxlib::msg_flags_name(mf)) << msg.detail;
  EXPECT_EQ(msg.detail, text);
}

joxlib::db::RepoDB open_tables(const std::filesystem::path& dir) {
  return joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
}

// boss is the administrator; alice and carol belong to "reader" (Access on
// "//"), bob to "blocked" (only a NoAccess grant). The workspace "bobs" was
// last written by bob.
class WorkspaceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server.create_admin("boss", "secret1");
    e2e::seed_group(server, "reader", joxlib::PrivilegeLevel::Access);
    e2e::seed_group(server, "blocked", joxlib::PrivilegeLevel::NoAccess);
    e2e::add_account(server.dir(), "alice", "2");
    e2e::add_account(server.dir(), "carol", "2");
    e2e::add_account(server.dir(), "bob", "3");
    {
      joxlib::db::WorkspaceDB workspaces((server.dir() / "workspace.db").string());
      WorkspaceItem row;
      row.name = "bobs";
      row.root = "/home/bob/";
      row.mapping = "//b/ --> b/";
      row.user = "bob";
      row.host = "elsewhere";
      row.time = 1000;
      workspaces.add_item(row);
    }
    seed();
    server.start();
    boss.uid = server.login("boss", "secret1");
    alice.uid = e2e::open_session(server.dir(), "alice");
    carol.uid = e2e::open_session(server.dir(), "carol");
    bob.uid = e2e::open_session(server.dir(), "bob");
  }

  // Extra tables written before the server starts.
  virtual void seed() {}

  WorkspaceItem query(const std::string& name) {
    const JoxMsg msg = alice.one(CmdFlags::WorkspaceQuery, ws(name));
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    return msg.mf == MsgFlags::Ok ? joxlib::from_json<WorkspaceItem>(msg.detail) : WorkspaceItem{};
  }

  std::vector<std::string> names(const WorkspaceHeader& h) {
    const JoxMsg msg = alice.one(CmdFlags::WorkspaceList, h);
    EXPECT_EQ(msg.mf, MsgFlags::Ok) << msg.detail;
    std::vector<std::string> out;
    if (msg.mf != MsgFlags::Ok) return out;
    for (const WorkspaceItem& item : joxlib::from_json<std::vector<WorkspaceItem>>(msg.detail)) out.push_back(item.name);
    return out;
  }

  void add(const Client& who, const WorkspaceHeader& h) {
    expect_reply(who.one(CmdFlags::WorkspaceAdd, h), MsgFlags::Ok, "add workspace " + h.name + " success.");
  }

  ServerDir server;
  Client boss{server, "boss", ""};
  Client alice{server, "alice", ""};
  Client carol{server, "carol", ""};
  Client bob{server, "bob", ""};
};

TEST_F(WorkspaceCommands, AddStoresTheRowAndQueryReturnsIt) {
  add(alice, ws("dev", "  C:\\ws\\\\ ", "//p/ --> p/", "my tree", 7));
  const WorkspaceItem row = query("dev");
  EXPECT_EQ(row.name, "dev");
  EXPECT_EQ(row.root, "C:/ws/");
  EXPECT_EQ(row.mapping, "//p/ --> p/");
  EXPECT_EQ(row.description, "my tree");
  EXPECT_EQ(row.lock, 7);
  EXPECT_EQ(row.user, "alice");
  EXPECT_EQ(row.host, "testhost");
  EXPECT_GT(row.time, 0);

  // The reply is the row's own JSON text, keys in field order.
  const JoxMsg raw = alice.one(CmdFlags::WorkspaceQuery, ws("dev"));
  EXPECT_EQ(raw.detail, joxlib::to_json(row));
  EXPECT_EQ(raw.detail.rfind(R"({"id":)", 0), 0u) << raw.detail;

  // Blanks around a name make another workspace; a mapping of no valid line is accepted.
  add(alice, ws(" dev ", "/r", "nothing valid here"));
  EXPECT_EQ(query(" dev ").root, "/r/");
  EXPECT_EQ(query("dev").lock, 7);
}

TEST_F(WorkspaceCommands, AddRefusalsInOrder) {
  add(alice, ws("dev", "/r", "//p/ --> p/"));
  struct Case {
    const char* what;
    Client* who;
    WorkspaceHeader request;
    std::string text;
  } cases[] = {
      {"no grant above NoAccess", &bob, ws("", "", ""), "user bob doesn't have permission to add workspace"},
      {"blank name", &alice, ws(" \t ", "/r", "m"), "workspace name is empty."},
      {"taken name before the root is looked at", &alice, ws("dev", "", ""), "workspace dev already exists"},
      {"blank root", &alice, ws("new", "  ", ""), "workspace root is empty."},
      {"blank mapping", &alice, ws("new", "/r", " \n "), "workspace mapping is empty."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_reply(c.who->one(CmdFlags::WorkspaceAdd, c.request), MsgFlags::Error, c.text);
  }
  EXPECT_EQ(names(page(-1, 0, false)), (std::vector<std::string>{"bobs", "dev"}));
}

TEST_F(WorkspaceCommands, ListPagesInNameOrder) {
  for (const char* name : {"b", "d", "a", " c"}) add(alice, ws(name, "/r", "//x/ --> x/"));
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(page(-1, 0, false)), (Names{" c", "a", "b", "bobs", "d"}));
  EXPECT_EQ(names(page(-1, 0, true)), (Names{"d", "bobs", "b", "a", " c"}));
  EXPECT_EQ(names(page(2, -3, true)), (Names{"d", "bobs"}));
  EXPECT_EQ(names(page(2, 1, false)), (Names{"a", "b"}));
  expect_reply(alice.one(CmdFlags::WorkspaceList, page(0, 0, false)), MsgFlags::Ok, "[]");
}

TEST_F(WorkspaceCommands, QueryAndListRefusals) {
  expect_reply(alice.one(CmdFlags::WorkspaceQuery, ws("nope")), MsgFlags::Error, "workspace nope doesn't exist");
  expect_reply(bob.one(CmdFlags::WorkspaceQuery, ws("bobs")), MsgFlags::Error,
               "user bob doesn't have permission to query workspace");
  expect_reply(bob.one(CmdFlags::WorkspaceList, page(-1, 0, false)), MsgFlags::Error,
               "user bob doesn't have permission to list workspace");
  // Delete and edit of a missing name say the same with a period.
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("nope")), MsgFlags::Error, "workspace nope doesn't exist.");
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, unchanged("nope")), MsgFlags::Error,
               "workspace nope doesn't exist.");
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("  ")), MsgFlags::Error, "workspace name is empty.");
}

TEST_F(WorkspaceCommands, EditChangesOnlyWhatDiffers) {
  add(alice, ws("dev", "/r/", "//p/ --> p/", "d", 3));
  add(alice, ws("other", "/o", "//o/ --> o/"));
  const WorkspaceItem before = query("dev");

  // Nothing given, or only what is stored already: the row is not written.
  for (WorkspaceHeader h : {unchanged("dev"), ws("dev", "/r/", "//p/ --> p/", "d", 3)}) {
    h.new_name = "dev";
    expect_reply(alice.one(CmdFlags::WorkspaceEdit, h), MsgFlags::Warning, "no change to workspace dev.");
  }
  EXPECT_EQ(joxlib::to_json(query("dev")), joxlib::to_json(before));

  WorkspaceHeader rename = unchanged("dev");
  rename.new_name = "other";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, rename), MsgFlags::Error, "workspace other already exists.");

  // Only the lock differs: written and stamped with the owner.
  WorkspaceHeader lock = unchanged("dev");
  lock.lock = 9;
  lock.desc = "d";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, lock), MsgFlags::Ok, "update workspace dev success.");
  WorkspaceItem after = query("dev");
  EXPECT_EQ(after.lock, 9);
  EXPECT_EQ(after.user, "alice");
  EXPECT_GE(after.time, before.time);
  EXPECT_EQ(after.mapping, before.mapping);

  // The root is compared with the stored form: "/r" differs from "/r/".
  WorkspaceHeader root = unchanged("dev");
  root.root = "/r";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, root), MsgFlags::Ok, "update workspace dev success.");
  EXPECT_EQ(query("dev").root, "/r/");

  // A rename keeps the id; the reply names the workspace as it was called.
  WorkspaceHeader move = unchanged("dev");
  move.new_name = "prod";
  move.mapping = "//q/ --> q/";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, move), MsgFlags::Ok, "update workspace dev success.");
  expect_reply(alice.one(CmdFlags::WorkspaceQuery, ws("dev")), MsgFlags::Error, "workspace dev doesn't exist");
  after = query("prod");
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.mapping, "//q/ --> q/");
  EXPECT_EQ(after.lock, 9);
}

TEST_F(WorkspaceCommands, OnlyTheOwnerOrAnAdministratorChangesAWorkspace) {
  // bob holds no grant above NoAccess but owns "bobs".
  WorkspaceHeader h = unchanged("bobs");
  h.desc = "by bob";
  expect_reply(bob.one(CmdFlags::WorkspaceEdit, h), MsgFlags::Ok, "update workspace bobs success.");

  // alice, with an ordinary grant, may neither point bob's client elsewhere
  // nor delete his workspace.
  WorkspaceHeader steal = unchanged("bobs");
  steal.root = "/home/alice/";
  steal.mapping = "//b/ --> stolen/";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, steal), MsgFlags::Error,
               "user alice doesn't have permission to edit workspace bobs.");
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("bobs")), MsgFlags::Error,
               "user alice doesn't have permission to delete workspace.");
  WorkspaceItem row = query("bobs");
  EXPECT_EQ(row.root, "/home/bob/");
  EXPECT_EQ(row.user, "bob");
  EXPECT_EQ(row.description, "by bob");

  // The administrator may; the workspace stays bob's, so bob still edits it.
  h.desc = "by boss";
  expect_reply(boss.one(CmdFlags::WorkspaceEdit, h), MsgFlags::Ok, "update workspace bobs success.");
  row = query("bobs");
  EXPECT_EQ(row.description, "by boss");
  EXPECT_EQ(row.user, "bob");
  EXPECT_EQ(row.host, "testhost");  // bob's own edit stamped his client host
  h.desc = "by bob again";
  expect_reply(bob.one(CmdFlags::WorkspaceEdit, h), MsgFlags::Ok, "update workspace bobs success.");
  expect_reply(boss.one(CmdFlags::WorkspaceDelete, ws("bobs")), MsgFlags::Ok, "delete workspace bobs success.");

  // A permission refusal comes only after the row is found.
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, unchanged("nope")), MsgFlags::Error,
               "workspace nope doesn't exist.");
}

TEST_F(WorkspaceCommands, OwnerDeletesWithoutGrant) {
  expect_reply(bob.one(CmdFlags::WorkspaceDelete, ws("bobs")), MsgFlags::Ok, "delete workspace bobs success.");
  expect_reply(alice.one(CmdFlags::WorkspaceQuery, ws("bobs")), MsgFlags::Error, "workspace bobs doesn't exist");
  // Once deleted, the name is free again.
  add(alice, ws("bobs", "/r", "//x/ --> x/"));
}

// Pending changes seeded before start: in "busy", carol's pending change has
// an opened file (edit row `busy_edit`); in "shelved", one has a shelved file
// and no opened one; in "idle", a pending change has no opened file; in
// "done", the change holding the file is submitted.
class WorkspaceDelete : public WorkspaceCommands {
 protected:
  void seed() override {
    joxlib::db::WorkspaceDB workspaces((server.dir() / "workspace.db").string());
    for (const char* name : {"busy", "idle", "done", "shelved"}) {
      WorkspaceItem row;
      row.name = name;
      row.root = "/w/";
      row.mapping = "//a/ --> a/";
      row.user = "alice";
      row.host = "testhost";
      workspaces.add_item(row);
    }
    joxlib::db::RepoDB repo = open_tables(server.dir());
    auto pending_in = [&](const std::string& user, const std::string& workspace) {
      const int64_t host_id = repo.host->lock()->add_if_not_exist(user, "carolhost", workspace);
      return joxlib::func::change::create_pending("", host_id, repo);
    };
    auto open_file = [&](int64_t pending) {
      auto edits = repo.edit->lock();
      joxlib::db::Statement st(edits->conn(), "insert into edit values (NULL, ?1, ?2)");
      st.bind(1, int64_t{1});
      st.bind(2, pending);
      return joxlib::db::insert_one(edits->conn(), st);
    };
    busy_edit = open_file(pending_in("carol", "busy"));
    pending_in("carol", "idle");
    shelf_pending = pending_in("carol", "shelved");
    shelf_id = repo.shelve->lock()->add_or_update_items({{0, shelf_pending, 1, "h"}}).front();
    const int64_t done = pending_in("carol", "done");
    open_file(done);
    auto statuses = repo.change_status->lock();
    joxlib::db::Statement st(statuses->conn(), "update cs set status=1 where change=?1");
    st.bind(1, done);
    st.exec();
  }

  int64_t busy_edit = 0;
  int64_t shelf_pending = 0;
  int64_t shelf_id = 0;
};

WorkspaceHeader renaming(const std::string& from, const std::string& to) {
  WorkspaceHeader h = unchanged(from);
  h.new_name = to;
  return h;
}

TEST_F(WorkspaceDelete, PendingWorkKeepsTheNameForDeleteAndRename) {
  // Opened files or shelved files, whoever's: neither delete nor rename, so
  // the work is never stranded under a name no workspace has.
  for (const char* name : {"busy", "shelved"}) {
    SCOPED_TRACE(name);
    expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws(name)), MsgFlags::Error,
                 std::string("failed to delete workspace ") + name + ", workspace contains pending");
    expect_reply(alice.one(CmdFlags::WorkspaceEdit, renaming(name, "moved")), MsgFlags::Error,
                 std::string("failed to rename workspace ") + name + ", workspace contains pending");
    EXPECT_EQ(query(name).name, name);
  }
  // Other edits of a busy workspace go on.
  WorkspaceHeader desc = unchanged("busy");
  desc.desc = "still busy";
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, desc), MsgFlags::Ok, "update workspace busy success.");

  // Once the shelf row is gone the workspace can be renamed, then deleted.
  ASSERT_EQ(open_tables(server.dir()).shelve->lock()->delete_by_ids({shelf_id}), std::vector<bool>{true});
  expect_reply(alice.one(CmdFlags::WorkspaceEdit, renaming("shelved", "moved")), MsgFlags::Ok,
               "update workspace shelved success.");
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("moved")), MsgFlags::Ok, "delete workspace moved success.");
}

TEST_F(WorkspaceDelete, RefusedWhileAnyPendingChangeHasOpenedFiles) {
  // alice wrote "busy"; the opened file is carol's and still stops her.
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("busy")), MsgFlags::Error,
               "failed to delete workspace busy, workspace contains pending");
  EXPECT_EQ(query("busy").name, "busy");

  // Without opened files (the file reverted) the delete goes through.
  {
    joxlib::db::EditDB edits((server.dir() / "edit.db").string());
    joxlib::db::Statement st(edits.conn(), "delete from edit where id=?1");
    st.bind(1, busy_edit);
    ASSERT_EQ(st.exec(), 1);
  }
  expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws("busy")), MsgFlags::Ok, "delete workspace busy success.");
}

TEST_F(WorkspaceDelete, EmptyPendingAndSubmittedChangesDoNotStopIt) {
  for (const char* name : {"idle", "done"}) {
    expect_reply(alice.one(CmdFlags::WorkspaceDelete, ws(name)), MsgFlags::Ok,
                 std::string("delete workspace ") + name + " success.");
  }
  EXPECT_EQ(names(page(-1, 0, false)), (std::vector<std::string>{"bobs", "busy", "shelved"}));
}

}  // namespace
