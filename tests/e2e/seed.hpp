// Opened files written straight into a server directory's tables: a
// workspace, host records, arc files, pending changes, opened-file rows with
// their operations, locks and have-list rows -- the state the add, edit and
// delete commands would leave -- so that the commands working on opened files
// can be tested on their own. Also submitted versions, a grant on any path, and readers of what
// the tables hold afterwards.
//
// Seed before ServerDir::start and drop the Seed before starting (the server
// seeds its change counter from the tables when it starts); open a new one to
// read the tables after the requests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/fixture.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/workspace.hpp"

namespace e2e {

class Seed {
 public:
  explicit Seed(const std::filesystem::path& dir)
      : repo(joxlib::db::RepoDB::open([dir](std::string_view key) {
          return (dir / (std::string(key.substr(2)) + ".db")).string();
        })) {
    joxlib::db::seed_counter(repo);
  }

  // A workspace row written by `user` from the client host "testhost".
  void workspace(const std::string& name, const std::string& root, const std::string& mapping,
                 const std::string& user = "admin") {
    joxlib::WorkspaceItem item;
    item.name = name;
    item.root = root;
    item.mapping = mapping;
    item.description = "seeded";
    item.user = user;
    item.host = "testhost";
    item.time = joxlib::get_utc_time();
    repo.workspace->lock()->add_item(item);
  }

  // The id of the host record of the triple, created when absent.
  int64_t host(const std::string& user, const std::string& client_host, const std::string& workspace) {
    return repo.host->lock()->add_if_not_exist(user, client_host, workspace);
  }

  // A new, empty pending change owned by the host record.
  int64_t pending(int64_t host_id, const std::string& desc = "") {
    return joxlib::func::change::create_pending(desc, host_id, repo);
  }

  // The file id of an arc path, stored when absent.
  int64_t file(const std::string& arc_path) { return repo.file->lock()->add_if_not_exist({arc_path}).front(); }

  // Opens the file in the pending change with the operation ("add", "edit",
  // "delete"), both rows in one transaction; gives the edit id.
  int64_t open(int64_t file_id, int64_t pending, const std::string& op) {
    auto held = joxlib::db::lock_in_order(*repo.edit, *repo.edit_op);
    auto& [edit, edit_op] = held.tables;
    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    edit.attach(tx.conn());
    edit_op.attach(tx.conn());
    tx.begin();
    int64_t edit_id = 0;
    {
      joxlib::db::Statement ins_edit(tx.conn(), "insert into edit.edit values (?1, ?2, ?3)");
      ins_edit.bind(1);
      ins_edit.bind(2, file_id);
      ins_edit.bind(3, pending);
      edit_id = joxlib::db::insert_one(tx.conn(), ins_edit);
      joxlib::db::Statement ins_op(tx.conn(), "insert into edit_op.edit_op values (?1, ?2)");
      ins_op.bind(1, edit_id);
      ins_op.bind(2, op);
      joxlib::db::insert_one(tx.conn(), ins_op);
    }
    tx.commit();
    return edit_id;
  }

  // A submitted version of the file: its change row and its size (none for a
  // version made by a delete).
  void version(int64_t file_id, int64_t v, int64_t change, std::optional<int64_t> size) {
    auto held = joxlib::db::lock_in_order(*repo.file_change, *repo.file_size);
    auto& [file_change, file_size] = held.tables;
    joxlib::db::MultiFileRead tx(repo.tx_main_path);
    file_change.attach(tx.conn());
    file_size.attach(tx.conn());
    tx.begin();
    {
      joxlib::db::Statement ins_change(tx.conn(), "insert into file_change.change values (?1, ?2, ?3)");
      ins_change.bind(1, file_id);
      ins_change.bind(2, v);
      ins_change.bind(3, change);
      joxlib::db::insert_one(tx.conn(), ins_change);
      joxlib::db::Statement ins_size(tx.conn(), "insert into file_size.size values (?1, ?2, ?3)");
      ins_size.bind(1, file_id);
      ins_size.bind(2, v);
      ins_size.bind(3, size);
      joxlib::db::insert_one(tx.conn(), ins_size);
    }
    tx.commit();
  }

  // The file's lock, held through the opened file `edit_id`.
  void lock(int64_t edit_id, int64_t file_id) { repo.lock->lock()->add({edit_id}, {file_id}); }

  // The have-list row: the host holds version `v` of the file.
  void have(int64_t file_id, int64_t v, int64_t host_id) {
    repo.local->lock()->add({{file_id, v, host_id, joxlib::get_utc_time()}});
  }

  // A grant of `level` on `path` to the group.
  void grant(const std::string& group, joxlib::PrivilegeLevel level, const std::string& path) {
    joxlib::PrivilegeItem item;
    item.group_name = group;
    item.permission = level;
    item.path = path;
    item.user = "admin";
    item.host = "test";
    item.time = joxlib::get_utc_time();
    repo.privilege->lock()->add_item(item);
  }

  // --- reading back ---

  // The edit ids opened in the pending change, ascending.
  std::vector<int64_t> opened(int64_t pending) {
    const auto rows = repo.edit->lock()->query_item_by_pending_list({pending});
    std::vector<int64_t> ids;
    if (rows.front()) {
      for (const auto& row : *rows.front()) ids.push_back(row.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The operation row of an edit id, if it is still there.
  std::optional<std::string> op(int64_t edit_id) { return repo.edit_op->lock()->query_by_id_list({edit_id}).front(); }

  // The edit id holding the file's lock, if any.
  std::optional<int64_t> holder(int64_t file_id) { return repo.lock->lock()->query({file_id}).front(); }

  // The number of lock rows of the file.
  int64_t lock_rows(int64_t file_id) {
    auto held = repo.lock->lock();
    joxlib::db::Statement st(held->conn(), "select count(*) from lock where f_id=(?1)");
    st.bind(1, file_id);
    st.executeStep();
    return joxlib::db::col_i64(st, 0);
  }

  // The version the host holds of the file, if it has a have-list row.
  std::optional<int64_t> held_version(int64_t file_id, int64_t host_id) {
    return repo.local->lock()->query_version_by_fid_opt_host({file_id}, host_id).front();
  }

  joxlib::db::RepoDB repo;
};

}  // namespace e2e
