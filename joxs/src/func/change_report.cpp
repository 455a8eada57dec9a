// The report on a list of changes (see change_report.hpp).
#include "func/change_report.hpp"

#include "joxlib/record.hpp"

namespace func::change_report {

std::string number_list(const std::vector<int64_t>& numbers) { return joxlib::to_debug(numbers); }

std::vector<std::optional<joxlib::db::HostItem>> owners(joxlib::db::RepoDB& repo,
                                                        const std::vector<int64_t>& changes) {
  // Both tables are held at once, so each host id read from change_host is resolved against the
  // host table as it stood at that same moment.
  auto held = joxlib::db::lock_in_order(*repo.change_host, *repo.host);
  return held.with([&](joxlib::db::ChangeHostDB& ch, joxlib::db::HostDB& host) {
    // The host id of each change, then its host record, are kept position by position in the order
    // of `changes`.
    return host.query_by_host_id_opt_list(ch.query_by_changelist(changes));
  });
}

void read_descs_and_times(joxlib::db::RepoDB& repo, const std::vector<int64_t>& changes, Heads& head) {
  head.descs = repo.change_desc->with([&](joxlib::db::ChangeDescDB& t) { return t.query_desc_list(changes); });
  head.times = repo.change_time->with([&](joxlib::db::ChangeTimeDB& t) { return t.query_time(changes); });
}

Heads heads(joxlib::db::RepoDB& repo, const std::vector<int64_t>& changes) {
  Heads head;
  // The owners come first, under their two locks. Descriptions and times are read afterwards under
  // separate locks, so the three lists are not one snapshot.
  head.owners = owners(repo, changes);
  read_descs_and_times(repo, changes, head);
  return head;
}

}  // namespace func::change_report
