// Records of the server-information command (Info, code 18): the request
// record InfoHeader and the reply SerInfo, the server's version, its main
// settings and how long it has been running.
//
// The submit result is also named InfoHeader; each lives in the namespace of
// its own module (joxlib::info::InfoHeader here, joxlib::submit::InfoHeader
// in header/submit.hpp), so the two never meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "joxlib/record.hpp"

namespace joxlib {

namespace info {

// Request record of Info: the common head only.
struct InfoHeader {
  std::string user;
  std::string host;
  std::string uid;

  static constexpr std::string_view record_name = "InfoHeader";
  static constexpr auto fields = std::tuple{
      field("user", &InfoHeader::user),
      field("host", &InfoHeader::host),
      field("uid", &InfoHeader::uid, secret),
  };
};

}  // namespace info

// Reply of Info, sent as its compact JSON text (to_json) in one Ok message.
// Its own copies of the settings; the four counts are unsigned 64-bit and are
// written as bare decimal digits. `server_online_time` is the duration text
// of the time since start-up.
struct SerInfo {
  std::string ser_version;
  std::string ip_port;
  std::string arc_root;
  std::string hash_data_root;
  uint64_t login_expired_time = 0;
  uint64_t login_failed_tolerance = 0;
  uint64_t login_failed_sleep = 0;
  uint64_t password_min_length = 0;
  std::string server_online_time;

  static constexpr std::string_view record_name = "SerInfo";
  static constexpr auto fields = std::tuple{
      field("ser_version", &SerInfo::ser_version),
      field("ip_port", &SerInfo::ip_port),
      field("arc_root", &SerInfo::arc_root),
      field("hash_data_root", &SerInfo::hash_data_root),
      field("login_expired_time", &SerInfo::login_expired_time),
      field("login_failed_tolerance", &SerInfo::login_failed_tolerance),
      field("login_failed_sleep", &SerInfo::login_failed_sleep),
      field("password_min_length", &SerInfo::password_min_length),
      field("server_online_time", &SerInfo::server_online_time),
  };
};

}  // namespace joxlib
