// Erased paths still to clean up (erasing.db, table `erasing_file`): the
// erase transaction queues the arc path of every erased file; the clean-up
// removes each one's version marker and takes it off the queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "joxlib/db/conn.hpp"

namespace joxlib::db {

class ErasingDB : public TableFile {
 public:
  explicit ErasingDB(std::string path);
  int64_t attach(Connection& other) const { return attach_as(other, "attach database ?1 as erasing"); }

  // Takes the paths off the queue; all or nothing; gives the rows deleted. Throws JoxError.
  int64_t delete_(const std::vector<std::string>& paths);
  // Every queued path, in the order SQLite returns them. Throws JoxError.
  std::vector<std::string> get_path_list();
};

}  // namespace joxlib::db
