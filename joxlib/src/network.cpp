// The framed wire protocol: senders cut data into frames and close each transfer
// with its digest and total; receivers check every header and the end frame.
#include "joxlib/network.hpp"

#include <arpa/inet.h>
#include <blake3.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "joxlib/error.hpp"
#include "joxlib/file.hpp"
#include "joxlib/text.hpp"

namespace joxlib {

using Clock = std::chrono::steady_clock;

struct StreamGuard : std::enable_shared_from_this<StreamGuard> {
  StreamLimits limits;
  std::atomic<Clock::rep> last_progress{Clock::now().time_since_epoch().count()};
  std::atomic<bool> cut{false};

  std::mutex mutex;           // guards the two below
  uint64_t reserve_used = 0;  // charges held in the connection's reserve
  std::optional<Clock::time_point> next_message_by;

  void progress() noexcept { last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Ends the connection for good: nothing more is read or written on it, and
  // the peer sees it closed at once.
  [[noreturn]] void cut_off(int fd, const char* why) {
    cut = true;
    ::shutdown(fd, SHUT_RDWR);
    throw JoxError(why);
  }

  // A send or receive that waited one socket time-out without moving: gives
  // up once the whole connection has made no progress for the idle time, or
  // the message being received has passed its deadline.
  void waited(int fd, const std::optional<Clock::time_point>& deadline) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) cut_off(fd, "request message time-out");
    const Clock::time_point last{Clock::duration(last_progress.load(std::memory_order_relaxed))};
    if (now - last >= limits.idle) cut_off(fd, "connection idle time-out");
  }

  // The deadline the next message was given, taken once.
  std::optional<Clock::time_point> take_message_deadline() {
    std::lock_guard lock(mutex);
    return std::exchange(next_message_by, std::nullopt);
  }

  // Sets `charge` to `want` bytes: in the reserve while it fits in what the
  // connection's other charges left of it, else whole in the address's
  // share. False, changing nothing, when the budget refuses.
  bool recharge(MemoryCharge& charge, uint64_t want) {
    std::lock_guard lock(mutex);
    if (!limits.memory) return true;
    if (!charge.guard_) charge.guard_ = shared_from_this();
    const uint64_t others = reserve_used - charge.reserved_;
    if (want <= limits.reserve && others <= limits.reserve - want) {
      if (charge.budgeted_ > 0) limits.memory->give_back(limits.address, charge.budgeted_);
      charge.budgeted_ = 0;
      reserve_used = others + want;
      charge.reserved_ = want;
      return true;
    }
    if (want > charge.budgeted_) {
      if (!limits.memory->take(limits.address, want - charge.budgeted_)) return false;
    } else {
      limits.memory->give_back(limits.address, charge.budgeted_ - want);
    }
    charge.budgeted_ = want;
    reserve_used = others;
    charge.reserved_ = 0;
    return true;
  }

  void release(MemoryCharge& charge) noexcept {
    std::lock_guard lock(mutex);
    reserve_used -= charge.reserved_;
    if (charge.budgeted_ > 0) limits.memory->give_back(limits.address, charge.budgeted_);
    charge.reserved_ = 0;
    charge.budgeted_ = 0;
  }
};

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : guard_(std::move(other.guard_)),
      reserved_(std::exchange(other.reserved_, 0)),
      budgeted_(std::exchange(other.budgeted_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::move(other.guard_);
    reserved_ = std::exchange(other.reserved_, 0);
    budgeted_ = std::exchange(other.budgeted_, 0);
  }
  return *this;
}

void MemoryCharge::release() noexcept {
  if (guard_) guard_->release(*this);
  guard_.reset();
}

void MemoryCharge::absorb(MemoryCharge&& other) noexcept {
  if (!other.guard_) return;
  if (!guard_) {
    *this = std::move(other);
    return;
  }
  reserved_ += std::exchange(other.reserved_, 0);
  budgeted_ += std::exchange(other.budgeted_, 0);
  other.guard_.reset();
}

