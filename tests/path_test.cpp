/*
 * Tests joxlib's path helpers. These cover where a key's database, config file or directory lives,
 * the per-user config directory under the XDG rules, how a file hash is cut into a storage path,
 * and whether an entry exists. They also cover splitting a trailing "#n" or "@n" off a path,
 * normalising white space and backslashes, the two prefix tests, and which arc paths count as
 * canonical. ScopedEnv and TempDir keep environment variables and files local to one test.
 * throws_text turns a JoxError into its detail text, so failures are compared as strings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "joxlib/error.hpp"
#include "joxlib/path.hpp"

namespace fs = std::filesystem;
using joxlib::JoxError;
using joxlib::Normalize;
using joxlib::PathVersion;

namespace {

// Sets or clears an environment variable for one test and puts it back after.
class ScopedEnv {
 public:
  // The old value is read before anything changes, and an empty optional unsets the variable
  // instead of setting it to empty.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restores the variable as it was: set to its old value, or unset if it had none.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; every test here passes a
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, which needs the writable buffer that
    // std::string::data() gives.
    std::string tmpl = (fs::temp_directory_path() / "joxs_path_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the detail of a JoxError, or "<no error>" when f returns normally. Other exception types
// pass through.
std::string throws_text(auto&& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "<no error>";
}

// A 128-character digest with no size after it, used as the base of the malformed hashes.
const std::string kDigest(128, 'a');

}  // namespace

// The tests binary is named joxs_tests, so the working directory must be the one holding the
// running executable.
TEST(WorkingDir, HoldsTheRunningExecutable) {
  const fs::path dir = joxlib::working_dir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(dir / "joxs_tests"));
}

// Every "s_" key maps to its name without the prefix plus ".db", and f_config maps to joxs.cfg,
// all beside the executable.
TEST(GetPath, ExecutableKeysResolveBesideTheExecutable) {
  const fs::path dir = joxlib::working_dir();
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {"s_change", "change.db"},         {"s_change_desc", "change_desc.db"},
      {"s_change_host", "change_host.db"}, {"s_change_status", "change_status.db"},
      {"s_change_time", "change_time.db"}, {"s_color", "color.db"},
      {"s_edit", "edit.db"},             {"s_edit_op", "edit_op.db"},
      {"s_edit_src", "edit_src.db"},     {"s_erasing", "erasing.db"},
      {"s_file", "file.db"},             {"s_file_change", "file_change.db"},
      {"s_file_op", "file_op.db"},       {"s_file_size", "file_size.db"},
      {"s_file_src", "file_src.db"},     {"s_group", "group.db"},
      {"s_hash", "hash.db"},             {"s_host", "host.db"},
      {"s_local", "local.db"},           {"s_lock", "lock.db"},
      {"s_login", "login.db"},           {"s_mac", "mac.db"},
      {"s_pending_writing", "pending_writing.db"}, {"s_privilege", "privilege.db"},
      {"s_shelve", "shelve.db"},         {"s_ssl_group", "ssl_group.db"},
      {"s_user", "user.db"},             {"s_workspace", "workspace.db"},
      {"f_config", "joxs.cfg"},
  };
  for (const auto& c : cases) {
    const fs::path p = joxlib::get_path(c.key);
    EXPECT_EQ(p, dir / c.name) << c.key;
    // Files are never created as directories.
    EXPECT_FALSE(fs::is_directory(p)) << c.key;
  }
}

// Directory keys have the form f_<name>_dir and are created on lookup. A bare "f_log" is refused
// further below.
TEST(GetPath, DirectoryKeysAreCreated) {
  const fs::path dir = joxlib::working_dir();
  for (const char* name : {"log", "ssl"}) {
    const fs::path p = joxlib::get_path(std::string("f_") + name + "_dir");
    EXPECT_EQ(p, dir / name);
    EXPECT_TRUE(fs::is_directory(p)) << name;
  }
}

// Per-user keys resolve under $XDG_CONFIG_HOME/jox. The lookup creates that directory together
// with the missing "deep/conf" parents, but never the file itself.
TEST(GetPath, PerUserKeysCreateTheConfigDirectory) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "deep" / "conf").string());
  const fs::path jox = tmp.path() / "deep" / "conf" / "jox";
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {"c_cert", "cert.db"},
      {"c_preference", "preference.db"},
      {"c_path_expand", "path_expand.db"},
      {"c_login_ticket", "login_ticket.db"},
      {"c_login_history", "login_history.db"},
      {"c_version_status", "version_status.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::get_path(c.key), jox / c.name) << c.key;
    EXPECT_TRUE(fs::is_directory(jox));
    EXPECT_FALSE(fs::exists(jox / c.name));
  }
}

// A regular file stands where the config directory's parent should be, so creating jox below it
// fails. The error text is passed on unchanged.
TEST(GetPath, PerUserDirectoryThatCannotBeCreatedFails) {
  TempDir tmp;
  // A file where the configuration directory's parent should be.
  const fs::path blocker = tmp.path() / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ScopedEnv xdg("XDG_CONFIG_HOME", blocker.string());
  EXPECT_EQ(throws_text([] { joxlib::get_path("c_cert"); }), "Not a directory (os error 20)");
}

// Refused keys cover an unknown prefix, an empty key, a bare prefix, the wrong case, a trailing
// space, a directory key without "_dir", a near miss and a key with no prefix.
TEST(GetPath, UnknownKeysFail) {
  for (const char* key : {"x_user", "", "s_", "S_user", "s_user ", "f_log", "c_", "s_users", "user"}) {
    EXPECT_EQ(throws_text([&] { joxlib::get_path(key); }), std::string("unknown path for ") + key);
  }
}

// An absolute XDG_CONFIG_HOME is used even without HOME. A relative, empty or unset one falls back
// to $HOME/.config.
TEST(GetJoxConfigDir, FollowsXdgRules) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;  // "" for the error
  } cases[] = {
      {"/x/conf", "/home/u", "/x/conf/jox"},
      {"relative/conf", "/home/u", "/home/u/.config/jox"},
      {"", "/home/u", "/home/u/.config/jox"},
      {std::nullopt, "/home/u", "/home/u/.config/jox"},
      {"/x/conf", std::nullopt, "/x/conf/jox"},
  };
  for (const auto& c : cases) {
    // Both variables are set per case and restored at the end of each iteration, HOME first.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(joxlib::get_jox_config_dir(), fs::path(c.expected)) << c.xdg.value_or("<unset>");
  }
}

// The first two character pairs become two directory levels and the rest is the file name. For
// example "a1b2c3…1F" becomes /d/a1/b2/c3…1F. The longest accepted size has 16 characters.
TEST(GetHashPath, CutsTheHashUnderTheRoot) {
  const std::string hash = "a1b2c3" + std::string(122, 'f') + "1F";
  EXPECT_EQ(joxlib::get_hash_path(hash, "/d"), fs::path("/d/a1/b2") / hash.substr(4));
  const std::string longest = std::string(128, '0') + std::string(16, 'F');
  EXPECT_EQ(joxlib::get_hash_path(longest, "/d"), fs::path("/d/00/00") / longest.substr(4));
  // The root keeps its native bytes.
  const fs::path odd_root("/srv/\xFF" "data");
  EXPECT_EQ(joxlib::get_hash_path(longest, odd_root).native(),
            "/srv/\xFF" "data/00/00/" + longest.substr(4));
}

// A file hash is a 128-character digest followed by a size of at most 16 digits, with no sign,
// separator, space, NUL or non-ASCII byte. The error repeats the hash verbatim.
TEST(GetHashPath, RefusesAnythingButAFileHash) {
  const std::string cases[] = {
      "",
      "a1b",
      kDigest,                             // no size
      kDigest + std::string(17, '1'),      // size longer than 64 bits
      kDigest + "+1",                      // sign
      kDigest + "1g",
      kDigest + "/..",
      "../" + kDigest.substr(3) + "10",
      std::string(126, 'a') + "/../x",
      std::string(127, 'a') + "\xC3\xA9" + "1",
      kDigest + "1" + std::string(1, '\0'),
      " " + kDigest + "1",
  };
  for (const auto& hash : cases) {
    EXPECT_EQ(throws_text([&] { joxlib::get_hash_path(hash, "/d"); }), "invalid file hash: " + hash);
  }
}

// Existence follows symlinks, so a link to a file counts and a dangling link does not. A name that
// is not UTF-8 is found, while a path below a regular file and the empty path are not.
TEST(PathExists, AnyKindOfEntry) {
  TempDir tmp;
  const fs::path file = tmp.path() / "f";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  fs::create_directory(tmp.path() / "\xFE\xFF");  // a name that is not UTF-8
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  fs::create_symlink(file, tmp.path() / "link");
  EXPECT_TRUE(joxlib::path_exists(file));
  EXPECT_TRUE(joxlib::path_exists(tmp.path()));
  EXPECT_TRUE(joxlib::path_exists(tmp.path() / "\xFE\xFF"));
  EXPECT_TRUE(joxlib::path_exists(tmp.path() / "link"));
  EXPECT_FALSE(joxlib::path_exists(tmp.path() / "dangling"));
  EXPECT_FALSE(joxlib::path_exists(tmp.path() / "missing"));
  EXPECT_FALSE(joxlib::path_exists(file / "below"));
  EXPECT_FALSE(joxlib::path_exists(""));
}

// The text is first trimmed and its backslashes turned to slashes. The last "#" or "@" followed
// only by ASCII decimal digits that fit in int64 is split off, and leading zeros are allowed.
// Otherwise the cleaned text comes back whole with no marker or number. For example "//a#5@6"
// splits at "@" into "//a#5" and 6.
TEST(SplitPathVersion, Cases) {
  const auto none = std::nullopt;
  struct Case {
    std::string input;
    PathVersion expected;
  } cases[] = {
      {"//a/b.txt#3", {"//a/b.txt", '#', 3}},
      {"//a/b.txt@12", {"//a/b.txt", '@', 12}},
      {" \\a\\b#2 ", {"/a/b", '#', 2}},
      {"//a#b#5", {"//a#b", '#', 5}},
      {"//a@b#5", {"//a@b", '#', 5}},
      {"//a#5@6", {"//a#5", '@', 6}},
      {"//a/b#0", {"//a/b", '#', 0}},
      {"//a/b#007", {"//a/b", '#', 7}},
      {"#7", {"", '#', 7}},
      {"//a/b#9223372036854775807", {"//a/b", '#', INT64_MAX}},
      {"//a/b#", {"//a/b#", none, none}},
      {"//a/b#-1", {"//a/b#-1", none, none}},
      {"//a/b#+1", {"//a/b#+1", none, none}},
      {"//a/b", {"//a/b", none, none}},
      {"//a/b#9223372036854775808", {"//a/b#9223372036854775808", none, none}},
      {"//a/b#1\xD9\xA3", {"//a/b#1\xD9\xA3", none, none}},  // an Arabic-Indic digit
      {"//a/b#\xD9\xA3", {"//a/b#\xD9\xA3", none, none}},
      {"//a/b 3", {"//a/b 3", none, none}},
      {"123", {"123", none, none}},
      {"", {"", none, none}},
      {" //a/b#3\t", {"//a/b", '#', 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::split_path_version(c.input), c.expected) << c.input;
  }
}

// Unicode white space is trimmed from both ends only, and every backslash becomes a slash. A
// byte-order mark, a zero-width space and bytes that are not valid UTF-8 are kept.
TEST(Normalize, TrimsUnicodeWhiteSpaceAndTurnsBackslashes) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {" \\\\srv\\a ", "//srv/a"},
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0//a\xE3\x80\x80", "//a"},              // no-break space, ideographic space
      {"\xE2\x80\xA8//a b\xC2\x85", "//a b"},          // line separator, next line
      {"\xEF\xBB\xBF//a", "\xEF\xBB\xBF//a"},          // a byte-order mark is not white space
      {"\xE2\x80\x8B//a", "\xE2\x80\x8B//a"},          // nor is a zero-width space
      {" \xFF//a\xFF ", "\xFF//a\xFF"},                // bytes that are not UTF-8 stay
      {"\xA0//a", "\xA0//a"},                          // a lone continuation byte is not a blank
      {"//a\xC2", "//a\xC2"},                          // a cut-off sequence at the end stays
      {"a\\b\\", "a/b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize::normalize(c.input), c.expected) << c.input;
  }
}

// According to these cases, the cleaned form normalises both sides, then needs a non-empty prefix
// that either equals the text or ends in "/" and starts it. The raw form needs the text to equal
// the prefix, or to start with the prefix as given while the cleaned prefix ends in "/".
TEST(Normalize, StartsWithCntBothForms) {
  struct Case {
    std::string text;
    std::string prefix;
    bool cleaned;  // starts_with_cnt (the owned-text form)
    bool raw;      // starts_with_cnt_raw (the borrowed-text form)
  } cases[] = {
      {"//a/b", "//a/b", true, true},
      {"//a/b/c", "//a/b/", true, true},
      {"//a/b/", "//a/b/", true, true},
      {"//a/b/c", "//a/b", false, false},
      {"//a/bc", "//a/b", false, false},
      {"//a/b", "//a/b/", false, false},
      {"//A/b", "//a/", false, false},
      {"//", "//", true, true},
      {"//a", "//", true, true},
      {" //a/b/c", "//a/b/", true, false},
      {"\\\\a\\b\\c", "//a/b/", true, false},
      {"//a/b/c", " //a/b/ ", true, false},
      {"//a/b/ x", "//a/b/ ", true, true},  // the raw form looks only at the cleaned prefix's end
      {"//a/b/c", "\\\\a\\b\\", true, false},
      {"//a/b\\c", "//a/b\\", true, true},  // the raw form's prefix ends in "/" once cleaned
      {"", "", false, true},
      {"//a", "", false, false},
      {"", "//a", false, false},
      {" ", " ", false, true},
      {"//a/b", "//a/b/c", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize::starts_with_cnt(c.text, c.prefix), c.cleaned) << "'" << c.text << "' under '" << c.prefix << "'";
    EXPECT_EQ(Normalize::starts_with_cnt_raw(c.text, c.prefix), c.raw) << "'" << c.text << "' under '" << c.prefix << "'";
  }
}

// The result is a view into the original text, two characters in; the trailing "\r" is trimmed
// too.
TEST(TrimWhiteSpace, BorrowsTheMiddle) {
  const std::string text = "  key = value \r";
  const std::string_view t = joxlib::trim_white_space(text);
  EXPECT_EQ(t, "key = value");
  EXPECT_EQ(t.data(), text.data() + 2);
}

// A canonical arc path starts with exactly "//". It has no empty, "." or ".." segment, no
// backslash, no trimmable white space at either end, and no NUL, DEL or other control character.
// As a file path it must also not be "//" or end in "/".
TEST(ArcPath, OneCanonicalSpelling) {
  using joxlib::ArcKind;
  struct Case {
    std::string path;
    bool any;   // accepted as a file or directory path
    bool file;  // accepted as a file path
  } cases[] = {
      {"//", true, false},
      {"//a", true, true},
      {"//a/b.txt", true, true},
      {"//a/b/", true, false},
      {"//a b/\xC3\xA9t\xC3\xA9", true, true},
      {"//.hidden/..x/x..", true, true},
      {"//a#3", true, true},
      {"//a\xC2\xA0" "b", true, true},  // a non-breaking space inside a name is part of it
      {"", false, false},
      {"/a", false, false},
      {"a//b", false, false},
      {"\\\\a", false, false},
      {"//p\\a.txt", false, false},
      {"//p/a.txt ", false, false},
      {" //p/a.txt", false, false},
      {"//p/a.txt\xC2\xA0", false, false},  // trailing U+00A0, which the normaliser trims
      {"//p/a.txt\xE3\x80\x80", false, false},  // trailing U+3000
      {"//p/ ", false, false},
      {"///", false, false},
      {"///a", false, false},
      {"//a//b", false, false},
      {"//a/b//", false, false},
      {"//.", false, false},
      {"//..", false, false},
      {"//a/./b", false, false},
      {"//a/../b", false, false},
      {"//p/..\\x", false, false},
      {"//a/..", false, false},
      {"//a/../", false, false},
      {std::string("//a\0b", 5), false, false},
      {"//a\nb", false, false},
      {"//a\tb", false, false},
      {"//a\x7F", false, false},
      {"//a\xC2\x85", false, false},  // U+0085, a C1 control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::is_canonical_arc_path(c.path), c.any) << c.path;
    EXPECT_EQ(joxlib::is_canonical_arc_path(c.path, ArcKind::File), c.file) << c.path;
  }
  // The refusal text is the path, as given, followed by " -- invalid path, ignore".
  EXPECT_EQ(joxlib::invalid_path_text("//p\\a"), "//p\\a -- invalid path, ignore");
}
