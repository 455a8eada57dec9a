// The server log: the line format, the levels kept, rolling into numbered files
// that end as archives, the numbering around gaps, the leftovers packed at
// set-up, and the faults a roll or a write must survive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "joxlib/error.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/text.hpp"

namespace fs = std::filesystem;
using joxlib::JoxError;
using joxlib::RollingFileOutput;

namespace {

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "joxlog-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Entry {
  std::string name;
  std::string data;
};

// The entries of a .tar.gz, read back with the archive reader.
std::vector<Entry> read_targz(const fs::path& p) {
  std::vector<Entry> entries;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 10240), ARCHIVE_OK) << p;
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry entry{archive_entry_pathname(e), {}};
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) entry.data.append(buf, static_cast<size_t>(n));
    entries.push_back(std::move(entry));
  }
  archive_read_free(a);
  return entries;
}

// The tar stream inside a .tar.gz, uncompressed but otherwise untouched.
std::string gunzip(const fs::path& p) {
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  std::string out;
  archive_entry* e;
  if (archive_read_open_filename(a, p.c_str(), 10240) == ARCHIVE_OK && archive_read_next_header(a, &e) == ARCHIVE_OK) {
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  archive_read_free(a);
  return out;
}

// Waits for the background packing of rolled log n: the archive is there and
// the rolled log gone.
bool wait_packed(const fs::path& log, uint64_t n) {
  auto rolled = joxlib::rolled_log_path(log, n);
  auto archive = joxlib::archive_path(rolled);
  for (int i = 0; i < 2000; ++i) {
    if (!fs::exists(rolled) && fs::exists(archive)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const JoxError& e) {
    return e.detail;
  }
  return "";
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

TEST(LogNames, RolledAndArchiveNames) {
  struct Case {
    const char* live;
    uint64_t n;
    const char* rolled;
  };
  const Case cases[] = {
      {"/srv/log/joxs.log", 1, "/srv/log/joxs_1.log"},
      {"/srv/log/joxs.log", 12, "/srv/log/joxs_12.log"},
      {"/srv/log/joxs.log.log", 2, "/srv/log/joxs_2.log"},
      {"log/other", 3, "log/other_3.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::rolled_log_path(c.live, c.n), fs::path(c.rolled));
    EXPECT_EQ(joxlib::archive_path(c.rolled), fs::path(std::string(c.rolled) + ".tar.gz"));
  }
}

// The same line reaches the file and standard output; trace and debug never do.
TEST(Logger, LineFormatAndLevels) {
  TempDir dir;
  fs::path log = dir.path / "log" / "deeper" / "joxs.log";  // missing directories are made
  std::string day_before = today();
  testing::internal::CaptureStdout();
  joxlib::setup_logger(log, 1 << 20);
  joxlib::log::info("server listening...");
  joxlib::log::warn("careful {} {}", 1, "two");
  joxlib::log::error(std::string("went wrong {} as text"));
  joxlib::log::trace("never {}", 1);
  joxlib::log::debug("never {}", 2);
  std::string out = testing::internal::GetCapturedStdout();
  std::string day_after = today();

  std::string file = read_file(log);
  EXPECT_EQ(file, out);
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u) << file;
  const char* want[] = {"INFO server listening...", "WARN careful 1 two", "ERROR went wrong {} as text"};
  std::regex time_re(R"(--(\d{4}-\d{2}-\d{2})--\d{2}:\d{2}:\d{2}\.\d{3}--(.*))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, time_re)) << lines[i];
    EXPECT_EQ(m[2], want[i]);
    if (day_before == day_after) {
      EXPECT_EQ(m[1], day_before);
    }
  }
  EXPECT_EQ(file.back(), '\n');
}

// A message is one line whatever it holds: control characters are escaped,
// and a message past the line's room is cut with its length noted.
TEST(Logger, EveryRecordIsOneBoundedLine) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  testing::internal::CaptureStdout();
  joxlib::setup_logger(log, 1 << 20);
  joxlib::log::info("host:evil\n--2024-01-01--00:00:00.000--INFO forged\r\x1b[2J");
  joxlib::log::info(std::string(10000, 'x'));
  // A reader that honours NEL, LS or PS ends no line inside a record.
  joxlib::log::info("host:nel\xC2\x85--2024-01-01--00:00:00.000--INFO forged\xE2\x80\xA8x\xE2\x80\xA9y");
  joxlib::log::info("path://p/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt");
  testing::internal::GetCapturedStdout();
  const std::string text = read_file(log);
  for (const char* breaker : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_EQ(text.find(breaker), std::string::npos) << joxlib::log_text(breaker);
  }
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("INFO host:nel\\x85--2024-01-01--00:00:00.000--INFO forged\\u2028x\\u2029y"),
            std::string::npos)
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with("INFO path://p/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt")) << lines[3];
  EXPECT_NE(lines[0].find("INFO host:evil\\n--2024-01-01--00:00:00.000--INFO forged\\r\\x1b[2J"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("INFO " + std::string(joxlib::kLogLineMax, 'x') + "... (10000 bytes)"), std::string::npos);
  EXPECT_LT(lines[1].size(), joxlib::kLogLineMax + 100);
}

TEST(LogText, EscapesAndCuts) {
  EXPECT_EQ(joxlib::log_text("plain"), "plain");
  EXPECT_EQ(joxlib::log_text("a\tb\x7f\x01"), "a\\tb\\x7f\\x01");
  // Every control character by its code point, the C1 ones and the line and
  // paragraph separators too; other non-ASCII characters stand unchanged,
  // and a byte that starts no character is written by its value.
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"nel\xC2\x85line", "nel\\x85line"},
      {"c1 \xC2\x80 \xC2\x9F", "c1 \\x80 \\x9f"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82 \xC2\xA0\xC2\xA9", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82 \xC2\xA0\xC2\xA9"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"bad \x85 \xC2 \xFF", "bad \\x85 \\xc2 \\xff"},
  };
  for (const Case& k : cases) EXPECT_EQ(joxlib::log_text(k.text), k.logged) << k.text;
  // Cut at a character boundary: the two-byte character does not fit.
  EXPECT_EQ(joxlib::log_text("ab\xC3\xA9" "cd", 3), "ab... (6 bytes)");
  EXPECT_EQ(joxlib::log_text("abc", 3), "abc");
}

