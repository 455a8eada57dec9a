// The framed wire protocol shared by the server and the client.
//
// Everything that passes over a connection travels in frames: a 10-byte header
// (mark, is_end, 64-bit big-endian length) followed by at most 8192 payload
// bytes. A transfer is zero or more data frames and one end frame carrying the
// 128-hex BLAKE3 digest of all data bytes and, outside the counted length, their
// 8-byte big-endian total. Three kinds of payload use the frames: raw messages
// (mark 0), JoxMsg messages (raw messages holding a JoxMsg's JSON text) and file
// contents (mark 1). docs/protocol.md and the comment above the receiver in
// network.cpp give the full layout.
//
// The operations keep no state between calls: a receiver reads exactly the bytes
// of one transfer and never past its end frame, so whatever follows on the
// connection stays there for the next call (or for another handle of the same
// connection). Contents stream through the digest in fixed chunks; they are never
// held whole in memory.
//
// Writing to a peer that has gone throws JoxError; it never ends the process.
// Interrupted system calls are retried.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "joxlib/msg.hpp"

namespace joxlib {

// The mark of a transfer: every frame of it carries one of these.
inline constexpr uint8_t kMarkMessage = 0;
inline constexpr uint8_t kMarkContent = 1;

// The largest payload of one frame.
inline constexpr size_t kFrameData = 8192;

// The length of the digest text in an end frame: 64 bytes of BLAKE3 output as hex.
inline constexpr size_t kDigestText = 128;

// The error of a content receive that would pass the size it was given.
inline constexpr std::string_view kContentPastItsSize = "content past its size.";

// The digest text of a byte string as the end frame carries it: 128 lower-case
// hex characters of the first 64 bytes of the BLAKE3 extendable output.
std::string digest_text(std::string_view bytes);

// A budget of bytes shared by many connections: the charges of the messages
// the server holds, with a share for each peer address, so that one address
// cannot fill the budget and shut every other one out. Safe for concurrent use.
class MemoryBudget {
 public:
  // At most `limit` bytes in all and `share` bytes for one address.
  explicit MemoryBudget(uint64_t limit, uint64_t share = std::numeric_limits<uint64_t>::max()) noexcept
      : limit_(limit), share_(share) {}
  // Takes `n` bytes of the budget for `address`; false, taking nothing, when
  // that would pass the limit or the address's share.
  bool take(const std::string& address, uint64_t n);
  void give_back(const std::string& address, uint64_t n) noexcept;
  uint64_t used() const;
  uint64_t used_by(const std::string& address) const;

 private:
  const uint64_t limit_;
  const uint64_t share_;
  mutable std::mutex mutex_;
  uint64_t used_ = 0;
  std::map<std::string, uint64_t> by_address_;
};

// The shared state behind a bounded stream (network.cpp).
struct StreamGuard;

// What a message received whole is charged while the server holds it, or
// anything made from it: in the connection's reserve while it is small, else
// in its address's share of the MemoryBudget. Given back when the charge goes;
// movable. An empty charge (an unbounded stream) holds nothing.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { release(); }

  // The bytes charged.
  uint64_t bytes() const noexcept { return reserved_ + budgeted_; }
  void release() noexcept;
  // Takes over the charge of `other` as well; both must come from one stream.
  void absorb(MemoryCharge&& other) noexcept;

 private:
  friend struct StreamGuard;
  std::shared_ptr<StreamGuard> guard_;
  uint64_t reserved_ = 0;  // in the connection's reserve
  uint64_t budgeted_ = 0;  // in the address's share of the budget
};

// The bounds a receiver sets on one connection it does not trust. A stream
// has none until set_limits is called (a client receiving large replies sets
// none); the server sets them on every accepted connection.
struct StreamLimits {
  // The largest message (raw message, text, JoxMsg) received whole; file
  // contents stream to disk and are not bounded by it.
  uint64_t message_size = std::numeric_limits<uint64_t>::max();
  // The budget that every message received whole is charged against while it
  // arrives and, when its receiver keeps the charge, while it is held; none:
  // unbounded.
  std::shared_ptr<MemoryBudget> memory;
  // How long the connection may make no progress in either direction before a
  // waiting send or receive gives up; a message must also arrive whole within
  // this time of its first byte (header included), and each frame of a file
  // content within this time of its own first byte. Zero: wait for ever.
  std::chrono::milliseconds idle{0};
  // The peer address whose share of `memory` the charges take.
  std::string address;
  // The bytes of charge this connection may hold outside `memory`: a message
  // whose charge fits in what is left of it is charged there, a larger one
  // moves whole to the address's share as it grows.
  uint64_t reserve = 0;
  // The bytes charged per byte of a message: the message itself and what its
  // receiver makes from it (the decoded record, texts that repeat it).
  uint64_t charge_per_byte = 1;
};

// Framed send and receive operations over a connected stream socket.
//
// A JoxStreamExt either borrows its descriptor (the default: the caller keeps
// ownership and closes it) or owns it (made by `owning` or `connect`, closed by
// the destructor). It is not safe for two threads to send, or to receive, on one
// connection at the same time; one thread may receive while another sends on a
// second handle of the same descriptor.
// The peer's IP address of a connected socket, without the port: dotted
// decimal for IPv4, the standard short form for IPv6 ("::ffff:a.b.c.d" for a
// mapped IPv4 address). Throws JoxError with the system's text when the
// address cannot be read.
std::string peer_ip(int fd);

