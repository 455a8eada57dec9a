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

// Waits, up to 10 s, until no temporary content file (".saving") is left in
// the server directory's content store: a server removes what interrupted
// uploads left in the background once it listens, so a test that restarts
// a server after a crash waits for it before stopping the server and
// checking. Gives whether none is left.
bool await_unfinished_contents_gone(const std::filesystem::path& server_dir);

}  // namespace e2e
