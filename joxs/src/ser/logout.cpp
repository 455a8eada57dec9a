// The logout command: ends the session that the request names. It runs no
// group or grant test: anyone may end a session that is live.
#include "ser/logout.hpp"

#include <fmt/format.h>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/error.hpp"
#include "joxlib/text.hpp"
#include "joxlib/header/logout.hpp"
#include "joxlib/msg.hpp"

namespace ser::logout {

using joxlib::JoxError;

void logout(joxlib::JoxStreamExt& conn, const std::string& request,
            const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, ip] = func::access::decode_and_log<joxlib::LogoutHeader>(
      conn, request, func::access::command_access(joxlib::CmdFlags::Logout),
      [](const joxlib::LogoutHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); });

  if (!repo->user->with([&](joxlib::db::UserDB& t) { return t.user_exists(req.user); })) {
    throw JoxError(fmt::format("user {} doesn't exist", joxlib::quote_field(req.user)));
  }
  repo->login->with([&](joxlib::db::LoginDB& sessions) {
    if (sessions.should_login(req.user, req.host, ip, req.uid, config.login_expired_time)) {
      throw JoxError(fmt::format("user {} doesn't log in.", req.user));
    }
    sessions.delete_login(req.user);
  });
  conn.send_mf(joxlib::MsgFlags::Ok, fmt::format("user {} log out.", req.user));
}

}  // namespace ser::logout
