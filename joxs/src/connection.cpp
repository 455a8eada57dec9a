// The connection thread and its request checks.
#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "commands.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/json.hpp"
#include "joxlib/record.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/network.hpp"
#include "joxlib/text.hpp"
#include "version.hpp"

namespace joxs {

using joxlib::JoxError;

namespace {

bool secret_key(std::string_view key) { return key == "passwd" || key == "new_passwd" || key == "uid"; }

// Copies the JSON value at the reader's cursor, compact, with the value of
// every member whose decoded key is a secret masked, at any depth.
void copy_masked(joxlib::json::Reader& r, std::string_view text, std::string& out) {
  const int next = r.peek();
  if (next != '{' && next != '[') {
    const size_t from = r.offset();
    r.skip_value();
    out.append(text.substr(from, r.offset() - from));
    return;
  }
  const bool object = next == '{';
  r.open();
  out.push_back(object ? '{' : '[');
  bool first = true;
  while (object ? r.next_entry(first) : r.next_element(first)) {
    if (out.back() != '{' && out.back() != '[') out.push_back(',');
    if (object) {
      const std::string key(r.read_key());
      r.colon();
      joxlib::json::write_string(out, key);
      out.push_back(':');
      if (secret_key(key)) {
        r.skip_value();
        joxlib::json::write_string(out, joxlib::kRedacted);
        continue;
      }
    }
    copy_masked(r, text, out);
  }
  r.close();
  out.push_back(object ? '}' : ']');
}

}  // namespace

std::string redact_request_text(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::string(joxlib::kRedacted);
  try {
    joxlib::json::Reader r(text);
    std::string out;
    copy_masked(r, text, out);
    r.finish();
    return out;
  } catch (const JoxError&) {
    return std::string(joxlib::kRedacted);
  }
}

namespace {

// Steps 4 to 9 of a connection: receive, check, dispatch. Throws the JoxError
// that the thread reports.
void serve_request(joxlib::JoxStreamExt& conn, const std::string& ip, const Served& served) {
  // The request's charge lasts until its answer is sent: the record decoded
  // from it and the texts made from that live as long.
  joxlib::MemoryCharge held;
  std::string message = conn.recv_bytes(&held);
  if (message.size() < 3) {
    joxlib::log::error("{} -- error bytes length", ip);
    throw JoxError("error bytes length");
  }
  if (static_cast<uint8_t>(message[0]) != kProtocolVersion) {
    joxlib::log::error("{} -- socket version error", ip);
    throw JoxError(std::string("socket version error, please update client to the same version with joxs, "
                               "current joxs version is ") + kVersion);
  }
  const joxlib::CmdFlags cmd = joxlib::cmd_from_byte(static_cast<uint8_t>(message[1]));
  // The request text is the message itself from its third byte on, not a copy.
  std::string& text = message.erase(0, 2);
  joxlib::check_utf8(text);
  if (joxlib::log::trace_enabled()) {
    joxlib::log::trace("{} -- {} -- header_text --> {}", ip, joxlib::cmd_name(cmd), redact_request_text(text));
  }

  try {
    dispatch(cmd, conn, text, served);
  } catch (const JoxError& e) {
    // A connection cut off by its bounds gets no answer: the thread logs why.
    if (conn.cut_off()) throw;
    // The command failed: the log and the client get its text once.
    joxlib::log::error(std::string_view(e.detail));
    conn.send_mf(joxlib::MsgFlags::Error, joxlib::quote_field(e.detail, kErrorTextMax));
    // A content refused in the middle: the client may still be sending it.
    // It reads the answer once its sending ends; what it sends is dropped,
    // never stored, for at most the idle time.
    if (conn.left_unread()) conn.discard_input(idle_time(*served.config));
  } catch (const std::exception& e) {
    // A fault inside a handler is reported like a handler error, never
    // allowed to end the process.
    joxlib::log::error(std::string_view(e.what()));
    conn.send_mf(joxlib::MsgFlags::Error, e.what());
  }
}

}  // namespace

void serve_connection(int fd, const Served& served) noexcept {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> failure;
  try {
    joxlib::JoxStreamExt conn = joxlib::JoxStreamExt::owning(fd);
    try {
      const std::string ip = joxlib::peer_ip(fd);
      prepare_connection(conn, *served.config, served.memory, ip);
      // The request must arrive whole within the idle time of the accept,
      // however it trickles in.
      if (served.config->idle_time_out > 0) conn.expect_message_by(started + idle_time(*served.config));
      joxlib::log::info("connected from ip {}", ip);
      serve_request(conn, ip, served);
    } catch (const JoxError& e) {
      failure = e.detail;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  } catch (...) {
    failure = "connection thread failed";
  }
  // The connection is closed by now (the stream owned it).
  if (failure) joxlib::log::error(std::string_view(*failure));
  joxlib::log::trace("thread time -----------------> {}",
                     joxlib::format_duration(std::chrono::steady_clock::now() - started));
}

std::shared_ptr<void> ConnectionSlots::take(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    uint64_t& mine = by_address_[address];
    if (used_ >= total_ || mine >= per_address_) {
      if (mine == 0) by_address_.erase(address);
      return nullptr;
    }
    ++used_;
    ++mine;
  }
  return std::shared_ptr<void>(this, [this, address](void*) { give_back(address); });
}

uint64_t ConnectionSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void ConnectionSlots::give_back(const std::string& address) {
  std::lock_guard lock(mutex_);
  --used_;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

namespace {

uint64_t charge_of(uint64_t bytes) {
  return bytes > std::numeric_limits<uint64_t>::max() / kChargePerByte ? std::numeric_limits<uint64_t>::max()
                                                                       : bytes * kChargePerByte;
}

}  // namespace

uint64_t address_share(const JoxConfig& config) {
  return std::max(config.request_memory_limit / 8, charge_of(config.request_size_limit));
}

void check_request_bounds(const JoxConfig& config) {
  const uint64_t one = charge_of(config.request_size_limit);
  const uint64_t two = one > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * one;
  if (config.request_memory_limit < two) {
    throw JoxError(fmt::format("request_memory_limit {} is below {}: two messages of request_size_limit {} bytes, "
                               "each charged {} bytes per byte",
                               config.request_memory_limit, two, config.request_size_limit, kChargePerByte));
  }
}

std::chrono::milliseconds idle_time(const JoxConfig& config) {
  return std::chrono::seconds(std::min<uint64_t>(config.idle_time_out, uint64_t{1} << 32));
}

void prepare_connection(joxlib::JoxStreamExt& conn, const JoxConfig& config,
                        const std::shared_ptr<joxlib::MemoryBudget>& memory, const std::string& address) {
  joxlib::set_no_delay(conn.fd());
  joxlib::StreamLimits limits;
  limits.message_size = config.request_size_limit;
  limits.memory = memory;
  limits.address = address;
  limits.reserve = kConnectionReserve;
  limits.charge_per_byte = kChargePerByte;
  limits.idle = idle_time(config);
  conn.set_limits(std::move(limits));
}

void accept_forever(int listener, Served served) {
  served.memory =
      std::make_shared<joxlib::MemoryBudget>(served.config->request_memory_limit, address_share(*served.config));
  // Lives as long as the process: detached threads hold its slots.
  static ConnectionSlots slots(served.config->connection_limit, served.config->connection_limit_per_address);
  std::optional<std::chrono::steady_clock::time_point> last_refusal_line;

  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      joxlib::log::error("error connection --> {}", joxlib::os_error(err).detail);
      // Out of descriptors or memory: the next accept would fail at once, so
      // give the running connections a moment to finish instead of spinning.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    std::string ip;
    try {
      ip = joxlib::peer_ip(fd);
    } catch (const JoxError&) {
      // The peer has gone already; its thread reports it like any other.
    }
    std::shared_ptr<void> slot = slots.take(ip);
    if (!slot) {
      ::close(fd);
      const auto now = std::chrono::steady_clock::now();
      if (!last_refusal_line || now - *last_refusal_line >= std::chrono::minutes(1)) {
        last_refusal_line = now;
        joxlib::log::warn("connection from ip {} refused: {} connections served, at most {} in all and {} per address",
                          ip, slots.in_use(), served.config->connection_limit,
                          served.config->connection_limit_per_address);
      }
      continue;
    }
    try {
      std::thread([fd, served, slot = std::move(slot)] { serve_connection(fd, served); }).detach();
    } catch (const std::exception& e) {
      joxlib::log::error("error connection --> {}", e.what());
      ::close(fd);
    }
  }
}

}  // namespace joxs
