// The erase command: an administrator removes arc files for good.
//
// For every chosen file one transaction deletes the file row and every row
// that names the file -- its opened-file rows and their operations, its
// versions (change links, operations, sizes), every host's have-list row and
// its locks -- and queues its arc path for the clean-up of its arc-tree entry
// (func::erasing). Contents, hash rows, change rows, shelf rows and host
// records stay.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::erase {

// Erase: needs the global "admin" grant and, per file, "erase" on its path.
// Replies Recv with the EraseInfo of the request paths that selected a file
// and of the queued paths whose "v" file could not be removed. Throws
// JoxError: the opening's refusals, "no path to erase" when nothing is left
// to erase, a database error of the transaction (nothing is erased then), or
// an error of the clean-up (the rows are erased by then).
void erase(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
           const joxs::JoxConfig& config);

}  // namespace ser::erase
