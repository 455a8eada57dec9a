// The connection thread and its request checks.
#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include "commands.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"
#include "joxlib/text.hpp"
#include "version.hpp"

namespace joxs {

using joxlib::JoxError;

std::string redact_request_text(std::string_view text) {
  static const RE2 secret(R"re(("(?:passwd|new_passwd|uid)"[ \t\r\n]*:[ \t\r\n]*)"(?:[^"\\]|\\.)*")re");
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return "<redacted>";
  std::string out(text);
  RE2::GlobalReplace(&out, secret, R"(\1"<redacted>")");
  return out;
}

namespace {

// Steps 4 to 9 of a connection: receive, check, dispatch. Throws the JoxError
// that the thread reports.
void serve_request(joxlib::JoxStreamExt& conn, const std::string& ip, const Served& served) {
  const std::string message = conn.recv_bytes();
  if (message.size() < 3) {
    joxlib::log::error("{} -- error bytes length", ip);
    throw JoxError("error bytes length");
  }
  if (static_cast<uint8_t>(message[0]) != kProtocolVersion) {
    joxlib::log::error("{} -- socket version error", ip);
    throw JoxError(std::string("socket version error, please update client to the same version with joxs, "
                               "current joxs version is ") + kVersion);
  }
  const joxlib::CmdFlags cmd = joxlib::cmd_from_byte(static_cast<uint8_t>(message[1]));
  std::string text = message.substr(2);
  joxlib::check_utf8(text);
  if (joxlib::log::trace_enabled()) {
    joxlib::log::trace("{} -- {} -- header_text --> {}", ip, joxlib::cmd_name(cmd), redact_request_text(text));
  }

  try {
    dispatch(cmd, conn, text, served);
  } catch (const JoxError& e) {
    // The command failed: the log and the client get its text once.
    joxlib::log::error(std::string_view(e.detail));
    conn.send_mf(joxlib::MsgFlags::Error, e.detail);
  } catch (const std::exception& e) {
    // A fault inside a handler is reported like a handler error, never
    // allowed to end the process.
    joxlib::log::error(std::string_view(e.what()));
    conn.send_mf(joxlib::MsgFlags::Error, e.what());
  }
}

}  // namespace

void serve_connection(int fd, const Served& served) noexcept {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  try {
    joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::owning(fd);
    try {
      const std::string ip = joxlib::peer_ip(fd);
      joxlib::log::info("connected from ip {}", ip);
      serve_request(conn, ip, served);
    } catch (const JoxError& e) {
      failure = e.detail;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } catch (...) {
    failure = "connection thread failed";
  }
  // The connection is closed by now (the stream owned it).
  if (failure) joxlib::log::error(std::string_view(*failure));
  joxlib::log::trace("thread time -----------------> {}",
                     joxlib::format_duration(std::chrono::steady_clock::now() - started));
}

}  // namespace joxs
