// The server log: one log shared by all threads, written to standard output and
// to "joxs.log" in the log directory.
//
// The live file grows until a write would take it past the segment size; then
// it is moved to the next free numbered name (joxs_1.log, joxs_2.log, ...), a
// fresh joxs.log is opened, and a short-lived background thread packs the
// numbered file into a .tar.gz beside it and deletes it once the archive is
// complete. Numbered files a previous run left unpacked are packed at set-up.
//
// Records of the levels error, warn and info reach the outputs; debug and trace
// records never do. Each line reads
//   --YYYY-MM-DD--hh:mm:ss.mmm--LEVEL message
// in local time, LEVEL being ERROR, WARN or INFO. A message is always one
// line: its control characters are escaped (log_text), and one longer than
// kLogLineMax bytes is cut there with its full length noted. Before
// setup_logger succeeds, records go nowhere.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace joxlib {

// The longest message a log line shows.
inline constexpr size_t kLogLineMax = 4096;

// Sets logging up for the whole process: creates the parent directory of `path`
// when missing, opens `path` for appending, packs the numbered logs a previous
// run left (reporting each on standard output), then installs the logger over
// the rolling file and standard output. Throws JoxError with the system's text
// when the directory cannot be created, the file cannot be opened, or a
// leftover cannot be packed or deleted. Called once at start-up; calling it
// again replaces the logger.
void setup_logger(const std::filesystem::path& path, uint64_t segment);

// Packs the file or directory at `source` into a new gzip-compressed tar archive
// at `archive` (replacing one of that name) at gzip `level` 0-9: GNU tar headers,
// one entry named by the source's bare file name (a directory's entries are
// named relative to it), the archive ending after its two zero blocks, no file
// name in the gzip header. The archive is on disk and closed when this returns.
// Throws JoxError: "Invalid source path" when source has no file name part,
// otherwise the system's or the archive writer's text, including a failure to
// finish the gzip stream.
void compress_to_targz(const std::filesystem::path& source, const std::filesystem::path& archive, int level);

// The name of rolled log number n for the live log path: the path with every
// trailing ".log" removed, "_", n, ".log".
std::filesystem::path rolled_log_path(const std::filesystem::path& log_path, uint64_t n);

// The archive of a rolled log: its name followed by ".tar.gz".
std::filesystem::path archive_path(const std::filesystem::path& rolled);

// The file output of the log. A write that would take the live file past the
// segment size rolls first; a write into an empty file never rolls, so a
// record larger than the segment goes whole into a fresh file. At most one
// rolled file is packed at a time, by one thread: while it runs, a write
// that would roll leaves the live file to grow instead, and the roll happens
// at the first write after the packing has ended. Not safe for concurrent
// use: the logger serialises its writes.
class RollingFileOutput {
 public:
  // Packs one rolled log into its archive and deletes it; runs on the packing
  // thread. The default packs at gzip level 9 and logs its start and time.
  using Packer = std::function<void(const std::filesystem::path& rolled)>;

  // Opens `log_path` for appending (creating it); its length counts towards
  // the first roll. Throws JoxError with the system's text on failure.
  RollingFileOutput(std::filesystem::path log_path, uint64_t segment_size, Packer packer = {});
  // Waits for a packing still running.
  ~RollingFileOutput();
  RollingFileOutput(const RollingFileOutput&) = delete;
  RollingFileOutput& operator=(const RollingFileOutput&) = delete;

  // Writes all of `bytes`, rolling first when needed, and returns their count.
  // Throws JoxError with the system's text when the roll or the write fails;
  // the next write tries again. When the fresh live file cannot be opened, the
  // old one is put back under its name and the bytes still go into it; should
  // even that rename fail (reported on standard error), the bytes go on into
  // the old file under its numbered name, and the next roll only opens a
  // fresh live file and packs it.
  size_t write(std::string_view bytes);

  // Every write goes straight to the file; nothing to flush.
  void flush() {}

  uint64_t current_size() const { return current_size_; }

  // Waits until no packing runs.
  void finish_packing();

 private:
  void roll();

  std::filesystem::path log_path_;
  // Where the open file is: the live path, or a numbered name when putting
  // it back after a failed roll failed too.
  std::filesystem::path open_path_;
  uint64_t segment_size_;
  uint64_t current_size_ = 0;
  int log_file_ = -1;
  Packer packer_;
  std::thread packing_thread_;
  std::shared_ptr<std::atomic<bool>> packing_ = std::make_shared<std::atomic<bool>>(false);
};

namespace log {

// Installs the logger that the logging calls below write to and gives back
// the one it replaces (none before set-up). setup_logger installs the
// server's; the tests install one that captures records.
std::shared_ptr<spdlog::logger> replace_logger(std::shared_ptr<spdlog::logger> logger);


// The logging calls for the rest of the code: a plain text, or a fmt format
// string with its arguments. They never throw and never fail the caller.
void error(std::string_view message) noexcept;
void warn(std::string_view message) noexcept;
void info(std::string_view message) noexcept;

template <typename... A>
  requires(sizeof...(A) > 0)
void error(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    error(std::string_view(fmt::format(format, std::forward<A>(args)...)));
  } catch (...) {
  }
}
template <typename... A>
  requires(sizeof...(A) > 0)
void warn(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    warn(std::string_view(fmt::format(format, std::forward<A>(args)...)));
  } catch (...) {
  }
}
template <typename... A>
  requires(sizeof...(A) > 0)
void info(fmt::format_string<A...> format, A&&... args) noexcept {
  try {
    info(std::string_view(fmt::format(format, std::forward<A>(args)...)));
  } catch (...) {
  }
}

// Debug and trace records go to the installed logger at their own levels;
// the server's logger passes info and above only, so there they are dropped
// before anything is formatted. A caller whose arguments are costly to build
// asks trace_enabled() first.
bool trace_enabled() noexcept;
void debug(std::string_view message) noexcept;
void trace(std::string_view message) noexcept;

template <typename... A>
  requires(sizeof...(A) > 0)
void debug(fmt::format_string<A...> format, A&&... args) noexcept {
  if (!trace_enabled()) return;
  try {
    debug(std::string_view(fmt::format(format, std::forward<A>(args)...)));
  } catch (...) {
  }
}

template <typename... A>
  requires(sizeof...(A) > 0)
void trace(fmt::format_string<A...> format, A&&... args) noexcept {
  if (!trace_enabled()) return;
  try {
    trace(std::string_view(fmt::format(format, std::forward<A>(args)...)));
  } catch (...) {
  }
}

}  // namespace log

}  // namespace joxlib
