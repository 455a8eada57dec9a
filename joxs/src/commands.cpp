// The command table and the dispatch of one request to its handler.
#include "commands.hpp"

#include <array>

#include "connection.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/error.hpp"
#include "version.hpp"

namespace joxs {
namespace {

using joxlib::CmdFlags;

// Every code of the protocol. A command whose handler has not been written
// yet stands here with a null handler and is refused with a clear text.
constexpr std::array kCommands = {
#define JOXS_COMMAND_ENTRY(name, code) Command{CmdFlags::name, nullptr},
    JOXLIB_COMMANDS(JOXS_COMMAND_ENTRY)
#undef JOXS_COMMAND_ENTRY
};

}  // namespace

const Command* find_command(CmdFlags code) {
  for (const Command& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

void dispatch(CmdFlags code, joxlib::JoxStreamExt& conn, const std::string& request, const Served& served) {
  const Command* command = find_command(code);
  if (command == nullptr) {
    throw joxlib::JoxError("unknown command '" + std::string(joxlib::cmd_name(code)) + "'");
  }
  if (command->handler == nullptr) {
    throw joxlib::JoxError("command '" + std::string(joxlib::cmd_name(code)) + "' is not served yet");
  }
  command->handler(conn, request, served.repo, *served.config);
}

}  // namespace joxs
