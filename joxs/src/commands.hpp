// The command table: every command code with the opening its handler runs
// and the handler that serves it.
//
// A handler takes the connection, the request text, the shared table handle
// and the settings; it decodes its own request record, opens with
// func::access::open (which reads its row here), sends all its own replies,
// and throws JoxError when the command fails (the connection thread reports
// that error to the client). The server-information handler also gets the
// version text and the uptime text.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace joxs {

struct Served;

using Handler = void (*)(joxlib::JoxStreamExt& conn, const std::string& request,
                         const std::shared_ptr<joxlib::db::RepoDB>& repo, const JoxConfig& config);
using InfoHandler = void (*)(joxlib::JoxStreamExt& conn, const std::string& request,
                             const std::shared_ptr<joxlib::db::RepoDB>& repo, std::string version,
                             const JoxConfig& config, std::string uptime);

struct Command {
  func::access::CommandAccess access;
  Handler handler = nullptr;   // every command's but server information's
  InfoHandler info = nullptr;  // the server-information command's handler
};

// The row of a command code; null for Unknown.
const Command* find_command(joxlib::CmdFlags code);

// Runs the handler of `code` for one request. Throws JoxError: the handler's
// error, or "unknown command 'Unknown'" for a code outside the table.
void dispatch(joxlib::CmdFlags code, joxlib::JoxStreamExt& conn, const std::string& request, const Served& served);

}  // namespace joxs
