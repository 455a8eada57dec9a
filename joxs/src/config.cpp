// Reading "joxs.cfg" into JoxConfig.
#include "config.hpp"

#include <fcntl.h>
#include "joxlib/logger.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/path.hpp"
#include "joxlib/text.hpp"

namespace joxs {
namespace {

using joxlib::JoxError;

// Passes the path's native bytes through lossy_utf8, so each invalid UTF-8 sequence becomes U+FFFD
// and the result is valid UTF-8 whatever bytes the file system allows in a name.
std::string path_text(const std::filesystem::path& p) { return joxlib::lossy_utf8(p.native()); }

// The whole file, or the system's error text.
std::string read_file(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor from passing to any program started by exec while the file is
  // open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read at once, before any other call can change it.
  if (fd < 0) throw joxlib::os_error(errno);
  std::string content;
  char buf[8192];
  // Reads in 8192-byte pieces until read returns 0 at end of file, so a file of any size is read
  // whole, zero bytes included.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the whole load.
      if (errno == EINTR) continue;
      // Saved before close, because close may set errno itself and the reported error must be the
      // read's.
      const int err = errno;
      ::close(fd);
      throw joxlib::os_error(err);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

// Strips every quote at each end, each end on its own, so quotes need not pair: ""a" gives a, "a
// gives a, and a value of only quotes becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Removes every byte-order mark at the start, however many repeat. apply_line uses it on the key,
// where a mark at the head of the file would otherwise make the first key unknown.
std::string_view strip_boms(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return s;
}

// Logged before it is thrown, so the failing line appears in the server log even if the caller
// discards the exception.
[[noreturn]] void fail_line(const std::string& text) {
  joxlib::log::error(std::string_view(text));
  throw JoxError(text);
}

// Reads one value into its setting; false when the value does not read.
using Setter = bool (*)(JoxConfig& cfg, std::string_view value);

// The field is a template argument, so each key gets its own plain function that fits Setter with
// no captured state. The value is copied as it stands and never refused.
template <std::string JoxConfig::*field>
bool set_text(JoxConfig& cfg, std::string_view value) {
  cfg.*field = std::string(value);
  return true;
}

// A root directory, with blanks trimmed and "\" read as "/".
template <std::string JoxConfig::*field>
bool set_root(JoxConfig& cfg, std::string_view value) {
  cfg.*field = joxlib::Normalize::normalize(value);
  return true;
}

// Unsigned decimal digits with at most one leading "+"; anything else (a
// sign, a fraction, words) must not start the server.
template <uint64_t JoxConfig::*field>
bool set_number(JoxConfig& cfg, std::string_view value) {
  // Every parse_u64 failure becomes false: an empty text, a bad digit, or a value too large for 64
  // bits. apply_line then reports the line number instead of the parser's text. "-5" fails at the
  // "-" and "1.5" at the ".".
  try {
    cfg.*field = joxlib::parse_u64(value);
    return true;
  } catch (const JoxError&) {
    return false;
  }
}

bool set_allow_ignore_version(JoxConfig& cfg, std::string_view value) {
  // Only the exact lower-case words count; True, 1 or yes make the line fail.
  if (value != "true" && value != "false") return false;
  cfg.allow_ignore_version = value == "true";
  return true;
}

// Every key of the file and how its value is read.
struct Key {
  std::string_view name;
  Setter set;
};
// Searched in order with an exact, case-sensitive match on the name. A key given on several lines
// is set by each in turn, so the last line wins.
constexpr Key kKeys[] = {
    {"ip_port", set_text<&JoxConfig::ip_port>},
    {"arc_root", set_root<&JoxConfig::arc_root>},
    {"hash_data_root", set_root<&JoxConfig::hash_data_root>},
    {"login_expired_time", set_number<&JoxConfig::login_expired_time>},
    {"login_failed_tolerance", set_number<&JoxConfig::login_failed_tolerance>},
    {"login_failed_sleep", set_number<&JoxConfig::login_failed_sleep>},
    {"password_min_length", set_number<&JoxConfig::password_min_length>},
    {"log_segment_size", set_number<&JoxConfig::log_segment_size>},
    {"request_size_limit", set_number<&JoxConfig::request_size_limit>},
    {"request_memory_limit", set_number<&JoxConfig::request_memory_limit>},
    {"idle_time_out", set_number<&JoxConfig::idle_time_out>},
    {"connection_limit", set_number<&JoxConfig::connection_limit>},
    {"connection_limit_per_address", set_number<&JoxConfig::connection_limit_per_address>},
    {"allow_ignore_version", set_allow_ignore_version},
};

// The whole file as UTF-8 text. Throws JoxError with the texts of
// load_config_from.
std::string read_text(const std::filesystem::path& file, const std::string& path) {
  std::string content;
  try {
    content = read_file(file);
  } catch (const JoxError& e) {
    // The reading error is rewrapped with the file's path, keeping only its detail text.
    throw JoxError("failed to read content from " + path + ", err:" + e.detail);
  }
  // The whole file is checked before any line is applied, so a file with bad bytes changes no
  // setting. For the content ab followed by byte 0xFF and c, the message ends "invalid utf-8
  // sequence of 1 bytes from index 2".
  if (auto err = joxlib::utf8_error(content)) {
    throw JoxError("failed to read content from bytes file " + path + ", err:" + *err);
  }
  return content;
}

// Applies one line of the file: a blank or comment line changes nothing; a
// setting is split at its one "=", its value stripped of a trailing comment,
// blanks and quotes, and read through the key's entry of kKeys. Fails the
// reading with `malformed` (and the unknown key) otherwise.
void apply_line(JoxConfig& cfg, std::string_view raw, const std::string& malformed) {
  const std::string_view line = joxlib::trim_white_space(raw);
  if (line.empty() || line.front() == '#') return;
  const size_t eq = line.find('=');
  // Exactly one = must appear in the whole line, counted before the comment is cut, so both key =
  // a=b and key = v # x=y fail.
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) fail_line(malformed);
  const std::string key(strip_boms(joxlib::trim_white_space(line.substr(0, eq))));
  std::string_view value = line.substr(eq + 1);
  // Everything from the first # is dropped, even inside quotes: ip_port = "h#1" leaves "h, which
  // becomes h.
  value = value.substr(0, value.find('#'));
  value = joxlib::trim_white_space(strip_quotes(joxlib::trim_white_space(value)));
  // A value that was only quotes, such as "", is empty by now and fails here.
  if (key.empty() || value.empty()) fail_line(malformed);

  for (const Key& k : kKeys) {
    if (k.name != key) continue;
    // The value of the first matching entry is read; a value its setter refuses fails the line
    // without naming the key.
    if (!k.set(cfg, value)) fail_line(malformed);
    return;
  }
  // Reached only when no entry of kKeys matches, so the message adds the key as read.
  fail_line(malformed + ", unknown parameter '" + key + "'");
}

}  // namespace

// Texts go through debug_quote, so control characters and bad bytes show as escapes; numbers print
// in decimal.
std::string JoxConfig::debug() const {
  using joxlib::debug_quote;
  return "JoxConfig { ip_port: " + debug_quote(ip_port) + ", arc_root: " + debug_quote(arc_root) +
         ", hash_data_root: " + debug_quote(hash_data_root) +
         ", login_expired_time: " + std::to_string(login_expired_time) +
         ", login_failed_tolerance: " + std::to_string(login_failed_tolerance) +
         ", login_failed_sleep: " + std::to_string(login_failed_sleep) +
         ", password_min_length: " + std::to_string(password_min_length) +
         ", log_segment_size: " + std::to_string(log_segment_size) +
         ", allow_ignore_version: " + (allow_ignore_version ? "true" : "false") +
         ", request_size_limit: " + std::to_string(request_size_limit) +
         ", request_memory_limit: " + std::to_string(request_memory_limit) +
         ", idle_time_out: " + std::to_string(idle_time_out) +
         ", connection_limit: " + std::to_string(connection_limit) +
         ", connection_limit_per_address: " + std::to_string(connection_limit_per_address) + " }";
}

// Listens on every IPv4 address at port 7000, with both roots under the working directory. The
// numeric settings and allow_ignore_version keep whatever JoxConfig itself starts them at.
JoxConfig load_default_config() {
  const std::filesystem::path dir = joxlib::working_dir();
  joxlib::log::trace("-- {}", joxlib::debug_quote(path_text(dir)));
  JoxConfig cfg;
  cfg.ip_port = "0.0.0.0:7000";
  cfg.arc_root = path_text(dir / "root");
  cfg.hash_data_root = path_text(dir / "data");
  return cfg;
}

JoxConfig load_config() {
  std::filesystem::path file;
  try {
    file = joxlib::get_path("f_config");
  } catch (const JoxError&) {
    joxlib::log::info("failed to get path for config file, load default config.");
    return load_default_config();
  }
  return load_config_from(file);
}

JoxConfig load_config_from(const std::filesystem::path& file) {
  struct stat st {};
  // Any stat failure, not only a missing file, falls back to the defaults. An existing file that
  // cannot be read fails later in read_text.
  if (::stat(file.c_str(), &st) != 0) {
    joxlib::log::info("no config file found, load default config.");
    return load_default_config();
  }
  const std::string path = path_text(file);
  joxlib::log::info("load config file {}", path);
  // Settings start from the defaults, so a key the file leaves out keeps its default value.
  JoxConfig cfg = load_default_config();

  const std::string content = read_text(file, path);
  const std::string_view text(content);
  size_t start = 0;
  // Lines are split at \n and numbered from 1. The piece after the last \n is applied too, so a
  // file ending in a newline gives a last, empty line that apply_line ignores.
  for (size_t line_no = 1;; ++line_no) {
    const size_t nl = text.find('\n', start);
    const std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    apply_line(cfg, raw, "error in config file " + path + ", line " + std::to_string(line_no));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return cfg;
}

}  // namespace joxs