namespace {

// A connection as the frame operations see it: its descriptor and, for a
// bounded stream, its guard.
struct Io {
  int fd;
  StreamGuard* guard;
};

// Whether a failed socket call only ran into the socket's time-out, which a
// bounded stream sets to a fraction of its idle time.
bool timed_out(const Io& io, int err) {
  return (err == EAGAIN || err == EWOULDBLOCK) && io.guard != nullptr && io.guard->limits.idle.count() > 0;
}

// Contents move between file and connection in chunks of this many bytes: a
// chunk is hashed in one step and written with one system call, as up to eight
// frames. Memory stays flat whatever the size of the content.
constexpr size_t kChunk = 8 * kFrameData;

constexpr size_t kHeader = 10;

// How many data frames one sendmsg carries at most.
constexpr size_t kBatchFrames = 32;

void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

std::string hex_digest(const blake3_hasher& hasher) {
  uint8_t out[64];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kDigestText, '\0');
  for (size_t i = 0; i < sizeof out; ++i) {
    text[2 * i] = kHex[out[i] >> 4];
    text[2 * i + 1] = kHex[out[i] & 15];
  }
  return text;
}

// Drops the first `n` bytes of an iovec list, in place.
void advance(iovec*& iov, int& count, size_t n) {
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// Writes every byte of the iovec list to the socket. MSG_NOSIGNAL: a peer that
// has gone makes the write fail with EPIPE instead of ending the process.
void send_all(const Io& io, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(io.fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (timed_out(io, err)) {
        io.guard->waited(io.fd, std::nullopt);
        continue;
      }
      throw os_error(err);
    }
    if (n > 0 && io.guard != nullptr) io.guard->progress();
    advance(iov, count, static_cast<size_t>(n));
  }
}

// When the bytes being received must have arrived: none, or a moment that a
// receive may move on once a new frame has begun (see recv_all).
using Deadline = std::optional<Clock::time_point>;

// The deadline of something whose first byte has just arrived: the idle time
// from now on a bounded stream, none otherwise.
Deadline idle_from_now(const Io& io) {
  if (io.guard == nullptr || io.guard->limits.idle.count() <= 0) return std::nullopt;
  return Clock::now() + io.guard->limits.idle;
}

// Reads until the iovec list is full or the stream ends; returns the number of
// bytes read, which is less than asked only at the end of the stream. On a
// bounded stream the wait gives up as StreamGuard::waited says; a socket
// time-out returns what has arrived, so the deadline is checked at least once
// per time-out even while bytes trickle in. Once more than `restart_at` bytes
// have arrived, a new frame has begun: `deadline` becomes the idle time from
// the moment that is seen (at most one socket time-out late).
size_t recv_all(const Io& io, iovec* iov, int count, Deadline& deadline,
                size_t restart_at = std::numeric_limits<size_t>::max()) {
  size_t got = 0;
  while (count > 0) {
    if (deadline && Clock::now() >= *deadline) io.guard->cut_off(io.fd, "request message time-out");
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::recvmsg(io.fd, &msg, MSG_WAITALL);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (timed_out(io, err)) {
        io.guard->waited(io.fd, deadline);
        continue;
      }
      throw os_error(err);
    }
    if (n == 0) break;
    if (io.guard != nullptr) io.guard->progress();
    const bool before = got <= restart_at;
    got += static_cast<size_t>(n);
    if (before && got > restart_at) deadline = idle_from_now(io);
    advance(iov, count, static_cast<size_t>(n));
  }
  return got;
}

void recv_exact(const Io& io, void* buf, size_t len, Deadline& deadline) {
  iovec iov{buf, len};
  if (recv_all(io, &iov, 1, deadline) < len) throw eof_error();
}

