// The server's settings, read once at start-up from "joxs.cfg" beside the
// executable and read-only afterwards, shared by every connection thread.
//
// The file is UTF-8 text with one "key = value" setting per line; blank lines
// and lines starting with "#" are ignored, a "#" after the "=" starts a
// comment, and a value may stand between double quotes. A missing file means
// every setting keeps its default. Reading happens before logging is set up,
// so its errors reach the operator through the start-up error path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace joxs {

struct JoxConfig {
  std::string ip_port;                    // listening address, "0.0.0.0:7000"
  std::string arc_root;                   // root of the arc tree, <exe dir>/root
  std::string hash_data_root;             // root of the content store, <exe dir>/data
  uint64_t login_expired_time = 720;      // session lifetime, minutes
  uint64_t login_failed_tolerance = 10;   // failed logins before logins are refused
  uint64_t login_failed_sleep = 30;       // minutes logins stay refused
  uint64_t password_min_length = 5;       // minimum length of a new password (0: none)
  uint64_t log_segment_size = 1u << 30;   // bytes at which the log file is rolled
  bool allow_ignore_version = false;      // whether a submit may skip the version checks
  uint64_t request_size_limit = 1u << 25;     // bytes of one message the server receives whole
  uint64_t request_memory_limit = 1u << 30;   // charge of the messages held at once, server-wide
  uint64_t idle_time_out = 300;               // seconds a connection may make no progress (0: none)
  uint64_t connection_limit = 1000;           // connections served at once
  uint64_t connection_limit_per_address = 100;  // connections served at once from one peer address

  // JoxConfig { ip_port: "...", arc_root: "...", ..., allow_ignore_version: false }
  std::string debug() const;

  bool operator==(const JoxConfig&) const = default;
};

// Every setting at its default; the two roots are the executable's directory
// joined with "root" and "data", as text (non-UTF-8 parts become U+FFFD).
// Throws JoxError when the executable's directory cannot be determined.
JoxConfig load_default_config();

// The settings of "joxs.cfg" beside the executable (get_path("f_config")),
// or the defaults when its place cannot be resolved or there is no file.
// Throws JoxError as load_config_from does.
JoxConfig load_config();

// The settings of the given file, or the defaults when the file system cannot
// give its metadata. Throws JoxError with
//   "failed to read content from <path>, err:<system text>" when it cannot be read,
//   "failed to read content from bytes file <path>, err:<utf-8 text>" when it is not UTF-8,
//   "error in config file <path>, line <n>" for a line without exactly one "=",
//     with an empty key or value, a number that is not an unsigned decimal
//     64-bit integer or an allow_ignore_version other than true or false,
//   "error in config file <path>, line <n>, unknown parameter '<key>'" for an unknown key.
// Lines count from 1, ignored lines included; the first failing line ends the reading.
JoxConfig load_config_from(const std::filesystem::path& file);

}  // namespace joxs
