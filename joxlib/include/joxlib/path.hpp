// Where every file of the system lives, and how path texts are cleaned and
// compared.
//
// Everything the server keeps lies in the directory of its own executable
// (`working_dir`). Storage places are named by short keys (`get_path`),
// contents in the content store are found from their file hash
// (`get_hash_path`), and incoming path texts are cleaned and tested against
// directory prefixes through `Normalize`. Paths for opening files are
// std::filesystem::path values holding the native bytes, so a directory whose
// name is not UTF-8 still works; texts are only made from them for messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace joxlib {

// The directory that holds the running executable (symbolic links resolved).
// Throws JoxError with the system's text when the executable's own path cannot
// be read, or "failed to get executable directory" when it has no parent.
std::filesystem::path working_dir();

// The user's configuration directory joined with "jox": XDG_CONFIG_HOME when it
// is set to an absolute path, else ".config" in the home directory. Creates
// nothing. Throws JoxError("failed to get config dir") when there is no home.
std::filesystem::path get_jox_config_dir();

// The location of a storage file or directory from its key:
//   c_<name>  the per-user directory / <name>.db   (creates the directory when absent)
//   s_<name>  working_dir() / <name>.db             (creates nothing)
//   f_config  working_dir() / "joxs.cfg"            (creates nothing)
//   f_log_dir working_dir() / "log", f_ssl_dir working_dir() / "ssl"
//                                                   (created as directories when absent)
// Only the keys of the fixed key table are valid. Throws JoxError with
// "unknown path for <key>" for any other key, the system's text when
// working_dir() cannot be determined or a directory cannot be created, and
// "failed to get config dir" for a c_ key without a configuration directory.
std::filesystem::path get_path(std::string_view key);

// The content-store path of a file hash: root / h[0..2] / h[2..4] / h[4..].
// Only a real file hash is accepted: 128 hexadecimal digits of digest followed
// by 1 to 16 hexadecimal digits of size, nothing else, so the result always
// lies under root. Throws JoxError("invalid file hash: " + hash) otherwise.
// Pure text work: nothing is tested or created.
std::filesystem::path get_hash_path(std::string_view hash, const std::filesystem::path& root);

// True when the file system can report the status of the path (any kind of
// entry, symbolic links followed); false on any failure.
bool path_exists(const std::filesystem::path& path);

// A path text split from its version suffix: "#" N names version N of the
// file, "@" N the file as of change N.
struct PathVersion {
  std::string path;
  std::optional<char> marker;     // '#' or '@'
  std::optional<int64_t> number;  // present exactly when marker is

  bool operator==(const PathVersion&) const = default;
};

// Normalises the text, then splits off a trailing "#" or "@" followed by a
// decimal number that fits in a signed 64-bit integer. Anything it cannot
// split (no marker, an empty or signed or out-of-range number) comes back
// whole, normalised, with no marker and no number. Never fails.
PathVersion split_path_version(std::string_view path);

// The text with Unicode white space (the White_Space property) removed from
// both ends. Bytes that are not UTF-8 stop the trimming; they are never removed.
std::string_view trim_white_space(std::string_view text);

// Cleaning of path texts and the directory-prefix tests built on it.
struct Normalize {
  // A new text: white space trimmed from both ends, then every "\" made "/".
  static std::string normalize(std::string_view text);

  // Whether `text` lies at or under `prefix`, comparing cleaned paths (the
  // owned-text form, used by the conversions through workspace mappings, the
  // shelve commands and the lookup of grants under a path). Both are
  // normalised first; false when either is empty, when the prefix is longer or
  // not a byte prefix of the text; otherwise both are cut at "/" and the result
  // is false when the text has more components and the prefix does not end in
  // "/", or when two components at the same place are non-empty and differ.
  // So //a/b/c lies under //a/b/ but not under //a/b, and //a/bc not under //a/b.
  static bool starts_with_cnt(std::string_view text, std::string_view prefix);

  // Whether `text` lies at or under `prefix`, comparing the text unchanged (the
  // borrowed-text form, used by the permission test with a request's path and
  // a granted path): the text must begin with the prefix byte for byte, and
  // either equal it or the normalised prefix must be non-empty and end in "/".
  // Unlike starts_with_cnt, white space or "\" in the text is not cleaned, and
  // an empty text lies under an empty prefix.
  static bool starts_with_cnt_raw(std::string_view text, std::string_view prefix);
};

// What a path names where it is checked: a file, or a file or a directory.
enum class ArcKind { File, Any };

// Whether a client's arc path is in its one canonical spelling, the only one
// under which a file may be stored or looked up: it starts with "//"; nothing
// that Normalize trims surrounds it (white space, the non-breaking space
// included); it holds no "\", no empty component except the final "/" of a
// directory ("//" itself is the root directory), no "." or ".." component and
// no control character (C0, DEL or C1); and, for ArcKind::File, it does not
// end in "/". Every other spelling would be a second name of the same
// arc-tree entry and client path. The one validator of every command.
bool is_canonical_arc_path(std::string_view path, ArcKind kind = ArcKind::Any);

// The per-path warning of a path the validator refuses:
// the path (quote_field) + " -- invalid path, ignore".
std::string invalid_path_text(std::string_view path);

}  // namespace joxlib