// Reads as much of the file as fits in `len`, stopping early only at its end.
size_t read_full(int fd, uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void write_full(int fd, const uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
}

// Gathers the frames of a transfer and pushes them out with as few system calls
// as possible: up to kBatchFrames data frames, and the end frame, per sendmsg.
// The data itself is never copied; the iovecs point into the caller's buffer,
// which must stay unchanged until flush().
class FrameBatch {
 public:
  FrameBatch(const Io& io, uint8_t mark) : io_(io), mark_(mark) {}

  // Adds data frames for `len` bytes, flushing whenever the batch is full.
  void data(const uint8_t* p, size_t len) {
    while (len > 0) {
      if (frames_ == kBatchFrames) flush();
      size_t n = len < kFrameData ? len : kFrameData;
      uint8_t* h = headers_[frames_++].data();
      header(h, 0, n);
      iov_[count_++] = iovec{h, kHeader};
      iov_[count_++] = iovec{const_cast<uint8_t*>(p), n};
      p += n;
      len -= n;
    }
  }

  // Adds the end frame: the digest text, then the total outside the counted length.
  void end(const std::string& digest, uint64_t total) {
    digest_ = digest;
    header(end_header_.data(), 1, digest_.size());
    put_u64(total_.data(), total);
    iov_[count_++] = iovec{end_header_.data(), kHeader};
    iov_[count_++] = iovec{digest_.data(), digest_.size()};
    iov_[count_++] = iovec{total_.data(), total_.size()};
  }

  void flush() {
    send_all(io_, iov_.data(), static_cast<int>(count_));
    count_ = 0;
    frames_ = 0;
  }

 private:
  void header(uint8_t* h, uint8_t is_end, uint64_t len) const {
    h[0] = mark_;
    h[1] = is_end;
    put_u64(h + 2, len);
  }

  Io io_;
  uint8_t mark_;
  std::array<std::array<uint8_t, kHeader>, kBatchFrames> headers_{};
  std::array<uint8_t, kHeader> end_header_{};
  std::array<uint8_t, 8> total_{};
  std::string digest_;
  std::array<iovec, 2 * kBatchFrames + 3> iov_{};
  size_t count_ = 0;
  size_t frames_ = 0;
};

// Where a receiver puts the data of the frames. `space(len)` gives room for the
// next payload, `commit(len)` keeps it once it has been read completely, and
// `finish()` passes everything still held to the hasher and the destination.
// `kFramed`: each frame must arrive within the idle time of its own first
// byte (a content may take long, but must keep moving); otherwise the whole
// transfer must arrive within the idle time of its first byte.
class FileSink {
 public:
  static constexpr bool kFramed = true;

  FileSink(int fd, std::optional<uint64_t> most) : fd_(fd), most_(most), buf_(new uint8_t[kChunk]) {
    blake3_hasher_init(&hasher_);
  }

  // Whether `len` more bytes after `total` stay within the size given.
  bool fits(uint64_t total, uint64_t len) const { return !most_ || (total <= *most_ && len <= *most_ - total); }
  uint8_t* space(size_t len) {
    if (off_ + len > kChunk) drain();
    return buf_.get() + off_;
  }
  void commit(size_t len) { off_ += len; }
  void finish() { drain(); }
  const blake3_hasher& hasher() const { return hasher_; }

 private:
  void drain() {
    if (off_ == 0) return;
    blake3_hasher_update(&hasher_, buf_.get(), off_);
    size_t n = off_;
    off_ = 0;
    write_full(fd_, buf_.get(), n);
  }

  int fd_;
  std::optional<uint64_t> most_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t off_ = 0;
  blake3_hasher hasher_;
};

// The bytes charged for `n` message bytes, saturating.
uint64_t charge_of(uint64_t n, uint64_t per_byte) {
  if (per_byte != 0 && n > std::numeric_limits<uint64_t>::max() / per_byte) return std::numeric_limits<uint64_t>::max();
  return n * per_byte;
}

// A message is held whole. On a bounded stream it may not grow past the
// message size, and the room it takes (with what its receiver makes from it)
// is charged as it grows; either refusal cuts the connection off. Once
// complete the message is cut to its size and its charge with it; the
// charge is given back as the sink goes unless its receiver takes it.
class BytesSink {
 public:
  static constexpr bool kFramed = false;

  explicit BytesSink(const Io& io) : io_(io) { blake3_hasher_init(&hasher_); }
  BytesSink(const BytesSink&) = delete;
  BytesSink& operator=(const BytesSink&) = delete;

  bool fits(uint64_t, uint64_t) const { return true; }
  uint8_t* space(size_t len) {
    if (data_.size() - used_ < len) grow(used_ + len);
    return reinterpret_cast<uint8_t*>(data_.data()) + used_;
  }
  void commit(size_t len) { used_ += len; }
  void finish() {
    data_.resize(used_);
    // A grown buffer is cut to the message: an unread reply may keep it for
    // the idle time.
    if (data_.capacity() - data_.size() > kFrameData) {
      data_.shrink_to_fit();
      charge(data_.capacity());
    }
    blake3_hasher_update(&hasher_, data_.data(), data_.size());
  }
  const blake3_hasher& hasher() const { return hasher_; }
  std::string take() { return std::move(data_); }
  MemoryCharge& charge() { return charge_; }

 private:
  void grow(size_t needed) {
    size_t room = std::max(needed, data_.size() * 2);
    if (io_.guard != nullptr) {
      const StreamLimits& limits = io_.guard->limits;
      if (needed > limits.message_size) io_.guard->cut_off(io_.fd, "request size limit exceeded");
      room = static_cast<size_t>(std::min<uint64_t>(room, limits.message_size));
      if (!charge(room)) io_.guard->cut_off(io_.fd, "request memory limit exceeded");
    }
    data_.resize(room);
  }

  // Charges `room` bytes of message; false when the budget refuses.
  bool charge(size_t room) {
    if (io_.guard == nullptr) return true;
    return io_.guard->recharge(charge_, charge_of(room, io_.guard->limits.charge_per_byte));
  }

  Io io_;
  std::string data_;
  size_t used_ = 0;
  MemoryCharge charge_;
  blake3_hasher hasher_;
};

/*
 * The receiver, and the layout it reads.
 *
 * Frame: a 10-byte header directly followed by its payload.
 *
 *   byte 0      mark     0 for a message, 1 for a file content
 *   byte 1      is_end   0 for a data frame, 1 for the end frame, anything else refused
 *   bytes 2-9   length   payload bytes that follow, unsigned 64-bit big-endian, at most 8192
 *   bytes 10..  payload  data (data frame) or digest text (end frame)
 *
 * Transfer: zero or more data frames (0 to 8192 bytes each; senders make no
 * empty ones, receivers accept them), then exactly one end frame, all with the
 * same mark. The end frame's payload is the digest text: 128 lower-case hex
 * characters of the first 64 bytes of the BLAKE3 extendable output over all
 * data bytes in order; its length field is 128. Directly after the digest text,
 * outside the counted length and without a header, follow 8 bytes: the total
 * number of data bytes, unsigned 64-bit big-endian. An empty transfer is the
 * end frame alone.
 *
 * Raw message: one transfer with mark 0. The request is the first raw message of
 * a connection: the protocol version byte 3, the command code byte, then the
 * request record's JSON text. A JoxMsg message is a raw message whose bytes are
 * the compact JSON text {"mf":"<code name>","detail":"<text>"}.
 *
 * Checks, in this order on every header: the mark is the expected one
 * ("content mark error."), the length is at most 8192 ("invalid size."),
 * is_end is 0 or 1 ("unknown is_end value."). At the end frame the total comes
 * first ("nonequal size."), then the digest text ("nonequal file hash."). An
 * early end of the stream is "failed to fill whole buffer".
 *
 * Each data frame's payload is read together with the next header in one call;
 * there always is a next header, since a transfer ends with its end frame. Nothing
 * beyond the end frame's total is ever read.
 */
template <typename Sink>
void receive(const Io& io, uint8_t mark, Sink& sink) {
  uint8_t head[kHeader];
  uint64_t total = 0;
  // A deadline given to this message holds from the start; otherwise the
  // clock starts at the first byte of the transfer (of each frame, for a
  // content).
  Deadline deadline = io.guard != nullptr ? io.guard->take_message_deadline() : std::nullopt;
  try {
    recv_exact(io, head, 1, deadline);
    if (!deadline) deadline = idle_from_now(io);
    recv_exact(io, head + 1, kHeader - 1, deadline);
    for (;;) {
      if (head[0] != mark) throw JoxError("content mark error.");
      uint64_t len = get_u64(head + 2);
      if (len > kFrameData) throw JoxError("invalid size.");
      if (head[1] > 1) throw JoxError("unknown is_end value.");
      if (head[1] == 1) break;
      if (!sink.fits(total, len)) throw JoxError(std::string(kContentPastItsSize));

      iovec iov[2] = {{sink.space(len), len}, {head, kHeader}};
      size_t got = Sink::kFramed ? recv_all(io, iov, 2, deadline, len) : recv_all(io, iov, 2, deadline);
      if (got >= len) {
        sink.commit(len);
        total += len;
      }
      if (got < len + kHeader) throw eof_error();
    }
  } catch (...) {
    // Whatever arrived completely reaches the destination, as frames are
    // written as they come; a failure to do so must not hide the first error.
    try {
      sink.finish();
    } catch (...) {
    }
    throw;
  }
  sink.finish();

  size_t len = static_cast<size_t>(get_u64(head + 2));
  std::array<uint8_t, kFrameData + 8> tail;
  recv_exact(io, tail.data(), len + 8, deadline);
  if (get_u64(tail.data() + len) != total) throw JoxError("nonequal size.");
  std::string mine = hex_digest(sink.hasher());
  if (len != mine.size() || std::memcmp(tail.data(), mine.data(), len) != 0) {
    throw JoxError("nonequal file hash.");
  }
}

}  // namespace

