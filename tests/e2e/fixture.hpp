// The end-to-end fixture: a real joxs binary in a fresh directory of its own.
//
// The binary keeps everything beside its executable, so each server gets a
// temporary directory holding a copy of it, a joxs.cfg with a free loopback
// port, and whatever tables the test writes before starting it. Tests talk to
// it over 127.0.0.1 through the library's own stream operations and stop it by
// its process id.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/cmd.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"

namespace e2e {

struct Exit {
  int code;
  std::string out;
  std::string err;
};

class ServerDir {
 public:
  // A fresh directory with a copy of the binary and a joxs.cfg listening on a
  // free loopback port, plus any extra "key = value" lines.
  explicit ServerDir(const std::string& extra_config = "");
  ~ServerDir();
  ServerDir(const ServerDir&) = delete;
  ServerDir& operator=(const ServerDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  std::string log_text() const;
  // Whether the log holds `text`, waiting a few seconds for it: a connection
  // thread writes its last lines after it has closed the connection.
  bool log_has(const std::string& text) const;

  // Writes the first account straight into the tables: the group "admin",
  // its grant of the highest level on "//" and the account in that group.
  void create_admin(const std::string& name, const std::string& password);

  // Runs the binary to its end with the given arguments and standard input.
  Exit run(const std::vector<std::string>& args, const std::string& input = "", int timeout_s = 20);

  // Variables a server starts with beyond the test's own environment, which
  // stays as it is.
  using Env = std::map<std::string, std::string>;

  // Starts the server, with `env` added to its environment, and waits until
  // it accepts connections. Throws when it exits or does not listen within a
  // few seconds. Its standard output goes to `out_fd` when given (the caller
  // keeps and closes it), else to a file.
  void start(int out_fd = -1, const Env& env = {});
  // The same with `library` preloaded into the server (a test's spy or
  // recorder), ahead of the sanitizer's runtime.
  void start_preloaded(const std::string& library, Env env = {});
  // Kills the server it started (SIGKILL, or `signal`) and waits for it.
  void stop(int signal = SIGKILL);
  bool running();
  pid_t pid() const { return pid_; }
  // Waits, `timeout_s` at most, for the server it started to end by itself;
  // gives its exit code (128 + the signal when a signal ended it), or none
  // while it still runs.
  std::optional<int> wait_exit(int timeout_s);
  // What the server it started last wrote on its standard error.
  std::string err_text() const;

  // Opens a connection and sends one request: the protocol byte, the code and
  // the request text.
  joxlib::JoxStreamExt send_request(joxlib::CmdFlags cmd, const std::string& json);
  joxlib::JoxStreamExt send_raw(const std::string& message);
  // Opens a connection from another loopback source address (127.0.0.2, ...),
  // which the server sees as another peer.
  joxlib::JoxStreamExt connect_from(const std::string& source_ip);
  // Sends one request from that source address and reads every message.
  std::vector<joxlib::JoxMsg> request_from(const std::string& source_ip, joxlib::CmdFlags cmd, const std::string& json);

  // Sends one request and reads every message until the server closes.
  std::vector<joxlib::JoxMsg> request(joxlib::CmdFlags cmd, const std::string& json);

  // Logs in from the client host "testhost" and returns the session
  // identifier. Throws std::runtime_error with the server's text on refusal.
  std::string login(const std::string& user, const std::string& password);

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
uint16_t free_port();

// Reads every message until the server closes the connection.
std::vector<joxlib::JoxMsg> read_all(joxlib::JoxStreamExt& conn);

// Whether the server closed the connection without sending anything.
bool closed_without_reply(joxlib::JoxStreamExt& conn);

}  // namespace e2e
