// The end-to-end fixture: process control and the request helpers.
#include "e2e/fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "joxlib/clock.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/record.hpp"
#include "joxlib/privilege.hpp"

namespace fs = std::filesystem;

namespace e2e {

// Asks the kernel for a port by binding port 0 on loopback, then reads back the number it chose
// with getsockname. The socket is closed before returning, so the server can bind that number
// later. The port is converted from network byte order on the way out.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The directory name joins the process id with a 64-bit draw from one generator shared by every
// ServerDir in the process, so each fixture gets its own directory. In the config, extra_config
// follows the listen line exactly as given, so it must end its own lines.
ServerDir::ServerDir(const std::string& extra_config) {
  static std::mt19937_64 rng(std::random_device{}());
  dir_ = fs::temp_directory_path() / ("joxs-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
  fs::create_directories(dir_);
  // The copy sits in dir_ because spawn runs dir_/"joxs" with dir_ as the working directory, where
  // the binary finds its config and tables.
  fs::copy_file(JOXS_BINARY, dir_ / "joxs");
  port_ = free_port();
  std::ofstream cfg(dir_ / "joxs.cfg");
  cfg << "ip_port = 127.0.0.1:" << port_ << "\n" << extra_config;
}

// The server is stopped first, so the directory is not removed beneath a running process. The
// error_code overload keeps remove_all from throwing out of the destructor.
ServerDir::~ServerDir() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Reads the whole log at once. If the file does not exist yet, the stream never opened and the
// result is empty.
std::string ServerDir::log_text() const {
  std::ifstream in(dir_ / "log" / "joxs.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Rereads the whole log every 20 ms until the text appears, and gives false once 10 seconds have
// passed.
bool ServerDir::log_has(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Writes straight into the three tables in dir_, before the server starts. The group row goes in
// first so its id can be read back by name and stored as the account's parent list, a single id as
// text such as "1". The grant refers to the group by name, not by id. The account stores only the
// digest of name and password.
void ServerDir::create_admin(const std::string& name, const std::string& password) {
  const auto now = joxlib::get_utc_time();
  joxlib::db::GroupDB groups((dir_ / "group.db").string());
  joxlib::db::GroupItem group;
  group.name = "admin";
  group.email = "admin@jox.local";
  group.description = "admin group";
  group.user = "admin";
  group.host = "test";
  group.time = now;
  groups.add_item(group);
  const int64_t group_id = groups.get_id_by_name("admin");

  joxlib::db::PrivilegeDB grants((dir_ / "privilege.db").string());
  joxlib::PrivilegeItem grant;
  grant.group_name = "admin";
  grant.permission = joxlib::PrivilegeLevel::Admin;
  grant.path = "//";
  grant.user = "admin";
  grant.host = "test";
  grant.time = now;
  grants.add_item(grant);

  joxlib::db::UserDB users((dir_ / "user.db").string());
  joxlib::db::UserItem account;
  account.name = name;
  account.fullname = name;
  account.passwd_digest = joxlib::get_passwd_digest(name, password);
  account.parent_id_list = std::to_string(group_id);
  account.user = "admin";
  account.host = "test";
  account.time = now;
  users.add_item(account);
}

namespace {

// Forks the binary with its directory as working directory; the child's
// standard streams are the given descriptors.
pid_t spawn(const fs::path& dir, const std::vector<std::string>& args, int in, int out, int err,
            const ServerDir::Env& env = {}) {
  // argv[0] is the full path of the copied binary. The char pointers point into argv_text's
  // strings, which stay alive here until execve has run.
  std::vector<std::string> argv_text{(dir / "joxs").string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's environment with `env` over it, made before the fork: the
  // child only calls what is safe after a fork in a threaded process.
  std::vector<std::string> env_text;
  // Copies each inherited variable unless env has the same key, meaning the text before the first
  // '='. The entries of env are then appended. For example, an LD_PRELOAD in env replaces the
  // inherited one instead of appearing twice.
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view entry(*at);
    if (!env.count(std::string(entry.substr(0, entry.find('='))))) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // In the child, the three descriptors become standard input, output and error. A failed chdir or
  // execve ends the child with status 127, which run then reports as the exit code. The parent
  // receives the child's pid.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setsid();  // no controlling terminal: a password prompt fails instead of waiting
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The input is written to run.in and opened as the child's standard input, so the child reads it
// and then sees end of file. The parent closes its copies of the descriptors right after forking.
// It then polls waitpid every 10 ms; past timeout_s the child is killed and reaped before the
// throw. A child ended by a signal gives code -1.
Exit ServerDir::run(const std::vector<std::string>& args, const std::string& input, int timeout_s) {
  const fs::path in_path = dir_ / "run.in";
  std::ofstream(in_path) << input;
  const int in = ::open(in_path.c_str(), O_RDONLY);
  const int out = ::open((dir_ / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((dir_ / "run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawn(dir_, args, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("joxs did not exit in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir_ / "run.out"), read_file(dir_ / "run.err")};
}

// env is taken by value, so the caller's map stays unchanged. An ASAN_OPTIONS the test already has
// is kept, with the new option appended after a colon: "detect_leaks=0" becomes
// "detect_leaks=0:verify_asan_link_order=0".
void ServerDir::start_preloaded(const std::string& library, Env env) {
  env["LD_PRELOAD"] = library;
  // The library comes before the sanitizer's runtime in the search order.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0";
  start(-1, env);
}

// Standard input is /dev/null. Only a descriptor this method opened is closed; a caller's out_fd
// stays open. For up to 15 seconds it alternates two checks. If the child has already ended, pid_
// is reset and the exception carries how it ended and both captured streams. Otherwise it tries a
// TCP connect, and the first one that succeeds returns.
void ServerDir::start(int out_fd, const Env& env) {
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = out_fd >= 0 ? out_fd : ::open((dir_ / "serve.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((dir_ / "serve.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_ = spawn(dir_, {}, in, out, err, env);
  ::close(in);
  if (out_fd < 0) ::close(out);
  ::close(err);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "code " + std::to_string(WEXITSTATUS(status));
      throw std::runtime_error("joxs exited at start-up (" + how + "): " + read_file(dir_ / "serve.err") +
                               read_file(dir_ / "serve.out"));
    }
    try {
      joxlib::JoxStreamExt probe = joxlib::JoxStreamExt::connect("127.0.0.1", port_);
      // The probe sends nothing: the server's thread logs a receive error and moves on.
      return;
    } catch (const joxlib::JoxError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  throw std::runtime_error("joxs did not listen in time");
}

// Reaps the child if it has ended and resets pid_, so later stop and wait_exit calls do nothing.
// The method is non-const because of this reset.
bool ServerDir::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 10 ms. A normal exit gives its status as is; a signal gives 128 plus its number,
// e.g. 137 for SIGKILL (9). It gives nothing when no server is recorded.
std::optional<int> ServerDir::wait_exit(int timeout_s) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ServerDir::err_text() const { return read_file(dir_ / "serve.err"); }

// Does nothing when no child is recorded. Otherwise it sends the signal and blocks in waitpid
// until the child ends, so a signal the server handles without exiting keeps this call waiting.
void ServerDir::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The connection is returned still open, so the caller reads the reply from it.
joxlib::JoxStreamExt ServerDir::send_raw(const std::string& message) {
  joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::connect("127.0.0.1", port_);
  conn.send_bytes(message);
  return conn;
}

joxlib::JoxStreamExt ServerDir::connect_from(const std::string& source_ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw joxlib::os_error(errno);
  joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::owning(fd);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr) != 1) throw joxlib::JoxError("bad source address");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw joxlib::os_error(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw joxlib::os_error(errno);
  return conn;
}

std::vector<joxlib::JoxMsg> ServerDir::request_from(const std::string& source_ip, joxlib::CmdFlags cmd,
                                                    const std::string& json) {
  joxlib::JoxStreamExt conn = connect_from(source_ip);
  // Builds the same frame as send_request: byte 3, then the command code as one byte, then the
  // JSON text with no length prefix.
  std::string message{static_cast<char>(3), static_cast<char>(cmd)};
  conn.send_bytes(message + json);
  return read_all(conn);
}

joxlib::JoxStreamExt ServerDir::send_request(joxlib::CmdFlags cmd, const std::string& json) {
  std::string message;
  message.push_back(static_cast<char>(3));
  message.push_back(static_cast<char>(cmd));
  message += json;
  return send_raw(message);
}

std::vector<joxlib::JoxMsg> ServerDir::request(joxlib::CmdFlags cmd, const std::string& json) {
  joxlib::JoxStreamExt conn = send_request(cmd, json);
  return read_all(conn);
}

// The login reply must be exactly one Ok message, whose detail is the session identifier. Anything
// else throws with the first message's detail, or "no reply" when the server closed without one.
std::string ServerDir::login(const std::string& user, const std::string& password) {
  joxlib::LoginHeader header;
  header.user = user;
  header.host = "testhost";
  header.passwd = password;
  const auto msgs = request(joxlib::CmdFlags::Login, joxlib::to_json(header));
  if (msgs.size() != 1 || msgs[0].mf != joxlib::MsgFlags::Ok) {
    throw std::runtime_error("login refused: " + (msgs.empty() ? std::string("no reply") : msgs[0].detail));
  }
  return msgs[0].detail;
}

// Calls recv_mf until it throws. The text "failed to fill whole buffer" is taken to mean the
// server closed the connection, and the messages gathered so far are returned. Any other error is
// rethrown.
std::vector<joxlib::JoxMsg> read_all(joxlib::JoxStreamExt& conn) {
  std::vector<joxlib::JoxMsg> msgs;
  while (true) {
    try {
      msgs.push_back(conn.recv_mf());
    } catch (const joxlib::JoxError& e) {
      if (e.detail == "failed to fill whole buffer") return msgs;
      throw;
    }
  }
}

// Reads once; any data received means false. A short read at close or a reset connection means the
// server closed without a reply. Any other error also gives false.
bool closed_without_reply(joxlib::JoxStreamExt& conn) {
  try {
    conn.recv_bytes();
    return false;
  } catch (const joxlib::JoxError& e) {
    return e.detail == "failed to fill whole buffer" || e.detail.find("Connection reset") != std::string::npos;
  }
}

}  // namespace e2e
