// The login command.
//
// Failed logins are counted per account and peer address (the address the
// socket reports: a client cannot change it by sending another host text).
// Once an account has `login_failed_tolerance` failures from an address and
// the latest is younger than `login_failed_sleep` minutes, logins from there
// are refused before the password is looked at. A right password clears that
// address's failures and starts a new session, replacing the account's
// previous one.
//
// A wrong password does not end the account's live session: whoever holds it
// keeps it, so a peer that knows no more than a user name cannot log that
// user out by guessing.
#include "ser/login.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/error.hpp"
#include "joxlib/text.hpp"
#include "joxlib/func/user.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/msg.hpp"

namespace ser::login {
namespace {

using joxlib::JoxError;

// Throws "Too many failed login attempts..." while the account is locked out
// from this address. An address without failures (possible only with a
// tolerance of 0) is never locked out -- unless the failed-login table is
// full of running lock-outs: then it could not count this identity's
// failures, so it is refused too (fail closed) until rows lapse.
void check_lock_out(joxlib::db::LoginErrorDB& errors, const joxlib::LoginHeader& req, const std::string& ip,
                    const joxs::JoxConfig& config) {
  const int64_t now = joxlib::get_utc_time();
  const int64_t window = joxlib::db::minutes_to_ms(config.login_failed_sleep);
  const std::optional<joxlib::db::LoginErrorItem> failures = errors.query(req.user, ip);
  if (!failures) {
    if (errors.full_of_lock_outs(now, window, config.login_failed_tolerance)) {
      throw JoxError("Too many failed login attempts. Please try again later.");
    }
    return;
  }
  if (failures->count <= 0 || static_cast<uint64_t>(failures->count) < config.login_failed_tolerance) return;
  if (now - failures->time < window) throw JoxError("Too many failed login attempts. Please try again later.");
}

}  // namespace

void login(joxlib::JoxStreamExt& conn, const std::string& request,
           const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, ip] = func::access::decode_and_log<joxlib::LoginHeader>(
      conn, request, func::access::command_access(joxlib::CmdFlags::Login),
      [](const joxlib::LoginHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); });

  if (req.user.empty()) throw JoxError("username is empty");
  if (!repo->user->with([&](joxlib::db::UserDB& t) { return t.user_exists(req.user); })) {
    throw JoxError(fmt::format("user {} doesn't exist", joxlib::quote_field(req.user)));
  }
  repo->login_error->with([&](joxlib::db::LoginErrorDB& t) { check_lock_out(t, req, ip, config); });
  if (joxlib::user::get_privilege_group_list(req.user, *repo).empty()) {
    throw JoxError(fmt::format("user {} doesn't have any permission", req.user));
  }

  // The reply is settled while the tables are held and sent once they are
  // released, so a client that stops reading never holds up other logins.
  std::string reply;
  {
    auto held = joxlib::db::lock_in_order(*repo->login, *repo->login_error, *repo->user);
    held.with([&](joxlib::db::LoginDB& sessions, joxlib::db::LoginErrorDB& errors, joxlib::db::UserDB& users) {
      // Parallel attempts may have added failures since the first test.
      check_lock_out(errors, req, ip, config);
      if (req.passwd.empty()) {
        if (sessions.should_login(req.user, req.host, ip, req.uid, config.login_expired_time)) {
          throw JoxError(fmt::format("user {} need password to login.", req.user));
        }
        reply = fmt::format("user {} login.", req.user);
        return;
      }
      if (!users.validate_passwd(req.user, req.passwd)) {
        errors.add(req.user, ip, joxlib::get_utc_time(), joxlib::db::minutes_to_ms(config.login_failed_sleep),
                   config.login_failed_tolerance);
        throw JoxError("password incorrect");
      }
      reply = sessions.add(req.user, req.host, ip);
      // Cleared before the identifier is sent, so a failure here is never
      // reported after a success.
      errors.delete_(req.user, ip);
    });
  }
  conn.send_mf(joxlib::MsgFlags::Ok, reply);
}

}  // namespace ser::login
