// The invariants every idle server's tables keep, checked straight from the
// files of a server directory (read only; stop the server or let it idle
// first). Crash, race and load tests call it after their runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

// One text per broken invariant (empty when all hold): versions unique and
// whole across the four version tables, numbered without gaps in a valid
// order of operations, their contents in the store with the size their hash
// carries, their arc-tree markers present, each naming a submitted change
// and each submitted change having versions; nothing being written; opened
// files, operations and locks agreeing with their pending changes; have-list
// rows naming versions that exist.
std::vector<std::string> broken_invariants(const std::filesystem::path& server_dir);

}  // namespace e2e