// An existing live file is appended to, and its length counts towards the first roll.
TEST(RollingFile, AppendsAndCountsExistingLength) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  write_file(log, "old line\n");
  {
    RollingFileOutput out(log, 1000);
    EXPECT_EQ(out.current_size(), 9u);
    EXPECT_EQ(out.write("new line\n"), 9u);
    EXPECT_EQ(out.current_size(), 18u);
  }
  EXPECT_EQ(read_file(log), "old line\nnew line\n");
}

// A tiny segment rolls 1, 2, 3; each rolled file ends as an archive of one
// entry, named by the bare file name, holding exactly the rolled text.
TEST(RollingFile, TinySegmentRollsIntoArchives) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  std::vector<std::string> lines;
  for (int i = 1; i <= 7; ++i) {
    lines.push_back("line " + std::to_string(i) + std::string(33, '.') + "\n");  // 41 bytes
  }
  {
    RollingFileOutput out(log, 100);
    for (const auto& l : lines) {
      out.write(l);
      out.finish_packing();  // a roll while packing would leave the file to grow
    }
  }
  // 41 + 41 fit in 100; the third write rolls, and so on.
  EXPECT_EQ(read_file(log), lines[6]);
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(wait_packed(log, n));
    fs::path archive = joxlib::archive_path(joxlib::rolled_log_path(log, n));
    std::string text = lines[2 * n - 2] + lines[2 * n - 1];
    auto entries = read_targz(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "joxs_" + std::to_string(n) + ".log");
    EXPECT_EQ(entries[0].data, text);

    // One gzip stream without a file name, at the best level; the tar stream
    // ends right after the header, the padded data and the two zero blocks.
    std::string raw = read_file(archive);
    ASSERT_GE(raw.size(), 10u);
    EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(raw[1]), 0x8b);
    EXPECT_EQ(raw[3] & 0x08, 0) << "file name in the gzip header";
    EXPECT_EQ(static_cast<uint8_t>(raw[8]), 2) << "not the best compression level";
    std::string tar = gunzip(archive);
    ASSERT_EQ(tar.size(), 512u + 512u + 1024u);
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8)) << "not a GNU header";
    EXPECT_EQ(tar.substr(512, text.size()), text);
    EXPECT_EQ(tar.substr(1024), std::string(1024, '\0'));
  }
  EXPECT_FALSE(fs::exists(joxlib::rolled_log_path(log, 4)));
  EXPECT_FALSE(fs::exists(joxlib::archive_path(joxlib::rolled_log_path(log, 4))));
}

