// The administrator set-up dialogue.
#include "init.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "joxlib/clock.hpp"
#include "joxlib/db/commit_log.hpp"
#include "joxlib/db/group.hpp"
#include "joxlib/db/privilege.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/fault.hpp"
#include "joxlib/db/repo.hpp"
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

// What the set-up wrote: the rows it inserted into each table (0 where the
// row was there already).
struct AdminRows {
  int64_t group = 0;
  int64_t grant = 0;
  int64_t user = 0;
};

// Writes whatever the set-up still lacks -- the group "admin", its Admin grant
// on "//", the account in that group -- as one commit record over the three
// table files, so a failure anywhere leaves none of it. Rows already there
// are kept and never written twice; a failing existence test fails the
// write. REQUIRES the group, privilege and user mutexes.
AdminRows write_admin(joxlib::db::RepoDB& repo, joxlib::db::GroupDB& groups, joxlib::db::PrivilegeDB& grants,
                      joxlib::db::UserDB& users, joxlib::db::UserItem account) {
  namespace db = joxlib::db;
  AdminRows rows;
  db::CommitRecord record;
  db::sql([&] {
    db::Statement group_id(groups.conn(), "select id from user_group where name=(?1) order by id limit 1");
    group_id.bind(1, std::string(kAdminGroup));
    int64_t id = 0;
    if (group_id.executeStep()) {
      id = db::col_i64(group_id, 0);
    } else {
      // The record names the group's id: the group mutex is held until it is applied.
      id = db::next_row_id(groups.conn(), "user_group");
      record.add(groups, "insert into user_group values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 {id, std::string(kAdminGroup), std::string(kAdminEmail), std::string(kInitComment), std::string(),
                  std::string(kAdminGroup), joxlib::get_hostname(), joxlib::get_utc_time()});
      rows.group = 1;
    }
    joxlib::fault::point("init_after_group");

    db::Statement grant(grants.conn(), "select id from privilege where group_name=(?1) and permission=(?2) and path=(?3)");
    grant.bind_all(std::string(kAdminGroup), static_cast<int64_t>(joxlib::PrivilegeLevel::Admin), std::string("//"));
    if (!grant.executeStep()) {
      record.add(grants, "insert into privilege values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 {std::monostate{}, std::string(kAdminGroup), static_cast<int64_t>(joxlib::PrivilegeLevel::Admin),
                  std::string("//"), std::string(kInitComment), std::string(kAdminGroup), joxlib::get_hostname(),
                  joxlib::get_utc_time()});
      rows.grant = 1;
    }
    joxlib::fault::point("init_after_grant");

    db::Statement taken(users.conn(), "select id from user where name=(?1)");
    taken.bind(1, account.name);
    if (!taken.executeStep()) {
      account.parent_id_list = std::to_string(id);
      record.add(users, "insert into user values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                 {std::monostate{}, account.name, account.fullname, account.passwd_digest, account.email,
                  account.description, account.parent_id_list, account.user, account.host, account.time});
      rows.user = 1;
    }
  });
  if (!record.empty()) repo.commit_log->write(record);
  return rows;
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

  joxlib::db::UserItem account;
  account.name = name;
  account.fullname = name;
  account.passwd_digest = joxlib::get_passwd_digest(name, password);
  account.email = "";
  account.description = "";
  account.user = kAdminGroup;
  account.host = joxlib::get_hostname();
  account.time = joxlib::get_utc_time();

  AdminRows rows;
  {
    auto held = joxlib::db::lock_in_order(*repo.group, *repo.privilege, *repo.user);
    auto& [groups, grants, users] = held.tables;
    try {
      rows = write_admin(repo, groups, grants, users, std::move(account));
    } catch (const JoxError& e) {
      // Nothing of the set-up was written; a later run starts afresh.
      print("Initialize admin: Err(" + e.debug() + ")\n");
      throw;
    }
  }
  if (rows.group > 0) print("Initialize admin group: Ok(" + std::to_string(rows.group) + ")\n");
  if (rows.grant > 0) print("Initialize privilege: Ok(" + std::to_string(rows.grant) + ")\n");
  print("Initialize admin user: Ok(" + std::to_string(rows.user) + ")\n");
  if (rows.user != 1) {
    print("admin user " + name + " exists already; nothing more to initialize\n");
    return;
  }

  print("Initialize admin success, now you can run joxs to start server\n");
  print("press Enter to close...\n");
  char byte;
  (void)::read(STDIN_FILENO, &byte, 1);
}

}  // namespace joxs
