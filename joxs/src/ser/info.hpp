// The server-information command (Info, code 18): tells an administrator the
// server's version, its main settings and how long it has been running.
#pragma once

#include <memory>
#include <string>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace ser::info {

// Answers Ok with the SerInfo JSON text built from `version`, the settings
// and `uptime`. Throws JoxError with a refusal of the opening checks, among
// them "user {user} doesn't have permission to run info".
void info(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          std::string version, const joxs::JoxConfig& config, std::string uptime);

}  // namespace ser::info
