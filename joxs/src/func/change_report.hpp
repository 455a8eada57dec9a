// The report on a list of changes that the change commands and the
// change-list and pending-list queries share: per change its owner, its
// description and its time, and the rendering of change numbers in texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/db/host.hpp"
#include "joxlib/db/repo.hpp"

namespace func::change_report {

// The owning host record of each change, absent where the change has no
// owner row or its host record is gone (both lookups log that). The
// change_host mutex is held while the host mutex is taken, so an owner read
// belongs to the host table as it stood then. Throws JoxError when a lookup
// cannot run at all.
std::vector<std::optional<joxlib::db::HostItem>> owners(joxlib::db::RepoDB& repo,
                                                        const std::vector<int64_t>& changes);

// What every report on a list of changes starts with, per change and in list
// order: its owning host record, its description and its time, each absent
// where the server does not hold it.
struct Heads {
  std::vector<std::optional<joxlib::db::HostItem>> owners;
  std::vector<std::optional<std::string>> descs;
  std::vector<std::optional<int64_t>> times;
};

// The heads of the changes, with their owners read by owners().
Heads heads(joxlib::db::RepoDB& repo, const std::vector<int64_t>& changes);

// The descriptions and times of the changes into `head`, each table under its
// own mutex.
void read_descs_and_times(joxlib::db::RepoDB& repo, const std::vector<int64_t>& changes, Heads& head);

// Copies the head of change i into a report record (ChangeInfo,
// ChangeFileInfo, PendingFileInfo).
template <class Info>
void fill_head(Info& info, const Heads& heads, size_t i) {
  if (i < heads.owners.size() && heads.owners[i]) {
    info.user = heads.owners[i]->user;
    info.host = heads.owners[i]->host;
    info.workspace = heads.owners[i]->workspace;
  }
  if (i < heads.descs.size()) info.desc = heads.descs[i];
  if (i < heads.times.size()) info.time = heads.times[i];
}

// The debug rendering of a list of change numbers in message texts: "[3, 4]".
std::string number_list(const std::vector<int64_t>& numbers);

}  // namespace func::change_report
