// The administrator set-up dialogue.
#include "init.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "joxlib/clock.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"
#include "joxlib/privilege.hpp"
#include "joxlib/text.hpp"

namespace joxs {

using joxlib::JoxError;
namespace log = joxlib::log;

namespace {

constexpr const char* kInitComment = "Initialized by jox tool";
constexpr const char* kAdminGroup = "admin";
constexpr const char* kAdminEmail = "admin@jox.local";

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs an insert and prints its result line: "Ok(n)" or "Err(<debug form>)".
// A failed insert ends the dialogue with its error, so nothing after it can
// report success.
template <typename F>
void insert_and_print(const char* label, F&& insert) {
  try {
    const int64_t rows = insert();
    print(std::string(label) + "Ok(" + std::to_string(rows) + ")\n");
  } catch (const JoxError& e) {
    print(std::string(label) + "Err(" + e.debug() + ")\n");
    throw;
  }
}

// Restores the terminal's settings when the password read ends, however it ends.
struct EchoOff {
  int fd;
  termios saved{};
  bool changed = false;
  explicit EchoOff(int tty) : fd(tty) {
    if (tcgetattr(fd, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      changed = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (changed) tcsetattr(fd, TCSANOW, &saved);
  }
};

struct Line {
  std::string text;
  bool ended;  // whether a line feed ended it (else the input ended)
};

// Reads up to and including a line feed, byte by byte, so that nothing after
// the line is taken from the descriptor.
Line read_line(int fd) {
  Line line{"", false};
  while (true) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw joxlib::os_error(errno);
    }
    if (n == 0) return line;
    if (c == '\n') {
      line.ended = true;
      return line;
    }
    line.text.push_back(c);
  }
}

}  // namespace

std::string read_password(const std::string& prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) throw joxlib::os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{tty};

  // Echo goes off before the prompt appears, so nothing typed after the
  // prompt can ever be shown.
  EchoOff quiet(tty);
  if (::write(tty, prompt.data(), prompt.size()) < 0) throw joxlib::os_error(errno);
  Line read = read_line(tty);
  if (!read.ended) throw JoxError("unexpected end of file");
  std::string& line = read.text;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (joxlib::utf8_error(line)) throw JoxError("stream did not contain valid UTF-8");
  return line;
}

void run_init_dialogue(joxlib::db::RepoDB& repo) {
  if (repo.user->lock()->count() >= 1) {
    log::error("user has been initialized, ignore");
    return;
  }

  print("Please input new name for admin:\n");
  const std::string raw = read_line(STDIN_FILENO).text;
  if (joxlib::utf8_error(raw)) throw JoxError("stream did not contain valid UTF-8");
  const std::string name(joxlib::trim_white_space(raw));
  if (name.empty()) {
    print("admin name should not be empty\n");
    log::error("admin name should not be empty");
    return;
  }

  const std::string password = read_password("\nPassword: ");
  if (password.empty()) {
    print("password should not be empty\n");
    log::error("password should not be empty");
    return;
  }
  const std::string again = read_password("\nType Password Again: ");
  if (again != password) {
    print("password mismatch.\n");
    log::error("password mismatch.");
    log::warn("Initialize admin failed.");
    return;
  }

  auto held = joxlib::db::lock_in_order(*repo.group, *repo.user);
  auto& [groups, users] = held.tables;

  if (!groups.group_exists(kAdminGroup)) {
    joxlib::db::GroupItem group;
    group.name = kAdminGroup;
    group.email = kAdminEmail;
    group.description = kInitComment;
    group.parent_id_list = "";
    group.user = kAdminGroup;
    group.host = joxlib::get_hostname();
    group.time = joxlib::get_utc_time();
    insert_and_print("Initialize admin group: ", [&] { return groups.add_item(std::move(group)); });

    // The grant goes through a connection of its own to the grant table's file.
    joxlib::db::PrivilegeDB grants(joxlib::get_path("s_privilege").string());
    joxlib::PrivilegeItem grant;
    grant.group_name = kAdminGroup;
    grant.permission = joxlib::PrivilegeLevel::Admin;
    grant.path = "//";
    grant.comment = kInitComment;
    grant.user = kAdminGroup;
    grant.host = joxlib::get_hostname();
    grant.time = joxlib::get_utc_time();
    insert_and_print("Initialize privilege: ", [&] { return grants.add_item(std::move(grant)); });
  }

  const int64_t group_id = groups.get_id_by_name(kAdminGroup);

  joxlib::db::UserItem account;
  account.name = name;
  account.fullname = name;
  account.passwd_digest = joxlib::get_passwd_digest(name, password);
  account.email = "";
  account.description = "";
  account.parent_id_list = std::to_string(group_id);
  account.user = kAdminGroup;
  account.host = joxlib::get_hostname();
  account.time = joxlib::get_utc_time();
  int64_t rows = 0;
  insert_and_print("Initialize admin user: ", [&] { return rows = users.add_item(std::move(account)); });
  if (rows != 1) return;

  print("Initialize admin success, now you can run joxs to start server\n");
  print("press Enter to close...\n");
  char byte;
  (void)::read(STDIN_FILENO, &byte, 1);
}

}  // namespace joxs
