// The connection thread: one request per connection.
//
// Each accepted connection is served by a detached thread of its own, which
// reads exactly one request, checks its length, protocol version byte and text
// encoding, dispatches it by command code, reports a handler's failure to the
// client as one Error message, and closes the connection. Nothing that happens
// inside the thread ends the process or touches another connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "joxlib/db/repo.hpp"

namespace joxs {

inline constexpr uint8_t kProtocolVersion = 3;

// What every connection thread shares with the listener: the table handle, the
// read-only settings and the moment the server started (for the uptime).
struct Served {
  std::shared_ptr<joxlib::db::RepoDB> repo;
  std::shared_ptr<const JoxConfig> config;
  std::chrono::steady_clock::time_point start;
};

// Serves one accepted connection and closes it. Never throws.
void serve_connection(int fd, const Served& served) noexcept;

// The request text as it may appear in a log line: the values of "passwd",
// "new_passwd" and "uid" are masked; a request not in object form is masked
// whole, since its secrets cannot be told apart by key.
std::string redact_request_text(std::string_view text);

}  // namespace joxs
