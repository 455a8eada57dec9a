// Building RepoDB: every table object in field order.
#include "joxlib/db/repo.hpp"

#include <filesystem>

#include "joxlib/path.hpp"

namespace joxlib::db {

namespace {

template <class T, class... Args>
Shared<T> make(int order, Args&&... args) {
  return std::make_shared<Guarded<T>>(order, std::forward<Args>(args)...);
}

}  // namespace

RepoDB RepoDB::open(const PathResolver& resolve) {
  // Each field is assigned as soon as its object is built; an exception
  // drops `repo`, closing what was opened, and no later object is built.
  RepoDB repo;
  repo.change_desc = make<ChangeDescDB>(1, resolve("s_change_desc"));
  repo.change_host = make<ChangeHostDB>(2, resolve("s_change_host"));
  repo.change_status = make<ChangeStatusDB>(3, resolve("s_change_status"));
  repo.change_time = make<ChangeTimeDB>(4, resolve("s_change_time"));
  repo.counter = make<CounterDB>(5, 1);
  repo.edit = make<EditDB>(6, resolve("s_edit"));
  repo.edit_op = make<EditOpDB>(7, resolve("s_edit_op"));
  repo.erasing = make<ErasingDB>(8, resolve("s_erasing"));
  repo.file = make<FileDB>(9, resolve("s_file"));
  repo.file_change = make<FileChangeDB>(10, resolve("s_file_change"));
  repo.file_op = make<FileOpDB>(11, resolve("s_file_op"));
  repo.file_size = make<FileSizeDB>(12, resolve("s_file_size"));
  repo.group = make<GroupDB>(13, resolve("s_group"));
  repo.hash = make<HashDB>(14, resolve("s_hash"));
  repo.hash_writing = make<HashWritingDB>(15);
  repo.host = make<HostDB>(16, resolve("s_host"));
  repo.local = make<LocalDB>(17, resolve("s_local"));
  repo.lock = make<LockDB>(18, resolve("s_lock"));
  repo.login = make<LoginDB>(19, resolve("s_login"));
  repo.login_error = make<LoginErrorDB>(20);
  repo.pending_writing = make<PendingWritingDB>(21, resolve("s_pending_writing"));
  repo.privilege = make<PrivilegeDB>(22, resolve("s_privilege"));
  repo.shelve = make<ShelveDB>(23, resolve("s_shelve"));
  repo.user = make<UserDB>(24, resolve("s_user"));
  repo.workspace = make<WorkspaceDB>(25, resolve("s_workspace"));

  std::filesystem::path dir = std::filesystem::path(repo.change_desc->lock()->path()).parent_path();
  repo.tx_main_path = (dir / "multi_tx.db").string();
  return repo;
}

int64_t seed_counter(RepoDB& repo) {
  auto held = lock_in_order(*repo.change_status, *repo.counter);
  auto& [status, counter] = held.tables;
  const std::optional<int64_t> last = status.read_last_change();
  const int64_t next = last ? *last + 1 : 1;
  counter.set(next);
  return next;
}

RepoDB RepoDB::new_() {
  return open([](std::string_view key) { return get_path(key).string(); });
}

}  // namespace joxlib::db