// With packing slower than the writes, a roll never starts a second packer:
// the live file grows while one packs, and no line is lost on the way.
TEST(RollingFile, SlowPackingNeverRunsTwice) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> packed{0};
  std::mutex kept_mutex;
  std::string kept;  // what the packer took, in the order of the rolls
  auto slow = [&](const fs::path& rolled) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard lock(kept_mutex);
      kept += read_file(rolled);
    }
    fs::remove(rolled);
    ++packed;
    --running;
  };
  std::string all;
  const auto start = std::chrono::steady_clock::now();
  {
    RollingFileOutput out(log, 20, slow);
    for (int i = 0; i < 400; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      out.write(line);
      all += line;
      if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(packed.load(), 1);
  // Each packing takes 30 ms, so there were at most as many rolls as that fits.
  EXPECT_LE(packed.load(), std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 30 + 1);
  EXPECT_EQ(kept + read_file(log), all);
}

// A roll takes the first number with neither a rolled log nor an archive.
TEST(RollingFile, NumberingSkipsTakenNumbers) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  write_file(joxlib::archive_path(joxlib::rolled_log_path(log, 1)), "archive one");
  write_file(joxlib::rolled_log_path(log, 2), "rolled two\n");
  write_file(log, "0123456789\n");
  {
    RollingFileOutput out(log, 12);
    out.write("next\n");
  }
  ASSERT_TRUE(wait_packed(log, 3));
  auto entries = read_targz(joxlib::archive_path(joxlib::rolled_log_path(log, 3)));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "0123456789\n");
  EXPECT_EQ(read_file(log), "next\n");
  // The others are left as they were.
  EXPECT_EQ(read_file(joxlib::rolled_log_path(log, 2)), "rolled two\n");
  EXPECT_EQ(read_file(joxlib::archive_path(joxlib::rolled_log_path(log, 1))), "archive one");
}

// An empty file never rolls: a write larger than the segment goes whole into
// it, and only the next write rolls.
TEST(RollingFile, EmptyFileNeverRolls) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  std::string big(50, 'b');
  {
    RollingFileOutput out(log, 10);
    out.write(big);
    EXPECT_FALSE(fs::exists(joxlib::rolled_log_path(log, 1)));
    EXPECT_EQ(read_file(log), big);
    out.write("x");
  }
  ASSERT_TRUE(wait_packed(log, 1));
  EXPECT_EQ(read_targz(joxlib::archive_path(joxlib::rolled_log_path(log, 1)))[0].data, big);
  EXPECT_EQ(read_file(log), "x");
  EXPECT_FALSE(fs::exists(joxlib::rolled_log_path(log, 2)));
  EXPECT_FALSE(fs::exists(joxlib::archive_path(joxlib::rolled_log_path(log, 2))));
}

// When the fresh live file cannot be opened, the old one goes back under its
// name, keeps the line, and nothing is packed.
TEST(RollingFile, FreshFileThatCannotBeOpenedKeepsTheOld) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  RollingFileOutput out(log, 10);
  out.write("first line\n");

  // No descriptor left to open: the lowest free number becomes the limit.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string err = error_of([&] { out.write("second line\n"); });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(log), "first line\nsecond line\n");
  EXPECT_FALSE(fs::exists(joxlib::rolled_log_path(log, 1)));
  EXPECT_FALSE(fs::exists(joxlib::archive_path(joxlib::rolled_log_path(log, 1))));

  // With descriptors again, the next write rolls as usual.
  out.write("third line\n");
  ASSERT_TRUE(wait_packed(log, 1));
  EXPECT_EQ(read_targz(joxlib::archive_path(joxlib::rolled_log_path(log, 1)))[0].data, "first line\nsecond line\n");
  EXPECT_EQ(read_file(log), "third line\n");
}

