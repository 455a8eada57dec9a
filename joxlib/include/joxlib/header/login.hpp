// Record of the login command (Login, code 21): LoginHeader.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Login. Every field is a required text: a client that
// only asks whether its session is still valid sends `passwd` as the empty
// text, and `uid` is present (any text) when a password is given.
struct LoginHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string passwd;

  static constexpr std::string_view record_name = "LoginHeader";
  static constexpr auto fields = std::tuple{
      field("user", &LoginHeader::user),
      field("host", &LoginHeader::host),
      field("uid", &LoginHeader::uid, secret),
      field("passwd", &LoginHeader::passwd, secret),
  };

  // "login -> user:<user>, host:<host>", both texts as they are; the session
  // identifier and the password never appear.
  static void render_debug(std::string& out, const LoginHeader& rec);
};

}  // namespace joxlib
