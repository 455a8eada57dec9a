// The server-information command: version, main settings and uptime, for
// callers holding "info" (an administrator's level).
#include "ser/info.hpp"

#include <fmt/format.h>

#include <utility>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/header/info.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::info {

void info(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          std::string version, const joxs::JoxConfig& config, std::string uptime) {
  using joxlib::info::InfoHeader;
  // Only the opening's refusals matter here; its result is discarded. A refusal throws before any
  // reply is built.
  func::access::open<InfoHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::Info,
      {.info = [](const InfoHeader& h) { return fmt::format("user:{}, host:{}", h.user, h.host); }});

  // The reply takes most fields from the settings. `version` and `uptime` are moved in because
  // they are passed by value.
  joxlib::SerInfo reply;
  reply.ser_version = std::move(version);
  reply.ip_port = config.ip_port;
  reply.arc_root = config.arc_root;
  reply.hash_data_root = config.hash_data_root;
  reply.login_expired_time = config.login_expired_time;
  reply.login_failed_tolerance = config.login_failed_tolerance;
  reply.login_failed_sleep = config.login_failed_sleep;
  reply.password_min_length = config.password_min_length;
  reply.server_online_time = std::move(uptime);
  // A single Ok message carries the whole SerInfo as JSON text.
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(reply));
}

}  // namespace ser::info