class JoxStreamExt {
 public:
  // Borrows a connected socket; the caller closes it.
  explicit JoxStreamExt(int fd) noexcept : fd_(fd), owned_(false) {}
  // Takes ownership of a connected socket; the destructor closes it.
  static JoxStreamExt owning(int fd) noexcept;
  // Connects to host:port (numeric address or name; the tests use 127.0.0.1).
  // Throws JoxError with the system's text when no address can be connected.
  static JoxStreamExt connect(const std::string& host, uint16_t port);

  JoxStreamExt(JoxStreamExt&& other) noexcept;
  JoxStreamExt& operator=(JoxStreamExt&& other) noexcept;
  JoxStreamExt(const JoxStreamExt&) = delete;
  JoxStreamExt& operator=(const JoxStreamExt&) = delete;
  ~JoxStreamExt();

  int fd() const noexcept { return fd_; }

  // Bounds every later send and receive on this stream and on its clones (see
  // StreamLimits); sets the socket's time-outs. A receive that passes a bound
  // throws JoxError ("request size limit exceeded", "request memory limit
  // exceeded", "connection idle time-out", "request message time-out") and
  // shuts the connection down in both directions, so nothing more is read or
  // written on it. Throws JoxError with the system's text when the socket's
  // options cannot be set.
  void set_limits(StreamLimits limits);
  // Whether a bound has shut this connection down.
  bool cut_off() const noexcept;
  // A second, owning handle on the same connection (a duplicated descriptor)
  // under the same bounds: one thread may receive on it while another sends
  // on this one. Progress in either direction counts for both.
  JoxStreamExt clone() const;

  // Shuts down the sending direction, so the peer reads an end of stream.
  void shutdown_write() noexcept;

  // The next message received on this stream must arrive whole by `when`,
  // whenever its first byte comes (the first request of a connection: within
  // the idle time of the accept). Throws JoxError "request message time-out"
  // from that receive otherwise, cutting the connection off.
  void expect_message_by(std::chrono::steady_clock::time_point when);
  // Whether a content receive stopped before the end of its transfer (see
  // recv), so the peer may still be sending it.
  bool left_unread() const noexcept;
  // After a refusal that left the peer sending: shuts down the sending
  // direction and reads and drops whatever still arrives, until the peer
  // closes or `most` has passed. Never throws.
  void discard_input(std::chrono::milliseconds most) noexcept;

  // Sends the rest of the open file `file_fd` (read from its current offset) as
  // one transfer with `mark`. Throws JoxError with the I/O text when the file
  // cannot be read (no end frame is sent then) or the connection cannot be
  // written.
  void send(int file_fd, uint8_t mark);

  // Receives one transfer with the expected `mark` and appends its data to the
  // open file `file_fd` as it arrives. Throws JoxError with exactly one of
  // "content mark error.", "invalid size.", "unknown is_end value.",
  // "nonequal size.", "nonequal file hash." when the peer's frames are refused,
  // "failed to fill whole buffer" when the connection ends early, or the I/O
  // text of any other read or write failure. After a failure the file keeps
  // what was written; receive into a temporary name and move it into place
  // only after success.
  // With `most`, a transfer whose data would pass that many bytes stops at
  // the first frame that does: nothing of that frame is written, the rest of
  // the transfer is left unread (left_unread()) and JoxError
  // kContentPastItsSize is thrown.
  void recv(int file_fd, uint8_t mark, std::optional<uint64_t> most = std::nullopt);

  // send/recv over a file named by its path. send_file opens the file for
  // reading; recv_file creates or truncates it. Throw JoxError as above, or with
  // the system's text when the file cannot be opened or closed.
  void send_file(const std::filesystem::path& path, uint8_t mark = kMarkContent);
  void recv_file(const std::filesystem::path& path, uint8_t mark = kMarkContent);

  // Sends one raw message (mark 0). An empty message is the end frame alone.
  void send_bytes(std::string_view bytes);

  // Receives one raw message (mark 0) whole. Throws JoxError as recv does.
  // The message's charge (StreamLimits) is given back when this returns,
  // unless `keep` is given: then it moves there, to last as long as the
  // caller holds the message or anything made from it.
  std::string recv_bytes(MemoryCharge* keep = nullptr);

  // Receives one raw message and checks that it is UTF-8. Throws JoxError as
  // recv_bytes does, or with the UTF-8 decoder's text.
  std::string recv_text(MemoryCharge* keep = nullptr);

  // Sends a JoxMsg {mf: flag, detail: text} as its compact JSON text.
  void send_mf(MsgFlags flag, std::string_view text);

  // Receives a text and decodes it as a JoxMsg ("struct JoxMsg" in the reader's
  // texts); which code arrived is the caller's to check. Throws JoxError as
  // recv_text does, or with the JSON reader's text and position.
  JoxMsg recv_mf(MemoryCharge* keep = nullptr);

 private:
  JoxStreamExt(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}

  int fd_;
  bool owned_;
  bool unread_ = false;  // a content receive stopped before its end
  // The bounds and the connection's last progress, shared with clones; none
  // for an unbounded stream.
  std::shared_ptr<StreamGuard> guard_;
};

// Sets TCP_NODELAY on a connected TCP socket: requests and messages are
// small, and each must leave at once rather than wait for the peer's
// acknowledgement. Ignored for sockets that are not TCP.
void set_no_delay(int fd) noexcept;

}  // namespace joxlib
