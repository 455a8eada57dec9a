// The connection thread: one request per connection.
//
// Each accepted connection is served by a detached thread of its own, which
// reads exactly one request, checks its length, protocol version byte and text
// encoding, dispatches it by command code, reports a handler's failure to the
// client as one Error message, and closes the connection. Nothing that happens
// inside the thread ends the process or touches another connection.
//
// No peer can take the server down by itself: the connections served at once
// are bounded in all and per peer address (one more is closed at once); every
// message received whole is bounded in size and charged, for as long as the
// request holds it or anything made from it, against a server-wide memory
// budget in which each peer address has a share, while small messages are
// charged to a reserve of their own connection; the first request must arrive
// whole within the idle time of the accept, every later message within the
// idle time of its first byte, and a connection that makes no progress for
// the idle time is closed (see JoxConfig).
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

// The bytes a message received whole is charged per byte while it is held:
// the message, the record decoded from it and the texts made from that
// record (an error text quotes at most a few KiB of a field). A request of
// many short paths decodes into twice its bytes, a submit's hash list into
// 2.6 times while its text is decoded (bench/request_size_bench.cpp).
inline constexpr uint64_t kChargePerByte = 3;

// The charge each connection may hold outside request_memory_limit, so small
// messages always get in: connection_limit times this in all.
inline constexpr uint64_t kConnectionReserve = 64 * 1024;

// The longest error text a connection thread sends for a failed command; a
// longer one (a text that quotes many request fields) is cut there and marked
// like a cut field.
inline constexpr size_t kErrorTextMax = 16 * 1024;

// The share of request_memory_limit one peer address may hold: the larger of
// an eighth of it and the charge of one message at request_size_limit.
uint64_t address_share(const JoxConfig& config);

// Refuses settings under which the bounds cannot hold: a request_memory_limit
// below two charges of a message at request_size_limit. Throws JoxError
// "request_memory_limit {n} is below {m}: two messages of request_size_limit
// {s} bytes, each charged {c} bytes per byte".
void check_request_bounds(const JoxConfig& config);

// idle_time_out as a duration (zero: none).
std::chrono::milliseconds idle_time(const JoxConfig& config);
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

// Prepares an accepted socket from `address`: TCP_NODELAY, and the bounds of
// `config` on its stream (message size, memory budget and reserve, idle
// time-out).
void prepare_connection(joxlib::JoxStreamExt& conn, const JoxConfig& config,
                        const std::shared_ptr<joxlib::MemoryBudget>& memory, const std::string& address);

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
