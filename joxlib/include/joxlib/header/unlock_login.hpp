// Record of the unlock-login command (UnlockLogin, code 40), with which a
// user holding the privilege unlock_login clears another user's failed-login
// records: UnLockLoginHeader.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of UnlockLogin; `name` is the user whose failed logins are
// cleared. Every field is a required text.
struct UnLockLoginHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string name;

  static constexpr std::string_view record_name = "UnLockLoginHeader";
  static constexpr auto fields = std::tuple{
      field("user", &UnLockLoginHeader::user),
      field("host", &UnLockLoginHeader::host),
      field("uid", &UnLockLoginHeader::uid, secret),
      field("name", &UnLockLoginHeader::name),
  };

  // The same line as a login's: "login -> user:<user>, host:<host>", texts as
  // they are; the session identifier and `name` do not appear.
  static void render_debug(std::string& out, const UnLockLoginHeader& rec);
};

}  // namespace joxlib
