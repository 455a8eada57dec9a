// The ls command (Ls, code 23): what lies in the arc under the paths that a
// request names, as seen through one workspace. Three modes:
//   - plain listing (neither `ls_dir` nor `recur`): per named directory, the
//     names of the arc files directly in it;
//   - directory listing (`ls_dir`): per named directory, the names of its
//     sub-directories that hold at least one visible file;
//   - recursive listing (`recur`): the arc paths of all stored files under
//     the named paths.
// A file is visible when its latest version is not a delete (`indel` shows
// deleted ones too), the workspace maps it and the caller holds "ls" on it.
//
// The arc tree on disk tells arc files from plain directories: a directory is
// an arc file's entry exactly when the "v" inside it is a regular file. Ls
// reads the tree without any lock and never through a symbolic link out of
// the arc root; the visibility of the plain and directory listings is read in
// one transaction over the file and file_size tables, holding both mutexes
// (file first) for the whole pass. The reply is sent after they are released.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::ls {

// The statement that pairs each stored file whose path matches the GLOB
// pattern ?1 with the size of its latest version (NULL for a delete); files
// without any size row do not appear. Its cost follows the files under the
// pattern's literal prefix (the path index), each file's latest version read
// through the (f_id, v) index -- never the whole size table, which would
// stall every submit while ls holds the file and file_size mutexes.
inline constexpr const char* kVisibility =
    "SELECT f.path, fs.size FROM file.file f JOIN file_size.size fs ON fs.f_id = f.id AND fs.v = ( SELECT "
    "MAX(v) FROM file_size.size WHERE f_id = f.id ) WHERE f.path GLOB ?1;";

// Sends a message per request path that cannot be listed (Error "{path} --
// invalid path, ignore." for a local path outside the workspace root, Warning
// "{path} -- invalid path, ignore" for an arc path not in its canonical
// spelling, Error "{arc} -- not exist, ignore", Error "{arc} -- invalid path,
// ignore" when none of its arc paths exists, and the workspace's own "not
// mapped" text, after which the path is dropped silently), then Recv with the
// JSON array of [listed arc path, [entries]] pairs -- for the recursive
// listing exactly one pair ["", [arc paths]]. Throws JoxError with the
// opening's refusals, "no path to list", "recur is invaild to list directory"
// (after the per-path messages), or the error of a table operation, the
// transaction or a send.
void ls(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
        const joxs::JoxConfig& config);

}  // namespace ser::ls