// A record the file output fails to write is reported on standard error and
// still reaches standard output.
TEST(Logger, FailedFileWriteStillReachesStandardOutput) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  fs::create_symlink("/dev/full", log);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  joxlib::setup_logger(log, 1 << 20);
  joxlib::log::info("still shown");
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("--INFO still shown\n"), std::string::npos) << out;
  EXPECT_EQ(err.rfind("Error performing logging.", 0), 0u) << err;
  EXPECT_NE(err.find("still shown"), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device (os error 28)"), std::string::npos) << err;
}

// Rolled logs a previous run left are packed at set-up, up to the first number
// with neither a rolled log nor an archive.
TEST(Logger, LeftoversPackedAtSetup) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // name in the log directory, content
    std::vector<int> packed;
    std::vector<int> left;
  };
  const Case cases[] = {
      {"scan stops at the first gap", {{"joxs_1.log", "one\n"}, {"joxs_3.log", "three\n"}}, {1}, {3}},
      {"an archive bridges a gap",
       {{"joxs_1.log.tar.gz", "old"}, {"joxs_2.log", "two\n"}, {"joxs_3.log", "three\n"}},
       {2, 3},
       {}},
      {"a partial archive is replaced", {{"joxs_1.log", "one\n"}, {"joxs_1.log.tar.gz", "partial"}}, {1}, {}},
      {"nothing to do", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path log = dir.path / "joxs.log";
    for (const auto& [name, content] : c.files) write_file(dir.path / name, content);
    write_file(log, "existing\n");

    testing::internal::CaptureStdout();
    joxlib::setup_logger(log, 1 << 20);
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> printed = lines_of(out);
    ASSERT_EQ(printed.size(), 2 * c.packed.size()) << out;
    for (size_t i = 0; i < c.packed.size(); ++i) {
      fs::path rolled = joxlib::rolled_log_path(log, static_cast<uint64_t>(c.packed[i]));
      std::string arrow = rolled.string() + " -> " + joxlib::archive_path(rolled).string();
      EXPECT_EQ(printed[2 * i], "start compressing log file " + arrow);
      EXPECT_EQ(printed[2 * i + 1].rfind("compress log file " + arrow + " -- time: ", 0), 0u) << printed[2 * i + 1];
      EXPECT_FALSE(fs::exists(rolled));
      auto entries = read_targz(joxlib::archive_path(rolled));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].name, rolled.filename().string());
      EXPECT_EQ(entries[0].data, c.packed[i] == 1 ? "one\n" : c.packed[i] == 2 ? "two\n" : "three\n");
    }
    for (int n : c.left) {
      EXPECT_TRUE(fs::exists(joxlib::rolled_log_path(log, static_cast<uint64_t>(n))));
      EXPECT_FALSE(fs::exists(joxlib::archive_path(joxlib::rolled_log_path(log, static_cast<uint64_t>(n)))));
    }
    // The existing live file is kept and appended to.
    joxlib::log::info("appended");
    auto lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "existing");
    EXPECT_NE(lines[1].find("--INFO appended"), std::string::npos);
  }
}

// A rolled log is deleted only once its archive is complete: an archive that
// cannot be finished fails the packing and keeps the log.
TEST(Logger, LeftoverKeptWhenItsArchiveCannotBeFinished) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  fs::path rolled = joxlib::rolled_log_path(log, 1);
  write_file(rolled, "precious\n");
  fs::create_symlink("/dev/full", joxlib::archive_path(rolled));
  testing::internal::CaptureStdout();
  std::string err = error_of([&] { joxlib::setup_logger(log, 1 << 20); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "No space left on device (os error 28)");
  EXPECT_EQ(read_file(rolled), "precious\n");
}

