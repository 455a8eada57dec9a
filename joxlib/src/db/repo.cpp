// Building RepoDB: every table object in field order.
#include "joxlib/db/repo.hpp"

#include <filesystem>

#include "joxlib/path.hpp"

namespace joxlib::db {

namespace {

template <class T, class... Args>
Shared<T> make(int order, Args&&... args) {
  // The order value goes to Guarded along with the constructor arguments.
  return std::make_shared<Guarded<T>>(order, std::forward<Args>(args)...);
}

// A table object with a file, built from the resolver and named by its alias.
template <class T>
Shared<T> make_file(int order, const char* alias, const PathResolver& resolve) {
  // The resolver key is "s_" plus the alias, so "host" is resolved as "s_host".
  auto table = make<T>(order, resolve(std::string("s_") + alias));
  table->lock()->set_alias(alias);
  return table;
}

// Calls f(alias, table file) for every table object with a file, in field order.
template <class F>
void each_file(const RepoDB& repo, F&& f) {
  const auto visit = [&](const auto& guarded) {
    auto held = guarded->lock();
    // Tables with an empty path are skipped. The table's lock is held while f runs.
    if (!held->path().empty()) f(held->alias(), static_cast<TableFile&>(*held));
  };
  // counter, hash_writing and login_error are left out because they are built without a file.
  visit(repo.change_desc);
  visit(repo.change_host);
  visit(repo.change_status);
  visit(repo.change_time);
  visit(repo.edit);
  visit(repo.edit_op);
  visit(repo.erasing);
  visit(repo.file);
  visit(repo.file_change);
  visit(repo.file_op);
  visit(repo.file_size);
  visit(repo.group);
  visit(repo.hash);
  visit(repo.host);
  visit(repo.local);
  visit(repo.lock);
  visit(repo.login);
  visit(repo.pending_writing);
  visit(repo.privilege);
  visit(repo.shelve);
  visit(repo.user);
  visit(repo.workspace);
}

}  // namespace

RepoDB RepoDB::open(const PathResolver& resolve) {
  // Each field is assigned as soon as its object is built; an exception
  // drops `repo`, closing what was opened, and no later object is built.
  RepoDB repo;
  repo.change_desc = make_file<ChangeDescDB>(1, "change_desc", resolve);
  repo.change_host = make_file<ChangeHostDB>(2, "change_host", resolve);
  repo.change_status = make_file<ChangeStatusDB>(3, "change_status", resolve);
  repo.change_time = make_file<ChangeTimeDB>(4, "change_time", resolve);
  repo.counter = make<CounterDB>(5, 1);
  repo.edit = make_file<EditDB>(6, "edit", resolve);
  repo.edit_op = make_file<EditOpDB>(7, "edit_op", resolve);
  repo.erasing = make_file<ErasingDB>(8, "erasing", resolve);
  repo.file = make_file<FileDB>(9, "file", resolve);
  repo.file_change = make_file<FileChangeDB>(10, "file_change", resolve);
  repo.file_op = make_file<FileOpDB>(11, "file_op", resolve);
  repo.file_size = make_file<FileSizeDB>(12, "file_size", resolve);
  repo.group = make_file<GroupDB>(13, "group", resolve);
  repo.hash = make_file<HashDB>(14, "hash", resolve);
  repo.hash_writing = make<HashWritingDB>(15);
  repo.host = make_file<HostDB>(16, "host", resolve);
  repo.local = make_file<LocalDB>(17, "local", resolve);
  repo.lock = make_file<LockDB>(18, "lock", resolve);
  repo.login = make_file<LoginDB>(19, "login", resolve);
  repo.login_error = make<LoginErrorDB>(20);
  repo.pending_writing = make_file<PendingWritingDB>(21, "pending_writing", resolve);
  repo.privilege = make_file<PrivilegeDB>(22, "privilege", resolve);
  repo.shelve = make_file<ShelveDB>(23, "shelve", resolve);
  repo.user = make_file<UserDB>(24, "user", resolve);
  repo.workspace = make_file<WorkspaceDB>(25, "workspace", resolve);

  // multi_tx.db is placed in the same directory as the change_desc file.
  std::filesystem::path dir = std::filesystem::path(repo.change_desc->lock()->path()).parent_path();
  repo.tx_main_path = (dir / "multi_tx.db").string();
  repo.read_views = std::make_shared<ReadViews>(repo.tx_main_path);
  repo.commit_log = std::make_shared<CommitLogDB>(resolve("s_commit_log"));
  std::vector<WalFile> files;
  std::vector<int64_t> applied;
  // paths_, files and applied are filled in the same order, so the n-th entries of each belong to
  // the same file.
  each_file(repo, [&](const std::string& alias, TableFile& file) {
    repo.paths_.push_back(file.path());
    files.push_back(WalFile{alias, file.path(), file.wal()});
    applied.push_back(file.applied_record());
  });
  repo.commit_log->watch(std::move(files), applied);
  return repo;
}

const std::vector<std::string>& RepoDB::table_paths() const { return paths_; }

TableFile* RepoDB::table_unlocked(const std::string& alias) const {
  // The table's lock is released when each_file returns, so the caller gets a pointer it must
  // guard itself. No alias match gives nullptr.
  TableFile* found = nullptr;
  each_file(*this, [&](const std::string& name, TableFile& file) {
    if (name == alias) found = &file;
  });
  return found;
}

int64_t RepoDB::complete_commit_records() {
  const auto records = commit_log->leftovers();
  for (const auto& [number, record] : records) {
    CommitLogDB::apply(record, number, [&](const std::string& alias) { return table_unlocked(alias); });
    // What this start applied, or a crash left unsynced, comes home with the
    // whole WAL of each file.
    FileFrames frames;
    for (const std::string& alias : record.aliases()) frames.emplace(alias, kWholeWal);
    commit_log->await_home(number, frames);
  }
  // bring_all_home runs only when at least one leftover record was applied.
  if (!records.empty()) commit_log->bring_all_home();
  // The result is the number of leftover records completed; 0 means the log had none.
  return static_cast<int64_t>(records.size());
}

int64_t seed_counter(RepoDB& repo) {
  // Both tables are held together for the read and the set.
  auto held = lock_in_order(*repo.change_status, *repo.counter);
  auto& [status, counter] = held.tables;
  const std::optional<int64_t> last = status.read_last_change();
  // Example: a last change of 41 seeds 42. With no change recorded the counter starts at 1.
  const int64_t next = last ? *last + 1 : 1;
  counter.set(next);
  return next;
}

RepoDB RepoDB::new_() {
  // Each table key is resolved to a file path through get_path.
  return open([](std::string_view key) { return get_path(key).string(); });
}

}  // namespace joxlib::db
