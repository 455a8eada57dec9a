// The unlock-login command: clears every failed login of an account, from
// every host and address, once it has reached the tolerance.
#include "ser/unlock_login.hpp"

#include <fmt/format.h>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/login.hpp"
#include "joxlib/db/user.hpp"
#include "joxlib/error.hpp"
#include "joxlib/text.hpp"
#include "joxlib/header/unlock_login.hpp"
#include "joxlib/msg.hpp"

namespace ser::unlock_login {

using joxlib::JoxError;
using joxlib::UnLockLoginHeader;

// Clears the failed logins of the account named by `req.name` (not of the caller), and only once
// their count has reached the configured tolerance.
void unlock_login(joxlib::JoxStreamExt& conn, const std::string& request,
                  const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, access] = func::access::open<UnLockLoginHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::UnlockLogin,
      {.info = [](const UnLockLoginHeader& h) { return fmt::format("user:{}, host:{}, name:{}", h.user, h.host, h.name); },
       .before_user =
           [](const UnLockLoginHeader& h) {
             // Both names are refused when empty before any table is read.
             if (h.user.empty()) throw JoxError("username is empty");
             if (h.name.empty()) throw JoxError("unlocked username is empty");
           },
       .after_user =
           [&](const UnLockLoginHeader& h) {
             // A missing target account is an error, not the Warning reply below.
             if (!repo->user->with([&](joxlib::db::UserDB& t) { return t.user_exists(h.name); })) {
               throw JoxError(fmt::format("unlocked login user {} doesn't exist", joxlib::quote_field(h.name)));
             }
           }});

  // The count and the delete happen inside one call of with; the lambda's bool becomes `unlocked`.
  const bool unlocked = repo->login_error->with([&](joxlib::db::LoginErrorDB& errors) {
    const int64_t failures = errors.query_count_by_user(req.name);
    // A negative count never deletes, and the cast comes after that test, so it cannot wrap. With
    // tolerance 5, a count of 4 keeps the rows and answers Warning, while 5 deletes them. With
    // tolerance 0, even a count of 0 answers Ok.
    if (failures < 0 || static_cast<uint64_t>(failures) < config.login_failed_tolerance) return false;
    errors.delete_by_user(req.name);
    return true;
  });
  if (unlocked) {
    conn.send_mf(joxlib::MsgFlags::Ok, fmt::format("unlock login for user {}", req.name));
  } else {
    conn.send_mf(joxlib::MsgFlags::Warning,
                 fmt::format("no login failures detected for {}. unlocking not necessary", req.name));
  }
}

}  // namespace ser::unlock_login
