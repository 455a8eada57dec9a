// The find command (Find, code 11): searches the arc tree below one arc path
// for arc files whose path contains a given name, and answers with at most
// `max_number` of them, each with whether its latest version is a delete.
//
// The disk walk runs in a walker thread of its own which hands candidate arc
// paths to the request thread in batches over a channel, while the request
// thread looks each batch up in the tables. A shared counter of accepted
// matches lets the walker stop once enough were found. The walker is never
// joined: it owns copies of everything it uses, touches no table, and ends by
// itself when its walk ends, the counter passes `max_number` or the request
// has ended.
//
// The walker lives in func::arc_walk, whose tests of the arc tree ls shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "joxlib/db/file_size.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::find {

// The latest size row of each path's file, position for position: none for
// an unknown path or a file without a size row. Takes the file mutex, then,
// after releasing it, the file_size mutex. Throws JoxError (a poisoned mutex,
// a failing table operation).
std::vector<std::optional<joxlib::db::FileSizeItem>> get_opt_file_size_items(const std::vector<std::string>& paths,
                                                                            joxlib::db::RepoDB& repo);

// Replies Ok with the JSON array of FindItem in walk order, at most
// `max_number` of them. Throws JoxError with the opening's refusals, "name is
// empty, you should use '--name' to define keyword for finding", "path is
// empty, you should use '--path' to define target path to find", "path
// should start with '//'", "{path} -- invalid path, ignore" for a path not
// in its canonical spelling, "fail to convert path to root in server", or the
// error of a batch lookup; nothing is sent then.
void find(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::find
