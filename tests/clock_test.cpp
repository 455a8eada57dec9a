/*
 * Checks the clock and text helpers of joxlib: the UTC millisecond clock, local-time rendering of
 * millisecond timestamps, the host name and the rendering of durations. Each time-zone-sensitive
 * test holds a ScopedTz for its whole body, so `time_to_local` sees a known zone and the previous
 * `TZ` comes back when the test ends. The cases pin the exact text, including how negative times,
 * years outside 0..9999 and the extremes of `int64_t` are shown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "joxlib/clock.hpp"
#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

using namespace std::chrono_literals;

namespace {

// Puts the process in a time zone for one test and restores the old one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // `getenv` points into the environment, which the following `setenv` may change, so the old
    // value is copied into a string first.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // When `TZ` was unset before, it is unset again rather than set to an empty value, which libc
    // could read as a different zone; `tzset` then reloads the zone either way.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when `TZ` was not set on entry.
  std::optional<std::string> old_;
};

}  // namespace

TEST(UtcTime, MillisecondsOfTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Reading between two system-clock samples means `get_utc_time` must come from the same wall
  // clock, in milliseconds since the epoch.
  const int64_t t = joxlib::get_utc_time();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // A value in seconds would be about a thousand times smaller and fail this bound.
  EXPECT_GT(t, int64_t{1'600'000'000'000});  // milliseconds, not seconds
}

// Whole seconds print without a fraction; otherwise exactly three millisecond digits follow.
// Negative times floor to the earlier second, so -1001 ms is second -2 plus 999 ms, giving
// 23:59:58.999. Years below 0 and above 9999 carry a sign, and the year before 0000 is -0001.
TEST(TimeToLocal, InUtc) {
  ScopedTz tz("UTC");
  struct Case {
    int64_t ms;
    std::string text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1500, "1970-01-01 00:00:01.500"},
      {42, "1970-01-01 00:00:00.042"},
      {-1, "1969-12-31 23:59:59.999"},
      {-1000, "1969-12-31 23:59:59"},
      {-1001, "1969-12-31 23:59:58.999"},
      {1709802303042, "2024-03-07 09:05:03.042"},
      {951782400000, "2000-02-29 00:00:00"},
      {-62167219200000, "0000-01-01 00:00:00"},
      {-62167219200001, "-0001-12-31 23:59:59.999"},
      {253402300799999, "9999-12-31 23:59:59.999"},
      {253402300800000, "+10000-01-01 00:00:00"},
      {-377736739200000, "-10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::time_to_local(c.ms), c.text) << c.ms;
  }
}

TEST(TimeToLocal, FollowsTheLocalZone) {
  // In POSIX `TZ` syntax, "JST-9" is nine hours ahead of UTC, so epoch 0 reads 09:00 local.
  ScopedTz tz("JST-9");
  EXPECT_EQ(joxlib::time_to_local(0), "1970-01-01 09:00:00");
  EXPECT_EQ(joxlib::time_to_local(-1), "1970-01-01 08:59:59.999");
}

TEST(TimeToLocal, ExtremesDoNotEndTheProcess) {
  ScopedTz tz("UTC");
  // Hundreds of millions of years away: some text, with the milliseconds kept.
  const std::string high = joxlib::time_to_local(INT64_MAX);
  // The millisecond part is floored. For INT64_MAX, ...807 mod 1000 is 807. For INT64_MIN, ...808
  // lies 192 ms after the next lower whole second, hence ".192".
  const std::string low = joxlib::time_to_local(INT64_MIN);
  EXPECT_EQ(high.substr(0, 1), "+");
  EXPECT_EQ(low.substr(0, 1), "-");
  EXPECT_EQ(high.substr(high.size() - 4), ".807");
  EXPECT_EQ(low.substr(low.size() - 4), ".192");
}

TEST(Hostname, MatchesTheSystem) {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // `gethostname` truncates it without a terminator.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(joxlib::get_hostname(), std::string(buf));
  EXPECT_FALSE(joxlib::utf8_error(joxlib::get_hostname()).has_value());
}

// The unit is the largest one the magnitude reaches: seconds, then milliseconds, microseconds and
// nanoseconds. Trailing zeros of the fraction are dropped, e.g. 12034us is 12.034 ms. The int64
// extremes show every digit, with the sign in front.
TEST(Duration, Texts) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {3000500ms, "3000.5s"},
      {2s, "2s"},
      {12250ms, "12.25s"},
      {1s + 1ns, "1.000000001s"},
      {1500us, "1.5ms"},
      {12034us, "12.034ms"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ns, "1.5\xC2\xB5s"},
      {1us, "1\xC2\xB5s"},
      {999999ns, "999.999\xC2\xB5s"},
      {870ns, "870ns"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(INT64_MAX), "9223372036.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joxlib::format_duration(c.d), c.text) << c.d.count();
  }
}
