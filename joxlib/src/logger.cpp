// The server log: the line format, the rolling file output, the packing of
// rolled logs into archives, and the logging calls the rest of the code uses.
#include "joxlib/logger.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "joxlib/clock.hpp"
#include "joxlib/error.hpp"
#include "joxlib/file.hpp"
#include "joxlib/text.hpp"

namespace fs = std::filesystem;

namespace joxlib {

namespace {

JoxError fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error(ec.value());
  }
  return JoxError(ec.message());
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// ---------------------------------------------------------------------------
// Archives

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// A failed system call inside the archive writer is reported with the system's
// text, like every other I/O failure; the writer's own faults with its text.
JoxError archive_failure(archive* a) {
  int err = archive_errno(a);
  if (err > 0 && err != EINVAL && err != EILSEQ) return os_error(err);
  const char* text = archive_error_string(a);
  return JoxError(text != nullptr ? text : "archive write failed");
}

void check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw archive_failure(a);
}

// Adds one file system object as the entry `name`; a regular file's data is
// streamed in fixed chunks.
void add_entry(archive* a, const fs::path& path, const std::string& name) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw os_error(errno);
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) throw fs_error(ec);
    archive_entry_copy_symlink(entry.get(), target.c_str());
  }
  if (!S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return;  // sockets, devices: nothing to keep
    check(a, archive_write_header(a, entry.get()));
    return;
  }
  int fd = open_cloexec(path.c_str(), O_RDONLY);
  if (fd < 0) throw os_error(errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  check(a, archive_write_header(a, entry.get()));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) throw archive_failure(a);
  }
  check(a, archive_write_finish_entry(a));
}

// ---------------------------------------------------------------------------
// The log line and the outputs

// --%Y-%m-%d--%H:%M:%S.%3f--LEVEL message, in local time.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(msg.time);
    auto ms = duration_cast<milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm local{};
    ::localtime_r(&secs, &local);
    std::string_view level;
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical:
        level = "ERROR";
        break;
      case spdlog::level::warn:
        level = "WARN";
        break;
      case spdlog::level::info:
        level = "INFO";
        break;
      case spdlog::level::debug:
        level = "DEBUG";
        break;
      default:
        level = "TRACE";
        break;
    }
    fmt::format_to(std::back_inserter(dest), "--{:04}-{:02}-{:02}--{:02}:{:02}:{:02}.{:03}--{} ", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms, level);
    // Every record is one bounded line, whatever texts it carries.
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // Printable ASCII needs no look; any other byte may belong to a control
    // character or a separator, which log_text finds by code point.
    const bool plain = payload.size() <= kLogLineMax && std::all_of(payload.begin(), payload.end(), [](char c) {
                         return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
                       });
    if (plain) {
      dest.append(payload.data(), payload.data() + payload.size());
    } else {
      const std::string shown = log_text(payload, kLogLineMax);
      dest.append(shown.data(), shown.data() + shown.size());
    }
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

void report_failure(std::string_view record, std::string_view error) {
  std::fprintf(stderr, "Error performing logging.\n\tattempted to log: %.*s\n\tlog failure cause: %.*s\n",
               static_cast<int>(record.size()), record.data(), static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
}

// The rolling file as a logger output. A failed write loses the record for the
// file only: it is reported on standard error and the other outputs still get it.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RollingFileSink(std::unique_ptr<RollingFileOutput> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    try {
      out_->write(std::string_view(line.data(), line.size()));
    } catch (const std::exception& e) {
      report_failure(std::string_view(msg.payload.data(), msg.payload.size()), e.what());
    }
  }
  void flush_() override { out_->flush(); }

 private:
  std::unique_ptr<RollingFileOutput> out_;
};

// The installed logger. Kept for the life of the process (never destroyed), so
// a packing thread still running at exit never logs into a dead object.
std::atomic<std::shared_ptr<spdlog::logger>>& installed() {
  static auto* logger = new std::atomic<std::shared_ptr<spdlog::logger>>();
  return *logger;
}