std::string digest_text(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return hex_digest(hasher);
}

JoxStreamExt JoxStreamExt::owning(int fd) noexcept { return JoxStreamExt(fd, true); }

JoxStreamExt JoxStreamExt::connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw JoxError(rc == EAI_SYSTEM ? os_error(errno).detail : std::string(gai_strerror(rc)));
  }
  int err = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      ::freeaddrinfo(found);
      set_no_delay(fd);
      return owning(fd);
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  throw os_error(err);
}

JoxStreamExt::JoxStreamExt(JoxStreamExt&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      unread_(std::exchange(other.unread_, false)),
      guard_(std::move(other.guard_)) {}

JoxStreamExt& JoxStreamExt::operator=(JoxStreamExt&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    unread_ = std::exchange(other.unread_, false);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

bool MemoryBudget::take(const std::string& address, uint64_t n) {
  std::lock_guard lock(mutex_);
  if (n > limit_ - used_) return false;
  auto it = by_address_.find(address);
  const uint64_t mine = it == by_address_.end() ? 0 : it->second;
  if (n > share_ - mine) return false;
  used_ += n;
  if (it == by_address_.end()) {
    by_address_.emplace(address, n);
  } else {
    it->second += n;
  }
  return true;
}

void MemoryBudget::give_back(const std::string& address, uint64_t n) noexcept {
  std::lock_guard lock(mutex_);
  used_ -= n;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && (it->second -= n) == 0) by_address_.erase(it);
}

uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

uint64_t MemoryBudget::used_by(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
}

void JoxStreamExt::set_limits(StreamLimits limits) {
  if (limits.idle.count() > 0) {
    // The socket wakes a waiting call a few times per idle period, so the
    // stream can tell a connection that makes no progress at all from one
    // whose other direction is moving.
    const auto tick = std::max<std::chrono::milliseconds>(limits.idle / 4, std::chrono::milliseconds(1));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(tick.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((tick.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      throw os_error(errno);
    }
  }
  guard_ = std::make_shared<StreamGuard>();
  guard_->limits = std::move(limits);
}

bool JoxStreamExt::cut_off() const noexcept { return guard_ && guard_->cut.load(); }

JoxStreamExt JoxStreamExt::clone() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  JoxStreamExt copy = owning(fd);
  copy.guard_ = guard_;
  return copy;
}

void set_no_delay(int fd) noexcept {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

JoxStreamExt::~JoxStreamExt() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void JoxStreamExt::shutdown_write() noexcept { ::shutdown(fd_, SHUT_WR); }

void JoxStreamExt::send(int file_fd, uint8_t mark) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint64_t total = 0;
  FrameBatch batch(Io{fd_, guard_.get()}, mark);
  for (;;) {
    size_t n = read_full(file_fd, buf.get(), kChunk);
    blake3_hasher_update(&hasher, buf.get(), n);
    total += n;
    batch.data(buf.get(), n);
    if (n < kChunk) break;  // the end of the file: the end frame rides along
    batch.flush();
  }
  batch.end(hex_digest(hasher), total);
  batch.flush();
}

void JoxStreamExt::recv(int file_fd, uint8_t mark, std::optional<uint64_t> most) {
  FileSink sink(file_fd, most);
  try {
    receive(Io{fd_, guard_.get()}, mark, sink);
  } catch (const JoxError& e) {
    if (e.detail == kContentPastItsSize) unread_ = true;
    throw;
  }
}

bool JoxStreamExt::left_unread() const noexcept { return unread_; }

void JoxStreamExt::expect_message_by(Clock::time_point when) {
  if (!guard_) guard_ = std::make_shared<StreamGuard>();
  std::lock_guard lock(guard_->mutex);
  guard_->next_message_by = when;
}

void JoxStreamExt::discard_input(std::chrono::milliseconds most) noexcept {
  ::shutdown(fd_, SHUT_WR);
  const Clock::time_point end = Clock::now() + most;
  std::unique_ptr<char[]> sink(new (std::nothrow) char[kChunk]);
  if (!sink) return;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd_, sink.get(), kChunk, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

void JoxStreamExt::send_file(const std::filesystem::path& path, uint8_t mark) {
  const int fd = open_cloexec(path.c_str(), O_RDONLY);
  if (fd < 0) throw os_error(errno);
  Fd file(fd);
  send(file.get(), mark);
}

void JoxStreamExt::recv_file(const std::filesystem::path& path, uint8_t mark) {
  const int fd = open_cloexec(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw os_error(errno);
  Fd file(fd);
  recv(file.get(), mark);
  file.close();
}

void JoxStreamExt::send_bytes(std::string_view bytes) {
  FrameBatch batch(Io{fd_, guard_.get()}, kMarkMessage);
  batch.data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  batch.end(digest_text(bytes), bytes.size());
  batch.flush();
}

std::string JoxStreamExt::recv_bytes(MemoryCharge* keep) {
  const Io io{fd_, guard_.get()};
  BytesSink sink(io);
  receive(io, kMarkMessage, sink);
  if (keep != nullptr) keep->absorb(std::move(sink.charge()));
  return sink.take();
}

std::string JoxStreamExt::recv_text(MemoryCharge* keep) {
  std::string text = recv_bytes(keep);
  check_utf8(text);
  return text;
}

void JoxStreamExt::send_mf(MsgFlags flag, std::string_view text) { send_bytes(encode_msg(flag, text)); }

JoxMsg JoxStreamExt::recv_mf(MemoryCharge* keep) { return decode_msg(recv_text(keep)); }

std::string peer_ip(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw joxlib::os_error(errno);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (addr.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr;
  } else if (addr.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
  } else {
    throw joxlib::os_error(EAFNOSUPPORT);
  }
  if (inet_ntop(addr.ss_family, raw, text, sizeof(text)) == nullptr) throw joxlib::os_error(errno);
  return text;
}

}  // namespace joxlib