TEST(Logger, SetupFailures) {
  TempDir dir;
  write_file(dir.path / "file", "");
  // The parent is a file: it cannot be made a directory.
  EXPECT_EQ(error_of([&] { joxlib::setup_logger(dir.path / "file" / "joxs.log", 100); }),
            "Not a directory (os error 20)");
  // The live path is a directory: it cannot be opened for appending.
  fs::create_directory(dir.path / "joxs.log");
  EXPECT_EQ(error_of([&] { joxlib::setup_logger(dir.path / "joxs.log", 100); }), "Is a directory (os error 21)");
}

// Packing through the logger: the background thread reports the packing in
// the log itself, with its duration text.
TEST(Logger, BackgroundPackingIsLogged) {
  TempDir dir;
  fs::path log = dir.path / "joxs.log";
  testing::internal::CaptureStdout();
  // Room for the packing thread's own two records after the one roll.
  joxlib::setup_logger(log, 2000);
  for (int i = 0; i < 5; ++i) joxlib::log::info("record number {} {}", i, std::string(450, '.'));
  // The records are logged before the rolled log is deleted.
  bool packed = wait_packed(log, 1);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(packed);
  EXPECT_FALSE(fs::exists(joxlib::rolled_log_path(log, 2)));
  fs::path rolled = joxlib::rolled_log_path(log, 1);
  std::string arrow = rolled.string() + " -> " + joxlib::archive_path(rolled).string();
  EXPECT_NE(out.find("--INFO start compressing log file " + arrow + "\n"), std::string::npos) << out;
  auto at = out.find("--INFO compress log file " + arrow + " -- time: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string rest = out.substr(at);
  rest = rest.substr(rest.find(" -- time: ") + 10);
  rest = rest.substr(0, rest.find('\n'));
  EXPECT_TRUE(std::regex_match(rest, std::regex(R"([0-9]+(\.[0-9]+)?(s|ms|µs|ns))"))) << rest;
  // Everything logged is in the archive and the live file, in order.
  auto archived = read_targz(joxlib::archive_path(rolled));
  ASSERT_EQ(archived.size(), 1u);
  std::string all = archived[0].data + read_file(log);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(all.find("--INFO record number " + std::to_string(i) + " "), std::string::npos) << i;
  }
}

TEST(CompressToTargz, SourcesAndFailures) {
  TempDir dir;
  // A directory is packed with its contents, named relative to it.
  fs::create_directories(dir.path / "tree" / "sub");
  write_file(dir.path / "tree" / "a.txt", "alpha");
  write_file(dir.path / "tree" / "sub" / "b.txt", "beta");
  joxlib::compress_to_targz(dir.path / "tree", dir.path / "tree.tar.gz", 9);
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& e : read_targz(dir.path / "tree.tar.gz")) {
    if (!e.data.empty()) files.emplace_back(e.name, e.data);
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (std::pair<std::string, std::string>{"a.txt", "alpha"}));
  EXPECT_EQ(files[1], (std::pair<std::string, std::string>{"sub/b.txt", "beta"}));

  // An existing archive is replaced; an empty file packs to an empty entry.
  write_file(dir.path / "empty.log", "");
  write_file(dir.path / "out.tar.gz", std::string(100000, 'z'));
  joxlib::compress_to_targz(dir.path / "empty.log", dir.path / "out.tar.gz", 9);
  auto entries = read_targz(dir.path / "out.tar.gz");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "empty.log");
  EXPECT_EQ(entries[0].data, "");
  EXPECT_EQ(gunzip(dir.path / "out.tar.gz").size(), 512u + 1024u);

  struct Case {
    fs::path source;
    std::string error;
  };
  const Case cases[] = {
      {"/", "Invalid source path"},
      {dir.path / "..", "Invalid source path"},
      {dir.path / "absent.log", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { joxlib::compress_to_targz(c.source, dir.path / "x.tar.gz", 9); }), c.error) << c.source;
  }
  EXPECT_EQ(error_of([&] { joxlib::compress_to_targz(dir.path / "empty.log", dir.path / "no" / "x.tar.gz", 9); }),
            "No such file or directory (os error 2)");
}
