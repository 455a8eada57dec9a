// The start-up repair of submits that were interrupted after their commit.
#pragma once

#include <filesystem>
#include <string>

#include "joxlib/db/repo.hpp"

namespace func::pending_write {

// For every change listed in the pending_writing table, in ascending order,
// creates the missing version markers of the change's file versions in the arc
// tree and then deletes the change's row. A marker that cannot be made (a
// path that an older build let collide with another file's marker) is logged
// and skipped: the versions are committed and the server serves. Throws
// JoxError when the tables cannot be read; the rows of that change and of all
// later ones stay for the next start.
void recover(const std::string& arc_root, joxlib::db::RepoDB& repo);

// Logs the damage that older builds could leave and that the server
// tolerates: a version recorded more than once, a submitted change without
// versions (which an erase of every file of the change leaves as well, so
// its line names both causes). Reads on a connection of its own, in one read
// transaction, holding no table mutex: a reader of a WAL file blocks no
// writer. Gives the number of lines logged. Throws JoxError when the tables
// cannot be read.
int64_t report_old_damage(joxlib::db::RepoDB& repo);

// Runs report_old_damage once per server folder: when `done` does not exist
// yet, and then creates it, so that an erase made after the first check is
// never taken for damage. For after the server listens: it reads the whole
// version table. Logs what fails and throws nothing; a check that failed runs
// again at the next start.
void report_old_damage_once(joxlib::db::RepoDB& repo, const std::filesystem::path& done) noexcept;

}  // namespace func::pending_write
