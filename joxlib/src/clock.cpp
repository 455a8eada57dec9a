// UTC milliseconds, local date-time text, the host name and duration texts.
#include "joxlib/clock.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <ctime>

#include "joxlib/error.hpp"
#include "joxlib/text.hpp"

namespace joxlib {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The proleptic Gregorian date of a day count since 1970-01-01; exact for every
// day an int64_t millisecond time can reach.
Civil civil_from_seconds(int64_t secs) {
  // Floor division of seconds into whole days and the second of the day: secs = -1 gives days = -1
  // and rest = 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days are counted from 0000-03-01, which is 719468 days before 1970-01-01, so a leap day falls
  // at the end of its year. Each era is 400 years of 146097 days, and the division is floored for
  // negative day counts.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month index counts from March. For days = 0: doe = 135080, yoe = 369, doy = 306, mp = 10,
  // d = 1, m = 1, and y = 369 + 1600 + 1 = 1970. January and February get the +1 because they
  // belong to the next civil year.
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
          static_cast<unsigned>(rest % 60)};
}

std::string format_year(int64_t year) {
  // Years in 0..9999 get four zero-padded digits; any other year gets a sign and at least four
  // digits, so -5 gives "-0005" and 10000 gives "+10000".
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  return fmt::format("{:+05}", year);
}

std::string render(const Civil& c, int64_t millis) {
  std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", format_year(c.year), c.month, c.day, c.hour,
                                c.minute, c.second);
  // Milliseconds are shown only when they are non-zero, as ".007" for 7.
  if (millis != 0) out += fmt::format(".{:03}", millis);
  return out;
}

// The fraction digits of value/unit, without trailing zeros; empty when exact.
std::string fraction(uint64_t remainder, uint64_t unit) {
  if (remainder == 0) return "";
  std::string digits;
  // Each pass shifts the unit down one decimal place and emits one digit. The loop stops as soon
  // as the remainder is zero, so trailing zeros never appear: remainder 250000 with unit 1000000
  // gives ".25".
  while (remainder != 0) {
    unit /= 10;
    digits.push_back(static_cast<char>('0' + remainder / unit));
    remainder %= unit;
  }
  return "." + digits;
}

}  // namespace

int64_t get_utc_time() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds a time before the epoch down, not toward zero.
  return std::chrono::floor<std::chrono::milliseconds>(now).count();
}

std::string time_to_local(int64_t ms) {
  // Floor division, so -1 is the last millisecond of 1969.
  int64_t secs = ms / 1000;
  int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  // If localtime_r cannot convert the time, the date is worked out here in UTC and marked " UTC".
  if (::localtime_r(&t, &tm) == nullptr) {
    return render(civil_from_seconds(secs), millis) + " UTC";
  }
  const Civil local{int64_t{tm.tm_year} + 1900,  static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                    static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec)};
  return render(local, millis);
}

std::string get_hostname() {
  // The buffer is one byte larger than the size passed and starts zeroed, so the name stays
  // terminated even if gethostname truncates it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) throw os_error(errno);
  const std::string name(buf);
  if (utf8_error(name)) throw JoxError(lossy_utf8(name));
  return name;
}

std::string format_duration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  const std::string sign = count < 0 ? "-" : "";
  // The magnitude as unsigned, so the most negative count needs no special case.
  const uint64_t ns = count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  constexpr uint64_t kSec = 1'000'000'000, kMs = 1'000'000, kUs = 1'000;
  // The largest unit the magnitude reaches is used: 1500000 ns gives "1.5ms", 2 s gives "2s" and
  // 999 gives "999ns"; the next line is the microsecond case.
  if (ns >= kSec) return fmt::format("{}{}{}s", sign, ns / kSec, fraction(ns % kSec, kSec));
  if (ns >= kMs) return fmt::format("{}{}{}ms", sign, ns / kMs, fraction(ns % kMs, kMs));
  if (ns >= kUs) return fmt::format("{}{}{}\xC2\xB5s", sign, ns / kUs, fraction(ns % kUs, kUs));
  return fmt::format("{}{}ns", sign, ns);
}

}  // namespace joxlib
