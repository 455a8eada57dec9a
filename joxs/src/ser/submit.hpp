// The submit command (Submit, code 37): the opened files of the caller's
// pending changes become one new submitted change, all or nothing.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::submit {

// The dialogue, S the server, C the client, in order:
//   S -> C  Warning "{path} -- not exist, ignore" / Error "{path} -- currently
//           not edited in pending, ignore" / Error "{path} -- not mapped in
//           current workspace", per request path that names nothing to submit
//   S -> C  Error, JSON array of rejection texts, when files fail validation
//           (the command then fails with "permission error", "version status
//           error" or "local status error")
//   S -> C  Error, JSON array "{path} -- locked by others" (then "lock
//           error"), or Info, JSON array of the submitted arc paths
//   ...     the upload of the added and edited contents (func/upload.hpp)
//   S -> C  Recv, submit::InfoHeader {change, op: "submit", path_list:
//           ["{path} -- {op}", ...]}
// Refusals before any of that: "ignoring version is not allowed by server."
// (before every other check, when `ignore_version` is asked and the server
// does not allow it), the opening checks, check_pending's texts, "{pending}
// contains shelved files, you should delete shelved files first", "no path to
// submit". Every failure is thrown as JoxError; the connection thread sends
// its text as the last Error message.
void submit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config);

}  // namespace ser::submit
