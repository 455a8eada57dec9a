// RepoDB: the handle on every server table.
//
// One field per table object plus the change counter, each a shared handle on
// a Guarded<T> (handle.hpp), so that a field can be handed on its own to a
// worker thread. The fields are in alphabetical order of their aliases, with
// the counter between change_time and edit; that order is the lock order, and
// each Guarded carries its field number so that lock_in_order can keep it.
//
// A table object joins RepoDB at the position of its alias, with its field
// number, and RepoDB::open builds it there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "joxlib/db/change_desc.hpp"
#include "joxlib/db/change_host.hpp"
#include "joxlib/db/change_status.hpp"
#include "joxlib/db/change_time.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/db/counter.hpp"
#include "joxlib/db/edit.hpp"
#include "joxlib/db/edit_op.hpp"
#include "joxlib/db/erasing.hpp"
#include "joxlib/db/file.hpp"
#include "joxlib/db/file_change.hpp"
#include "joxlib/db/file_op.hpp"
#include "joxlib/db/file_size.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/handle.hpp"
#include "joxlib/db/hash.hpp"
#include "joxlib/db/hash_writing.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/local.hpp"
#include "joxlib/db/lock.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/pending_writing.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/shelve.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/db/workspace.hpp"

namespace joxlib::db {

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

// Gives the file path of a table from its path key ("s_" and the alias).
using PathResolver = std::function<std::string(std::string_view key)>;

struct RepoDB {
  Shared<ChangeDescDB> change_desc;          // 1
  Shared<ChangeHostDB> change_host;          // 2
  Shared<ChangeStatusDB> change_status;      // 3
  Shared<ChangeTimeDB> change_time;          // 4
  Shared<CounterDB> counter;                 // 5
  Shared<EditDB> edit;                       // 6
  Shared<EditOpDB> edit_op;                  // 7
  Shared<ErasingDB> erasing;                 // 8
  Shared<FileDB> file;                       // 9
  Shared<FileChangeDB> file_change;          // 10
  Shared<FileOpDB> file_op;                  // 11
  Shared<FileSizeDB> file_size;              // 12
  Shared<GroupDB> group;                     // 13
  Shared<HashDB> hash;                       // 14
  Shared<HashWritingDB> hash_writing;        // 15
  Shared<HostDB> host;                       // 16
  Shared<LocalDB> local;                     // 17
  Shared<LockDB> lock;                       // 18
  Shared<LoginDB> login;                     // 19
  Shared<LoginErrorDB> login_error;          // 20
  Shared<PendingWritingDB> pending_writing;  // 21
  Shared<PrivilegeDB> privilege;             // 22
  Shared<ShelveDB> shelve;                   // 23
  Shared<UserDB> user;                       // 24
  Shared<WorkspaceDB> workspace;             // 25

  // The empty scratch file that is the main database of every MultiFileRead
  // (multi_file_read.hpp, reads over several files); it lies beside the table files
  // and is never written.
  std::string tx_main_path;

  // Kept connections for reads over several table files (multi_file_read.hpp).
  std::shared_ptr<ReadViews> read_views;

  // The commit log of every multi-file write (commit_log.hpp). It guards
  // itself and stands outside the lock order above.
  std::shared_ptr<CommitLogDB> commit_log;

  // The file of every table object that has one, in field order.
  const std::vector<std::string>& table_paths() const;

  // The table object of an alias, taken without its mutex: only for the
  // start-up repair, before any request runs, and to attach its file (whose
  // path and alias never change) to a connection of the caller's own.
  // nullptr when unknown.
  TableFile* table_unlocked(const std::string& alias) const;

  // Applies every commit record left in the log by a crash, in the order of
  // their numbers, then brings them home (a TRUNCATE checkpoint of every
  // table file) and empties the log. Gives the number of records found.
  // REQUIRES: no request runs yet. Throws JoxError: the server must not serve
  // tables that lack part of a write it was told was done.
  int64_t complete_commit_records();

  // Opens every table object in field order, each file at resolve("s_" +
  // alias), builds the counter with the next change number 1 (start-up
  // seeds it), and opens the commit log watching every table file, so that
  // its record numbers go on above what any file has applied. The first table that cannot be opened ends the construction:
  // the ones opened before it are closed and its JoxError is thrown unchanged.
  static RepoDB open(const PathResolver& resolve);

  // RepoDB::open with the files beside the executable (joxlib::get_path).
  static RepoDB new_();

 private:
  std::vector<std::string> paths_;
};

// Seeds the change counter at start-up: holding change_status and then the
// counter, sets the next change number to the highest stored change number
// plus 1, or to 1 when the table is empty. Gives that number. A failed read
// throws its JoxError: handing out numbers that were already submitted would
// corrupt the history, so start-up must not go on with a guess.
int64_t seed_counter(RepoDB& repo);

}  // namespace joxlib::db
