// The resolution of one client path of a request into the arc paths it stands
// for in the caller's workspace.
//
// A command that takes paths in a workspace (edit, delete, revert, lock,
// unlock, submit, sync, status, ls, pending) resolves each request path here,
// then usually splits the result into files and directories with
// joxlib::convertor::partition_arc_paths. A path that cannot be resolved is
// reported to the client as one Error message and resolves to nothing, so the
// command goes on with its other paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "joxlib/network.hpp"
#include "joxlib/workspace.hpp"

namespace func::cvt {

// The text sent after a request path that the workspace does not map.
inline constexpr std::string_view kNotMapped = " -- not mapped in current workspace";

// The arc paths that the client path `path` stands for in `workspace`, whose
// mapping text is parsed anew on every call. The path is normalised first;
// longer than "/" and beginning with "//" it is an arc path, otherwise a local
// path under the workspace root.
//   - mapped (by the last mapping line that covers it): the one arc path;
//   - excluded: nothing, and nothing is sent;
//   - unmapped but a directory (ending in "/") with inclusion lines at or
//     below it: those lines' arc patterns, in line order;
//   - otherwise: nothing, after an Error message "<path> -- not mapped in
//     current workspace" naming the normalised path.
// An arc path given in any but its canonical spelling (a blank around it, a
// "\", an empty, "." or ".." component, a control character), and an arc
// path that a local path converts to with such a component, is never
// returned: it is reported as one Warning, the path followed by " -- invalid
// path, ignore" (joxlib::is_canonical_arc_path), and left out.
// Throws JoxError only when a message cannot be sent.
std::vector<std::string> get_arc_list_in_workspace(joxlib::JoxStreamExt& conn, std::string_view path,
                                                   const joxlib::WorkspaceItem& workspace);

}  // namespace func::cvt
