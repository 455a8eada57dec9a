// Storage keys, content-store paths and path texts.
#include "joxlib/path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

namespace fs = std::filesystem;

namespace joxlib {
namespace {

// Where get_path puts a key's name: PerUser goes under get_jox_config_dir(), Exe names a file
// beside the running executable, and ExeDir names a directory beside it that get_path creates if
// needed.
enum class Place { PerUser, Exe, ExeDir };

// One row of kKeys. get_path finds a row by an exact, case-sensitive match on key.
struct KeyEntry {
  std::string_view key;
  Place place;
  std::string_view name;  // the file or directory name under the place
};

// The complete key table: no other key is valid. The c_ keys serve the client
// program; the server resolves f_config, f_lock, f_log_dir and its table files.
constexpr std::array<KeyEntry, 39> kKeys{{
    {"c_cert", Place::PerUser, "cert.db"},
    {"c_preference", Place::PerUser, "preference.db"},
    {"c_path_expand", Place::PerUser, "path_expand.db"},
    {"c_login_ticket", Place::PerUser, "login_ticket.db"},
    {"c_login_history", Place::PerUser, "login_history.db"},
    {"c_version_status", Place::PerUser, "version_status.db"},
    {"f_config", Place::Exe, "joxs.cfg"},
    {"f_lock", Place::Exe, "joxs.lock"},
    {"f_log_dir", Place::ExeDir, "log"},
    {"f_ssl_dir", Place::ExeDir, "ssl"},
    {"s_change", Place::Exe, "change.db"},
    {"s_change_desc", Place::Exe, "change_desc.db"},
    {"s_change_host", Place::Exe, "change_host.db"},
    {"s_change_status", Place::Exe, "change_status.db"},
    {"s_change_time", Place::Exe, "change_time.db"},
    {"s_color", Place::Exe, "color.db"},
    {"s_commit_log", Place::Exe, "commit_log.db"},
    {"s_edit", Place::Exe, "edit.db"},
    {"s_edit_op", Place::Exe, "edit_op.db"},
    {"s_edit_src", Place::Exe, "edit_src.db"},
    {"s_erasing", Place::Exe, "erasing.db"},
    {"s_file", Place::Exe, "file.db"},
    {"s_file_change", Place::Exe, "file_change.db"},
    {"s_file_op", Place::Exe, "file_op.db"},
    {"s_file_size", Place::Exe, "file_size.db"},
    {"s_file_src", Place::Exe, "file_src.db"},
    {"s_group", Place::Exe, "group.db"},
    {"s_hash", Place::Exe, "hash.db"},
    {"s_host", Place::Exe, "host.db"},
    {"s_local", Place::Exe, "local.db"},
    {"s_lock", Place::Exe, "lock.db"},
    {"s_login", Place::Exe, "login.db"},
    {"s_mac", Place::Exe, "mac.db"},
    {"s_pending_writing", Place::Exe, "pending_writing.db"},
    {"s_privilege", Place::Exe, "privilege.db"},
    {"s_shelve", Place::Exe, "shelve.db"},
    {"s_ssl_group", Place::Exe, "ssl_group.db"},
    {"s_user", Place::Exe, "user.db"},
    {"s_workspace", Place::Exe, "workspace.db"},
}};

// True only when stat succeeds. stat follows symlinks, so a dangling link reads as absent. Any
// failure, such as a missing entry or a denied ancestor, also gives false.
bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Creates the directory with its missing ancestors unless its status can be read.
void ensure_dir(const fs::path& p) {
  // The test is only that the status can be read, not that it is a directory. An existing regular
  // file at p is accepted, and the caller's later use of it fails instead.
  if (status_readable(p)) return;
  std::error_code ec;
  fs::create_directories(p, ec);
  // The errno value from create_directories is what os_error carries.
  if (ec) throw os_error(ec.value());
}

// Decodes the UTF-8 character that starts at i; returns its width, or 0 when
// the bytes there are not one valid character.
int decode_forward(std::string_view s, size_t i, uint32_t& cp) {
  // Precondition: i < s.size(); trim_white_space is the only caller and always checks this first.
  const auto b = static_cast<unsigned char>(s[i]);
  int w;
  if (b < 0x80) { cp = b; return 1; }
  // The lead byte fixes the width, and its low bits start cp. The range starts at 0xC2 because
  // 0xC0 and 0xC1 could only start overlong two-byte forms. For example, C3 A9 gives w = 2, cp =
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  if (b >= 0xC2 && b <= 0xDF) { w = 2; cp = b & 0x1Fu; }
  else if (b >= 0xE0 && b <= 0xEF) { w = 3; cp = b & 0x0Fu; }
  else if (b >= 0xF0 && b <= 0xF4) { w = 4; cp = b & 0x07u; }
  else return 0;
  // A sequence cut off by the end of s is not a character.
  if (i + static_cast<size_t>(w) > s.size()) return 0;
  for (int k = 1; k < w; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    // Each byte after the lead must have the form 10xxxxxx.
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return w;
}

// The code points of the Unicode White_Space property. Both trimming and the canonical-path test
// use this one set.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Always returns at least one piece. Leading, trailing and doubled slashes yield empty pieces, so
// "a//b/" gives "a", "", "b", "". The pieces are views into s and must not outlive it.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// This is the directory of the running executable, read from the /proc/self/exe link. It is not
// the process's current directory.
fs::path working_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw os_error(ec.value());
  fs::path dir = exe.parent_path();
  if (dir.empty()) throw JoxError("failed to get executable directory");
  return dir;
}

fs::path get_jox_config_dir() {
  // XDG_CONFIG_HOME is honoured only when it is absolute. An empty or relative value falls through
  // to HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr) {
    fs::path p(xdg);
    if (p.is_absolute()) return p / "jox";
  }
  fs::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else {
    // No HOME: the account's home directory from the password database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, so the buffer then falls back to 16384
    // bytes.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the uid has no entry, so both results are
    // checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) throw JoxError("failed to get config dir");
  return home / ".config" / "jox";
}

// The key is found by a linear scan of kKeys. Each call reads the environment and /proc again. It
// creates the directory for PerUser and ExeDir keys, but never creates the file for an Exe key.
fs::path get_path(std::string_view key) {
  const KeyEntry* entry = nullptr;
  for (const auto& e : kKeys) {
    if (e.key == key) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) throw JoxError("unknown path for " + std::string(key));
  switch (entry->place) {
    case Place::PerUser: {
      const fs::path dir = get_jox_config_dir();
      ensure_dir(dir);
      return dir / entry->name;
    }
    case Place::Exe:
      return working_dir() / entry->name;
    case Place::ExeDir: {
      fs::path p = working_dir() / entry->name;
      ensure_dir(p);
      return p;
    }
  }
  // Reached only if place holds a value outside the three enumerators.
  throw JoxError("unknown path for " + std::string(key));
}

// Accepts 129 to 144 hex digits, in either case. For a 130-digit hash starting "abcd", the result
// is root/ab/cd/ followed by the remaining 126 digits.
fs::path get_hash_path(std::string_view hash, const fs::path& root) {
  // Only hex digits can reach the file system, so the pieces can never climb
  // out of the root or name anything but a content file.
  bool ok = hash.size() > 128 && hash.size() <= 128 + 16;
  // The loop stops at the first byte that is not a hex digit, because ok turns false there.
  for (size_t i = 0; ok && i < hash.size(); ++i) ok = is_hex(hash[i]);
  if (!ok) throw JoxError("invalid file hash: " + std::string(hash));
  return root / hash.substr(0, 2) / hash.substr(2, 2) / hash.substr(4);
}

// Uses the same stat test as ensure_dir, so a dangling symlink counts as absent.
bool path_exists(const fs::path& path) { return status_readable(path); }

// Returns a view into text. Trimming stops at the first byte sequence that is not a valid
// character, so malformed UTF-8 is never trimmed past.
std::string_view trim_white_space(std::string_view text) {
  // From the front, one whole character at a time.
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t cp = 0;
    const int w = decode_forward(text, begin, cp);
    if (w == 0 || !is_white_space(cp)) break;
    begin += static_cast<size_t>(w);
  }
  // From the back: find the start of the last character, decode it forward.
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    const int w = decode_forward(text, start, cp);
    // The decoded character must end exactly at end. A stray continuation byte or a cut-off
    // sequence therefore stops the trim.
    if (w == 0 || start + static_cast<size_t>(w) != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Only trims white space and turns every backslash into a slash. Repeated slashes and "." or ".."
// pieces are left as they are.
std::string Normalize::normalize(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool Normalize::starts_with_cnt(std::string_view text, std::string_view prefix) {
  const std::string s = normalize(text);
  const std::string p = normalize(prefix);
  // Either text empty after normalizing gives false.
  if (s.empty() || p.empty() || p.size() > s.size() || s.compare(0, p.size(), p) != 0) return false;
  const auto sc = split_slash(s);
  const auto pc = split_slash(p);
  // A text with more pieces than the prefix needs a prefix ending in '/'. So "//a/b/c" does not
  // start with "//a/b", but it does with "//a/b/".
  if (sc.size() > pc.size() && p.back() != '/') return false;
  const size_t n = std::min(sc.size(), pc.size());
  for (size_t i = 0; i < n; ++i) {
    // Empty pieces match anything, including the empty last piece of a slash-ended prefix.
    // "//a/bc" against "//a/b" fails here, at "bc" versus "b".
    if (!sc[i].empty() && !pc[i].empty() && sc[i] != pc[i]) return false;
  }
  return true;
}

// Compares raw bytes without normalizing text. A longer text matches only when the normalized
// prefix ends in '/'. So grant "//a/" covers "//a/b", while "//a/b" covers only "//a/b" itself,
// not "//a/bc" or "//a/b/c".
bool Normalize::starts_with_cnt_raw(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  if (text.size() == prefix.size()) return true;
  const std::string p = normalize(prefix);
  return !p.empty() && p.back() == '/';
}

PathVersion split_path_version(std::string_view path) {
  std::string n = Normalize::normalize(path);
  // Only ASCII digits are stepped over: a run holding any other numeric
  // character could never read as a number, so the text would come back whole
  // either way.
  size_t i = n.size();
  while (i > 0 && n[i - 1] >= '0' && n[i - 1] <= '9') --i;
  // The text is empty or made only of digits, so nothing can mark a version.
  if (i == 0) return {std::move(n), std::nullopt, std::nullopt};
  const char c = n[i - 1];
  // Trailing digits need a '#' or '@' just before them. For example, "//a/f.txt#12" gives
  // "//a/f.txt", '#' and 12.
  if (c != '#' && c != '@') return {std::move(n), std::nullopt, std::nullopt};
  const std::string_view digits = std::string_view(n).substr(i);
  int64_t number = 0;
  try {
    number = parse_i64(digits);  // fails for an empty or out-of-range number
  } catch (const JoxError&) {
    return {std::move(n), std::nullopt, std::nullopt};
  }
  // The marker character itself is dropped from the returned path.
  return {n.substr(0, i - 1), c, number};
}

bool is_canonical_arc_path(std::string_view path, ArcKind kind) {
  if (!path.starts_with("//")) return false;
  // Any leading or trailing Unicode white space makes the path non-canonical.
  if (trim_white_space(path).size() != path.size()) return false;
  // This also rejects the bare root "//" as a File.
  if (kind == ArcKind::File && path.ends_with('/')) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F || b == '\\') return false;
    // The C1 control characters U+0080 to U+009F.
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  const std::string_view rest = path.substr(2);
  if (rest.empty()) return true;  // "//", the root directory
  const auto parts = split_slash(rest);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // An empty piece is allowed only as the last piece and not the first. So "//a/" passes, while
    // "///", "//a//b" and "///x" fail.
    if (parts[i].empty() && !(last && i > 0)) return false;
    if (parts[i] == "." || parts[i] == "..") return false;
  }
  return true;
}

// The quoted path is followed by a fixed note that it is invalid and ignored.
std::string invalid_path_text(std::string_view path) { return quote_field(path) + " -- invalid path, ignore"; }

}  // namespace joxlib
