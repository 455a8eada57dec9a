// Creating, checking and deleting pending changes.
#include "joxlib/func/pending.hpp"

#include <fmt/format.h>
#include "joxlib/logger.hpp"

#include "joxlib/clock.hpp"
#include "joxlib/db/multi_tx.hpp"

namespace joxlib::func::change {

namespace {

std::string number_list(const std::vector<int64_t>& numbers) {
  return fmt::format("[{}]", fmt::join(numbers, ", "));
}

}  // namespace

int64_t create_pending(const std::string& description, int64_t host_id, db::RepoDB& repo) {
  const std::string desc = description.empty() ? "Default description." : description;
  // The counter is held alone and released before the change tables are
  // taken: the number is ours from here on, whatever happens later.
  const int64_t change = repo.counter->lock()->get();
  const int64_t now = get_utc_time();

  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time);
  auto& [cd, ch, cs, ct] = held.tables;
  db::MultiTx tx(repo.tx_main_path);
  cd.attach(tx.conn());
  ch.attach(tx.conn());
  cs.attach(tx.conn());
  ct.attach(tx.conn());
  tx.begin();
  {
    db::Statement ins_cd(tx.conn(), "insert into change_desc.cd values (?1, ?2)");
    ins_cd.bind(1, change);
    ins_cd.bind(2, desc);
    db::insert_one(tx.conn(), ins_cd);
    db::Statement ins_ch(tx.conn(), "insert into change_host.ch values (?1, ?2)");
    ins_ch.bind(1, change);
    ins_ch.bind(2, host_id);
    db::insert_one(tx.conn(), ins_ch);
    db::Statement ins_cs(tx.conn(), "insert into change_status.cs values (?1, ?2)");
    ins_cs.bind(1, change);
    ins_cs.bind(2, int64_t{0});
    db::insert_one(tx.conn(), ins_cs);
    db::Statement ins_ct(tx.conn(), "insert into change_time.ct values (?1, ?2)");
    ins_ct.bind(1, change);
    ins_ct.bind(2, now);
    db::insert_one(tx.conn(), ins_ct);
  }
  tx.commit();
  return change;
}

void check_pending(int64_t pending, int64_t host_id, db::RepoDB& repo) {
  const bool exists = repo.change_status->lock()->pending_exists(pending);
  joxlib::log::trace("check pending exists --> {}", exists);
  if (!exists) throw JoxError(fmt::format("pending {} doesn't exist", pending));

  int64_t owner = 0;
  try {
    owner = repo.change_host->lock()->query_by_change(pending);
  } catch (const JoxError&) {
    throw JoxError(fmt::format("missing host for pending {}", pending));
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

void delete_pending(const std::vector<int64_t>& pendings, db::RepoDB& repo) {
  const std::vector<bool> pending = repo.change_status->lock()->pendinglist_exists(pendings);
  std::vector<int64_t> missing;
  for (size_t i = 0; i < pendings.size(); ++i) {
    if (!pending[i]) missing.push_back(pendings[i]);
  }
  if (!missing.empty()) throw JoxError(fmt::format("pending {} doesn't exist", number_list(missing)));

  const auto files = repo.edit->lock()->query_file_id_list_by_pendinglist(pendings);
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

  auto held = db::lock_in_order(*repo.change_desc, *repo.change_host, *repo.change_status, *repo.change_time);
  auto& [cd, ch, cs, ct] = held.tables;
  db::MultiTx tx(repo.tx_main_path);
  cd.attach(tx.conn());
  ch.attach(tx.conn());
  cs.attach(tx.conn());
  ct.attach(tx.conn());
  tx.begin();
  {
    db::Statement del_cd(tx.conn(), "delete from change_desc.cd where change=(?1)");
    db::Statement del_ch(tx.conn(), "delete from change_host.ch where change=(?1)");
    db::Statement del_cs(tx.conn(), "delete from change_status.cs where change=(?1)");
    db::Statement del_ct(tx.conn(), "delete from change_time.ct where change=(?1)");
    for (int64_t number : pendings) {
      for (db::Statement* st : {&del_cd, &del_ch, &del_cs, &del_ct}) {
        st->bind(1, number);
        st->exec();
      }
    }
  }
  tx.commit();
}

}  // namespace joxlib::func::change
