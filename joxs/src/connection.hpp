// The connection thread: one request per connection.
//
// Each accepted connection is served by a detached thread of its own, which
// reads exactly one request, checks its length, protocol version byte and text
// encoding, dispatches it by command code, reports a handler's failure to the
// client as one Error message, and closes the connection. Nothing that happens
// inside the thread ends the process or touches another connection.
//
// No peer can take the server down by itself: the connections served at once
// are bounded in all and per peer address (one more is closed at once), every
// message received whole is bounded in size and charged against a
// server-wide memory budget while it arrives, and a connection that makes no
// progress for the idle time is closed (see JoxConfig).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace joxs {

inline constexpr uint8_t kProtocolVersion = 3;

// What every connection thread shares with the listener: the table handle, the
// read-only settings, the moment the server started (for the uptime) and the
// budget of request bytes being received (none: unbounded).
struct Served {
  std::shared_ptr<joxlib::db::RepoDB> repo;
  std::shared_ptr<const JoxConfig> config;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<joxlib::MemoryBudget> memory = {};
};

// The connections served at once, counted in all and per peer address. Safe
// for concurrent use.
class ConnectionSlots {
 public:
  ConnectionSlots(uint64_t total, uint64_t per_address) : total_(total), per_address_(per_address) {}

  // A slot for one connection from `address`, held until the returned handle
  // goes; none when either limit is reached.
  std::shared_ptr<void> take(const std::string& address);
  uint64_t in_use() const;

 private:
  void give_back(const std::string& address);

  const uint64_t total_;
  const uint64_t per_address_;
  mutable std::mutex mutex_;
  uint64_t used_ = 0;
  std::map<std::string, uint64_t> by_address_;
};

// Prepares an accepted socket: TCP_NODELAY, and the bounds of `config` on
// its stream (message size, memory budget, idle time-out).
void prepare_connection(joxlib::JoxStreamExt& conn, const JoxConfig& config,
                        const std::shared_ptr<joxlib::MemoryBudget>& memory);

// Serves one accepted connection and closes it. Never throws.
void serve_connection(int fd, const Served& served) noexcept;

// Accepts connections for ever, each served by a detached thread of its own
// while a slot is free; one past either connection limit is closed at once
// (logged at most once a minute).
[[noreturn]] void accept_forever(int listener, Served served);

// The request text as it may appear in a log line, in compact form: the
// values of "passwd", "new_passwd" and "uid" are masked wherever they stand,
// the keys compared once their escapes are decoded; a request not in object
// form, or not well-formed, is masked whole, since its secrets cannot be told
// apart by key.
std::string redact_request_text(std::string_view text);

}  // namespace joxs
