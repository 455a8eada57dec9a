// Record of the logout command (Logout, code 22): LogoutHeader.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of Logout: the session to end, named by the common head.
struct LogoutHeader {
  std::string user;
  std::string host;
  std::string uid;

  static constexpr std::string_view record_name = "LogoutHeader";
  static constexpr auto fields = std::tuple{
      field("user", &LogoutHeader::user),
      field("host", &LogoutHeader::host),
      field("uid", &LogoutHeader::uid, secret),
  };
};

}  // namespace joxlib
