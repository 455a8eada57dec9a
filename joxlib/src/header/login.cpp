// Hand-written log renderings of the session records. They show who asks and
// from where, never the session identifier, the password or (for unlock
// login) the account being unlocked.
#include "joxlib/header/login.hpp"
#include "joxlib/header/unlock_login.hpp"

namespace joxlib {

namespace {

void render_login_line(std::string& out, const std::string& user, const std::string& host) {
  out += "login -> user:";
  out += user;
  out += ", host:";
  out += host;
}

}  // namespace

void LoginHeader::render_debug(std::string& out, const LoginHeader& rec) { render_login_line(out, rec.user, rec.host); }

void UnLockLoginHeader::render_debug(std::string& out, const UnLockLoginHeader& rec) {
  render_login_line(out, rec.user, rec.host);
}

}  // namespace joxlib
