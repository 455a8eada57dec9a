// The storing of the arc paths that add and shelve add may create: a new file
// row only for a path whose arc-tree entry cannot collide with a stored
// file's.
//
// A file's arc-tree entry is the directory at its path holding the empty file
// "v". A new path that continues a stored path with the component "v", or
// whose own "v" place is the directory of a stored file, would make one of the
// two markers impossible to write; such a path is refused before it is stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/repo.hpp"

namespace func::new_files {

// What storing a request's paths gave.
struct Stored {
  std::vector<std::string> paths;    // the paths kept, in request order
  std::vector<int64_t> ids;          // their file ids, position by position
  std::vector<std::string> refused;  // one warning text per refused path, in order
};

// Under the file mutex for the whole step: each path already stored keeps its
// id; each new path is refused (path + " -- collides with the arc-tree entry
// of " + the other path + ", ignore") when its entry collides with a stored
// file's or with an earlier new path of the same list, and the others are
// stored. No message is sent here. Throws JoxError (a table error; nothing is
// stored then).
Stored store(joxlib::db::RepoDB& repo, const std::vector<std::string>& paths);

}  // namespace func::new_files
