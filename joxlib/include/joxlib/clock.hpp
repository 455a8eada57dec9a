// Times and the host name.
//
// Every time the system stores or sends is a signed 64-bit count of
// milliseconds since 1970-01-01 00:00:00 UTC; time_to_local renders one for
// people in the machine's local zone. Elapsed times (the uptime, the time a
// request or a log packing took) are written as duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace joxlib {

// The current UTC time of the system clock in whole milliseconds since the
// epoch (the sub-millisecond part cut off). Cannot fail.
int64_t get_utc_time();

// The instant in the local time zone as "YYYY-MM-DD hh:mm:ss", followed by "."
// and three digits when the milliseconds part is not 0. Times before 1970 are
// rendered the same way; a year outside 0 to 9999 is written with its sign and
// at least four digits (-0001, +10000). Never fails: should the local
// conversion ever fail, the instant is rendered in UTC with the suffix " UTC".
std::string time_to_local(int64_t ms);

// The machine's host name. Throws JoxError with the system's text when the
// system call fails, or with the name (every invalid sequence made U+FFFD)
// when it is not UTF-8.
std::string get_hostname();

// The duration text: whole seconds with the fraction up to its last non-zero
// digit and the unit "s" (3000.5s, 2s); below one second the same in "ms"
// (1.5ms), below one millisecond in "µs", below one microsecond whole "ns"
// (870ns, 0ns). A negative duration gets a leading "-".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace joxlib
