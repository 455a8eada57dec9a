// The clean-up of erased files' arc-tree entries.
//
// Erase removes a file's rows in one transaction and queues its arc path in
// the erasing queue (erasing.db, table erasing_file). The arc-tree entry of
// each queued path -- the directory at the file's place under the arc root,
// holding the empty file "v" -- is removed here, after that commit, and the
// path leaves the queue once its "v" file is gone. A "v" file that cannot be
// removed keeps its path queued, so every later erase tries it again and
// reports it again.
//
// A queued path that has no place in the arc tree at all (no arc-tree
// location) is logged and dropped from the queue.
//
// Nothing outside the arc root is ever removed: a queued path whose entry
// would not lie strictly below the root (a "." or ".." component, a symbolic
// link that leads elsewhere, the root itself) is refused, logged and left in
// the queue.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "joxlib/db/erasing.hpp"
#include "joxlib/db/handle.hpp"
#include "joxlib/db/repo.hpp"

namespace func::erasing {

// The queued paths that name a stored file again: a file was added at the
// path after its erase, so the arc-tree entry there may now be the new
// file's. Reads the queue under the erasing mutex, then the file table under
// its own mutex, one at a time. Throws JoxError when the queue cannot be read.
std::set<std::string> live_queued_paths(joxlib::db::RepoDB& repo);

// Works through the whole erasing queue while holding the erasing mutex (and
// no other): removes each queued path's "v" file and then its directory when
// that is empty, and takes every path it cleaned off the queue. A path in
// `live` leaves the queue without anything being removed, so the entry of a
// file added again at that path is never lost. Gives the queued paths whose
// "v" file exists but could not be removed, in queue order. Throws JoxError
// when the queue cannot be read or written (the removals already made stay).
std::vector<std::string> cleanup_erasing(const std::string& arc_root,
                                         joxlib::db::Guarded<joxlib::db::ErasingDB>& erasing,
                                         const std::set<std::string>& live = {});

}  // namespace func::erasing
