// Creating, checking and deleting pending changes.
#include "joxlib/func/pending.hpp"

#include <fmt/format.h>
#include "joxlib/logger.hpp"

#include "joxlib/clock.hpp"

namespace joxlib::func::change {

namespace {

std::string number_list(const std::vector<int64_t>& numbers) {
  return fmt::format("[{}]", fmt::join(numbers, ", "));
}

}  // namespace

void record_change_rows(db::CommitRecord& record, db::ChangeDescDB& cd, db::ChangeHostDB& ch,
                        db::ChangeStatusDB& cs, db::ChangeTimeDB& ct, int64_t change, const std::string& desc,
                        int64_t host_id, int64_t status, int64_t time) {
  record.add(cs, "insert into cs values (?1, ?2)", {change, status});
  record.add(cd, "insert into cd values (?1, ?2)", {change, desc});
  record.add(ch, "insert into ch values (?1, ?2)", {change, host_id});
  record.add(ct, "insert into ct values (?1, ?2)", {change, time});
}

void record_change_deletion(db::CommitRecord& record, db::ChangeDescDB& cd, db::ChangeHostDB& ch,
                            db::ChangeStatusDB& cs, db::ChangeTimeDB& ct, int64_t change) {
  record.add(cs, "delete from cs where change=(?1)", {change});
  record.add(cd, "delete from cd where change=(?1)", {change});
  record.add(ch, "delete from ch where change=(?1)", {change});
  record.add(ct, "delete from ct where change=(?1)", {change});
}

int64_t create_pending(const std::string& description, int64_t host_id, db::RepoDB& repo) {
  const std::string desc = description.empty() ? "Default description." : description;
  // The counter is held alone and released before the change tables are
  // taken: the number is ours from here on, whatever happens later.
  const int64_t change = repo.counter->lock()->get();
  const int64_t now = get_utc_time();

  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time);
  held.with([&](db::ChangeDescDB& cd, db::ChangeHostDB& ch, db::ChangeStatusDB& cs, db::ChangeTimeDB& ct) {
    db::CommitRecord record;
    record_change_rows(record, cd, ch, cs, ct, change, desc, host_id, 0, now);
    repo.commit_log->write(record);
  });
  return change;
}

void check_pending(int64_t pending, int64_t host_id, db::RepoDB& repo) {
  // The status and the owner are read under one hold: a change deleted in
  // between must read as gone, not as a change without its host.
  int64_t owner = 0;
  {
    auto held = db::lock_in_order(*repo.change_host, *repo.change_status);
    auto& [ch, cs] = held.tables;
    const bool exists = cs.pending_exists(pending);
    joxlib::log::trace("check pending exists --> {}", exists);
    if (!exists) throw JoxError(fmt::format("pending {} doesn't exist", pending));
    try {
      owner = ch.query_by_change(pending);
    } catch (const JoxError&) {
      throw JoxError(fmt::format("missing host for pending {}", pending));
    }
  }
  if (owner == host_id) return;

  const db::HostItem mine = repo.host->lock()->query_by_id(host_id);
  db::HostItem theirs;
  try {
    theirs = repo.host->lock()->query_by_id(owner);
  } catch (const JoxError&) {
    throw JoxError(fmt::format("missing host item for pending {}", pending));
  }
  if (mine.user != theirs.user) throw JoxError(fmt::format("pending {} not in user {} pending", pending, mine.user));
  if (mine.host != theirs.host) throw JoxError(fmt::format("pending {} not in host {}", pending, mine.host));
  throw JoxError(fmt::format("pending {} not in workspace {}", pending, mine.workspace));
}

bool is_own_pending(db::ChangeHostDB& ch, db::ChangeStatusDB& cs, int64_t pending, int64_t host_id) {
  if (!cs.pending_exists(pending)) return false;
  const auto owner = ch.query_by_changelist({pending});
  return owner.front() == host_id;
}

void check_pending_held(db::ChangeHostDB& ch, db::ChangeStatusDB& cs, int64_t pending, int64_t host_id) {
  if (!is_own_pending(ch, cs, pending, host_id)) throw JoxError(fmt::format("pending {} doesn't exist", pending));
}

namespace {

// The numbers of `pendings` for which `flags` is set, in order.
std::vector<int64_t> flagged(const std::vector<int64_t>& pendings, const std::vector<bool>& flags, bool wanted) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < pendings.size(); ++i) {
    if ((i < flags.size() && flags[i]) == wanted) out.push_back(pendings[i]);
  }
  return out;
}

// The tests of a deletion, run under the hold that deletes: a change that is
// still pending, holds no opened file and no shelved file.
void check_deletable(db::ChangeStatusDB& cs, db::EditDB& edit, db::ShelveDB& shelve,
                     const std::vector<int64_t>& pendings) {
  const std::vector<int64_t> missing = flagged(pendings, cs.pendinglist_exists(pendings), false);
  if (!missing.empty()) throw JoxError(fmt::format("pending {} doesn't exist", number_list(missing)));

  const auto files = edit.query_file_id_list_by_pendinglist(pendings);
  std::vector<int64_t> with_files;
  std::vector<int64_t> unreadable;
  for (size_t i = 0; i < pendings.size(); ++i) {
    if (!files[i]) {
      unreadable.push_back(pendings[i]);
    } else if (!files[i]->empty()) {
      with_files.push_back(pendings[i]);
    }
  }
  if (!with_files.empty()) {
    throw JoxError(fmt::format("pending {} contain files, can not be deleted", number_list(with_files)));
  }
  // A pending change whose opened files could not be read may still hold
  // some: deleting it would leave opened files without their change.
  if (!unreadable.empty()) {
    throw JoxError(fmt::format("pending {} opened files unreadable, can not be deleted", number_list(unreadable)));
  }
  const std::vector<int64_t> shelved = flagged(pendings, shelve.query_pending_list_exists(pendings), true);
  if (!shelved.empty()) {
    throw JoxError(
        fmt::format("{} contains shelved files, you should delete shelved files first", number_list(shelved)));
  }
}

}  // namespace

void delete_pending(const std::vector<int64_t>& pendings, db::RepoDB& repo) {
  // The tests and the deletion under one hold: no request can open or shelve
  // a file in a change between its test and its deletion.
  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time,
                                *repo.edit, *repo.shelve);
  held.with([&](db::ChangeDescDB& cd, db::ChangeHostDB& ch, db::ChangeStatusDB& cs, db::ChangeTimeDB& ct,
                db::EditDB& edit, db::ShelveDB& shelve) {
    check_deletable(cs, edit, shelve, pendings);
    db::CommitRecord record;
    for (const int64_t number : pendings) record_change_deletion(record, cd, ch, cs, ct, number);
    repo.commit_log->write(record);
  });
}

}  // namespace joxlib::func::change
