// The start-up repair of submits that were interrupted after their commit.
#pragma once

#include <string>

#include "joxlib/db/repo.hpp"

namespace func::pending_write {

// For every change listed in the pending_writing table, in ascending order,
// creates the missing version markers of the change's file versions in the arc
// tree and then deletes the change's row. Throws JoxError at the first
// failure; the rows of that change and of all later ones stay for the next
// start, and markers already made stay (they are correct in any case).
void recover(const std::string& arc_root, joxlib::db::RepoDB& repo);

}  // namespace func::pending_write
