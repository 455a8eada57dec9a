// The add command: opens files that the arc has no live version of -- new
// paths, and paths whose last version is a delete -- for add in one of the
// caller's pending changes. The request names arc paths only, taken exactly
// as spelled; directories are not expanded. Submit later records the contents.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::add {

// Add: opens the accepted paths of `arc_file_list` in the pending change
// `pending` (-1: a new one, made once a file is accepted), storing a file id
// for every path not yet known. Each refused path gets its own Warning at
// once; the reply is Ok with the AddInfo {pending, accepted paths}. Throws
// JoxError: the opening's refusals, the pending check's, "no path to add"
// when the list is empty or nothing is accepted, a table or send error.
void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config);

}  // namespace ser::add
