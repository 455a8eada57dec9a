// Conversions between arc paths and paths under a root directory.
//
// An arc path is "//" followed by the path relative to the arc root, with "/"
// separators; a trailing "/" names a directory. These conversions are pure text
// work: they never touch the file system and refuse by returning none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace joxlib::convertor {

// The path under root that an arc path stands for: //a/b.txt under /w/ gives
// /w/a/b.txt, // gives /w/. None when the arc path does not begin with "//".
// An arc path with a "." or ".." component is refused (none), so no arc path
// can name anything outside the root.
std::optional<std::string> arc_to_local(std::string_view arc, std::string_view root);

// The arc path of a local path under root: /w/a/b under /w gives //a/b. None
// when the local path does not lie under root.
std::optional<std::string> local_to_arc(std::string_view local, std::string_view root);

// The version marker of an arc file in the arc tree: the empty file "v" in the
// directory at the file's place, e.g. //a/b.txt under /srv/arc gives
// /srv/arc/a/b.txt/v. None when arc_to_local gives none.
std::optional<std::string> arcfile_to_version(std::string_view arc, std::string_view arc_root);

}  // namespace joxlib::convertor
