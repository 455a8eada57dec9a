/*
 * Checks how joxs builds its configuration: the built-in defaults, the `debug()` text, parsing a
 * key=value file and the exact error text for bad lines and unreadable files. TempDir gives each
 * test a fresh directory that is removed afterwards. `write_file` overwrites one config file per
 * case. `error_of` turns a load into the `detail` of the thrown `JoxError`, so error cases compare
 * plain strings. The file tests call `load_config_from` directly and compare against
 * `load_default_config`, which serves as the baseline that every case edits.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config.hpp"
#include "joxlib/error.hpp"
#include "joxlib/path.hpp"

namespace fs = std::filesystem;
using joxlib::JoxError;
using joxs::JoxConfig;

namespace {

// A unique temporary directory that lives as long as the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "joxs_config_XXXXXX").string();
    // `mkdtemp` rewrites the trailing X characters in place, so it needs the string's own writable
    // buffer, not a copy.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path write_file(const fs::path& p, const std::string& content) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the caller reads it.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

// The error text of reading the file, or "" when it reads.
std::string error_of(const fs::path& file) {
  // Only `JoxError` is caught; any other exception escapes and fails the test on its own.
  try {
    joxs::load_config_from(file);
  } catch (const JoxError& e) {
    return e.detail;
  }
  // Reached only when loading succeeded.
  return "";
}

}  // namespace

TEST(Config, Defaults) {
  // Both roots are absolute paths under the process working directory, not relative strings.
  const JoxConfig cfg = joxs::load_default_config();
  const fs::path dir = joxlib::working_dir();
  EXPECT_EQ(cfg.ip_port, "0.0.0.0:7000");
  EXPECT_EQ(cfg.arc_root, (dir / "root").string());
  EXPECT_EQ(cfg.hash_data_root, (dir / "data").string());
  EXPECT_EQ(cfg.login_expired_time, 720u);
  EXPECT_EQ(cfg.login_failed_tolerance, 10u);
  EXPECT_EQ(cfg.login_failed_sleep, 30u);
  EXPECT_EQ(cfg.password_min_length, 5u);
  // 1073741824 is 2^30 bytes and 33554432 is 2^25 bytes.
  EXPECT_EQ(cfg.log_segment_size, 1073741824u);
  EXPECT_FALSE(cfg.allow_ignore_version);
  EXPECT_EQ(cfg.request_size_limit, 33554432u);
  EXPECT_EQ(cfg.request_memory_limit, 1073741824u);
  EXPECT_EQ(cfg.idle_time_out, 300u);
  EXPECT_EQ(cfg.connection_limit, 1000u);
  EXPECT_EQ(cfg.connection_limit_per_address, 100u);
}

TEST(Config, DebugRendering) {
  JoxConfig cfg = joxs::load_default_config();
  cfg.arc_root = "/srv/\"arc\"";
  cfg.hash_data_root = "/srv/data";
  cfg.allow_ignore_version = true;
  cfg.log_segment_size = UINT64_MAX;
  // Strings are quoted with inner quotes backslash-escaped, so `/srv/"arc"` appears as
  // `/srv/\"arc\"`. Integers print in full decimal even at UINT64_MAX, booleans as true/false, and
  // fields keep declaration order.
  EXPECT_EQ(cfg.debug(),
            "JoxConfig { ip_port: \"0.0.0.0:7000\", arc_root: \"/srv/\\\"arc\\\"\", hash_data_root: \"/srv/data\", "
            "login_expired_time: 720, login_failed_tolerance: 10, login_failed_sleep: 30, password_min_length: 5, "
            "log_segment_size: 18446744073709551615, allow_ignore_version: true, request_size_limit: 33554432, "
            "request_memory_limit: 1073741824, idle_time_out: 300, connection_limit: 1000, "
            "connection_limit_per_address: 100 }");
}

TEST(Config, MissingFileGivesDefaults) {
  TempDir tmp;
  // A missing file, or even a missing parent directory, is not an error: the defaults come back.
  EXPECT_EQ(joxs::load_config_from(tmp.path() / "joxs.cfg"), joxs::load_default_config());
  EXPECT_EQ(joxs::load_config_from(tmp.path() / "none" / "joxs.cfg"), joxs::load_default_config());
}

// Accepted forms: blank lines and '#' comments, blanks around key and value, quoted values trimmed
// inside their quotes, backslashes in roots turned into '/', a leading byte-order mark, CRLF line
// ends, a leading '+' on numbers, trailing comments, and a later line overriding an earlier one.
TEST(Config, ReadsSettings) {
  struct Case {
    std::string content;
    std::function<void(JoxConfig&)> edit;  // applied to the defaults
  } cases[] = {
      {"", [](JoxConfig&) {}},
      {"\n\n  \n# a comment\n   # another\n", [](JoxConfig&) {}},
      {"ip_port = \"127.0.0.1:7001\" # local only\n", [](JoxConfig& c) { c.ip_port = "127.0.0.1:7001"; }},
      {"arc_root=D:\\arc\\root", [](JoxConfig& c) { c.arc_root = "D:/arc/root"; }},
      {"hash_data_root = \" /srv/data \"", [](JoxConfig& c) { c.hash_data_root = "/srv/data"; }},
      {"\xEF\xBB\xBFpassword_min_length=0\n", [](JoxConfig& c) { c.password_min_length = 0; }},
      {"ip_port=1.2.3.4:1\r\nlogin_expired_time=1\r\n\r\n# c\r\nlogin_failed_tolerance=+3\r\n",
       [](JoxConfig& c) {
         c.ip_port = "1.2.3.4:1";
         c.login_expired_time = 1;
         c.login_failed_tolerance = 3;
       }},
      {"login_failed_sleep=5\nlogin_failed_sleep=60\n", [](JoxConfig& c) { c.login_failed_sleep = 60; }},
      {"login_failed_tolerance = 10 # tries", [](JoxConfig& c) { c.login_failed_tolerance = 10; }},
      {"log_segment_size=18446744073709551615", [](JoxConfig& c) { c.log_segment_size = UINT64_MAX; }},
      {"allow_ignore_version=true", [](JoxConfig& c) { c.allow_ignore_version = true; }},
      {"allow_ignore_version=true\nallow_ignore_version=\"false\"", [](JoxConfig& c) { c.allow_ignore_version = false; }},
      {"request_size_limit=1024\nrequest_memory_limit=4096\nidle_time_out=0\nconnection_limit=3\n"
       "connection_limit_per_address=1",
       [](JoxConfig& c) {
         c.request_size_limit = 1024;
         c.request_memory_limit = 4096;
         c.idle_time_out = 0;
         c.connection_limit = 3;
         c.connection_limit_per_address = 1;
       }},
      {"\xC2\xA0ip_port\xE3\x80\x80=\tx:1\xC2\x85", [](JoxConfig& c) { c.ip_port = "x:1"; }},  // Unicode blanks
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // Each case rewrites the same file; opening with truncation leaves no text from the previous
    // case.
    const fs::path file = write_file(tmp.path() / "joxs.cfg", c.content);
    JoxConfig expected = joxs::load_default_config();
    c.edit(expected);
    // A thrown `JoxError` becomes a reported failure with its detail, so the remaining cases still
    // run.
    try {
      EXPECT_EQ(joxs::load_config_from(file), expected) << c.content;
    } catch (const JoxError& e) {
      ADD_FAILURE() << c.content << ": " << e.detail;
    }
  }
}

// Line numbers count from 1 and include blank and comment lines. Rejected: a missing or repeated
// '=', an empty key or value, a quoted blank, non-decimal, signed-negative, fractional or
// above-UINT64_MAX numbers, and booleans other than lowercase true/false. Keys are matched
// case-sensitively and quoted in the message as read.
TEST(Config, LineErrors) {
  struct Case {
    std::string content;
    std::string error;  // after "error in config file <path>, "
  } cases[] = {
      {"login_failed_tolerance", "line 1"},
      {"\n# c\na=b=c", "line 3"},
      {"ip_port=x\nkey=", "line 2"},
      {"=value", "line 1"},
      {"\n\nkey=# only a comment", "line 3"},
      {"key=\"\"", "line 1"},
      {"key = \" \"", "line 1"},
      {"\xEF\xBB\xBF# comment after a byte-order mark\nip_port=x", "line 1"},
      {"login_failed_tolerance=10 tries", "line 1"},
      {"login_failed_tolerance=-1", "line 1"},
      {"password_min_length=1.5", "line 1"},
      {"password_min_length=++1", "line 1"},
      {"log_segment_size=18446744073709551616", "line 1"},
      {"log_segment_size=0x10", "line 1"},
      {"allow_ignore_version=yes", "line 1"},
      {"allow_ignore_version=True", "line 1"},
      {"allow_ignore_version=1", "line 1"},
      {"Port=7000", "line 1, unknown parameter 'Port'"},
      {"\r\n\r\nIP_PORT=x", "line 3, unknown parameter 'IP_PORT'"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF nothing = 1", "line 1, unknown parameter ' nothing'"},  // marks go after the trim
      {"a b = 1", "line 1, unknown parameter 'a b'"},
      // The first failing line ends the reading.
      {"x=1\ny", "line 1, unknown parameter 'x'"},
  };
  TempDir tmp;
  const fs::path file = tmp.path() / "joxs.cfg";
  for (const auto& c : cases) {
    write_file(file, c.content);
    // The path in the message is the one passed in, so the expected prefix is built from the same
    // `file.string()`.
    EXPECT_EQ(error_of(file), "error in config file " + file.string() + ", " + c.error) << c.content;
  }
}

TEST(Config, FileErrors) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "joxs.cfg";
  fs::create_directory(dir);
  // Reading a directory reports the system's error text followed by its errno in parentheses.
  EXPECT_EQ(error_of(dir), "failed to read content from " + dir.string() + ", err:Is a directory (os error 21)");

  const fs::path bad = write_file(tmp.path() / "bad.cfg", "ip_port=x\n# caf\xE9\n");
  // The index counts bytes: "ip_port=x\n" is 10 bytes and "# caf" five more, so the bad byte sits
  // at index 15.
  EXPECT_EQ(error_of(bad), "failed to read content from bytes file " + bad.string() +
                               ", err:invalid utf-8 sequence of 1 bytes from index 15");

  // A path that is not UTF-8 is named with the replacement character.
  const fs::path odd = tmp.path() / "\xFF.cfg";
  write_file(odd, "k=v");
  // The parse error is still line-based; only the name of the path changes in the message.
  EXPECT_EQ(error_of(odd), "error in config file " + tmp.path().string() + "/\xEF\xBF\xBD.cfg, line 1, unknown parameter 'k'");
}