void emit(spdlog::level::level_enum level, std::string_view message) noexcept {
  try {
    if (auto logger = installed().load()) logger->log(level, spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
  }
}

// Packs rolled log `rolled` into its archive and deletes it, reporting through
// `say`. Throws JoxError when the packing or the deletion fails.
template <typename Say>
void pack_rolled(const fs::path& rolled, Say&& say) {
  fs::path archive = archive_path(rolled);
  say(fmt::format("start compressing log file {} -> {}", rolled.string(), archive.string()));
  auto start = std::chrono::steady_clock::now();
  compress_to_targz(rolled, archive, 9);
  say(fmt::format("compress log file {} -> {} -- time: {}", rolled.string(), archive.string(),
                  format_duration(std::chrono::steady_clock::now() - start)));
  // Only now that the archive is complete and closed may the log go.
  std::error_code ec;
  if (!fs::remove(rolled, ec) && ec) throw fs_error(ec);
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path rolled_log_path(const fs::path& log_path, uint64_t n) {
  std::string stem = log_path.string();
  while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".log") == 0) stem.resize(stem.size() - 4);
  return fs::path(stem + "_" + std::to_string(n) + ".log");
}

fs::path archive_path(const fs::path& rolled) { return fs::path(rolled.string() + ".tar.gz"); }

void compress_to_targz(const fs::path& source, const fs::path& archive_file, int level) {
  std::string text = source.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path name = fs::path(text).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") throw JoxError("Invalid source path");

  int fd = open_cloexec(archive_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw os_error(errno);
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) {
    if (*f >= 0) ::close(*f);
  });

  ArchivePtr a(archive_write_new());
  if (!a) throw JoxError("archive write failed");
  check(a.get(), archive_write_set_format_gnutar(a.get()));
  check(a.get(), archive_write_add_filter_gzip(a.get()));
  check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", std::to_string(level).c_str()));
  // The archive ends right after its two zero blocks, without block padding.
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1));
  check(a.get(), archive_write_open_fd(a.get(), fd));

  std::error_code ec;
  if (fs::is_directory(source, ec)) {
    for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      add_entry(a.get(), it->path(), it->path().lexically_relative(source).generic_string());
    }
    if (ec) throw fs_error(ec);
  } else {
    add_entry(a.get(), source, name.string());
  }

  // Closing writes the zero blocks and ends the gzip stream; any failure there
  // means the archive is incomplete.
  check(a.get(), archive_write_close(a.get()));
  if (::fsync(fd) != 0) throw os_error(errno);
  int raw = std::exchange(fd, -1);
  if (::close(raw) != 0 && errno != EINTR) throw os_error(errno);
}

RollingFileOutput::RollingFileOutput(fs::path log_path, uint64_t segment_size, Packer packer)
    : log_path_(std::move(log_path)), open_path_(log_path_), segment_size_(segment_size), packer_(std::move(packer)) {
  if (!packer_) {
    packer_ = [](const fs::path& rolled) {
      pack_rolled(rolled, [](const std::string& text) { log::info(text); });
    };
  }
  log_file_ = open_cloexec(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT);
  if (log_file_ < 0) throw os_error(errno);
  struct stat st;
  if (::fstat(log_file_, &st) != 0) {
    int err = errno;
    ::close(log_file_);
    throw os_error(err);
  }
  current_size_ = static_cast<uint64_t>(st.st_size);
}

RollingFileOutput::~RollingFileOutput() {
  finish_packing();
  if (log_file_ >= 0) ::close(log_file_);
}

void RollingFileOutput::finish_packing() {
  if (!packing_thread_.joinable()) return;
  // The packing thread can hold the last share of the logger that owns this
  // output; it cannot wait for itself.
  if (packing_thread_.get_id() == std::this_thread::get_id()) {
    packing_thread_.detach();
    return;
  }
  packing_thread_.join();
}

size_t RollingFileOutput::write(std::string_view bytes) {
  // An empty file never rolls: a write larger than the segment goes whole into
  // the fresh file, so a tiny segment cannot start a chain of empty archives.
  if (current_size_ > 0 && current_size_ + bytes.size() > segment_size_) roll();
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(log_file_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    current_size_ += static_cast<uint64_t>(n);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return bytes.size();
}

void RollingFileOutput::roll() {
  // One packing at a time: while one runs, the live file grows on.
  if (packing_->load()) return;
  finish_packing();

  if (::fsync(log_file_) != 0) throw os_error(errno);
  const bool renamed = open_path_ == log_path_;
  fs::path rolled = open_path_;
  if (renamed) {
    uint64_t n = 1;
    while (path_exists(rolled_log_path(log_path_, n)) || path_exists(archive_path(rolled_log_path(log_path_, n)))) ++n;
    rolled = rolled_log_path(log_path_, n);
    if (::rename(log_path_.c_str(), rolled.c_str()) != 0) throw os_error(errno);
  }

  int fresh = open_cloexec(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT);
  if (fresh < 0) {
    // Keep the old file under its old name and go on writing into it: no line
    // is lost, and the next write tries the roll again.
    if (renamed && ::rename(rolled.c_str(), log_path_.c_str()) != 0) {
      const std::string why = os_error(errno).detail;
      std::fprintf(stderr, "failed to put log file %s back as %s, err:%s; logging goes on into %s\n",
                   rolled.c_str(), log_path_.c_str(), why.c_str(), rolled.c_str());
      std::fflush(stderr);
      open_path_ = rolled;
    }
    return;
  }
  ::close(log_file_);
  log_file_ = fresh;
  open_path_ = log_path_;
  current_size_ = 0;
  // Packing starts only once the fresh file is in place and the old one
  // closed. A failure ends it silently: the rolled log stays and is packed at
  // the next start-up.
  packing_->store(true);
  try {
    packing_thread_ = std::thread([packer = packer_, rolled = std::move(rolled), packing = packing_] {
      try {
        packer(rolled);
      } catch (...) {
      }
      packing->store(false);
    });
  } catch (...) {
    packing_->store(false);
  }
}

void setup_logger(const fs::path& path, uint64_t segment) {
  fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) throw fs_error(ec);
  }
  auto out = std::make_unique<RollingFileOutput>(path, segment);

  // Leftovers of a previous run: pack every rolled log up to the first number
  // with neither a rolled log nor an archive.
  for (uint64_t n = 1;; ++n) {
    fs::path rolled = rolled_log_path(path, n);
    if (path_exists(rolled)) {
      pack_rolled(rolled, [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      });
    } else if (!path_exists(archive_path(rolled))) {
      break;
    }
  }

  std::vector<spdlog::sink_ptr> sinks{std::make_shared<RollingFileSink>(std::move(out)),
                                      std::make_shared<spdlog::sinks::stdout_sink_mt>()};
  auto logger = std::make_shared<spdlog::logger>("joxs", sinks.begin(), sinks.end());
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::info);
  logger->set_error_handler([](const std::string& error) { report_failure("", error); });
  installed().store(std::move(logger));
}

namespace log {

std::shared_ptr<spdlog::logger> replace_logger(std::shared_ptr<spdlog::logger> logger) {
  return installed().exchange(std::move(logger));
}

bool trace_enabled() noexcept {
  auto logger = installed().load();
  return logger && logger->should_log(spdlog::level::trace);
}

void debug(std::string_view message) noexcept { emit(spdlog::level::debug, message); }
void trace(std::string_view message) noexcept { emit(spdlog::level::trace, message); }

void error(std::string_view message) noexcept { emit(spdlog::level::err, message); }
void warn(std::string_view message) noexcept { emit(spdlog::level::warn, message); }
void info(std::string_view message) noexcept { emit(spdlog::level::info, message); }

}  // namespace log

}  // namespace joxlib
