// Fault points of the test builds (see fault.hpp).
#include "joxlib/fault.hpp"

#ifdef JOXS_FAULT_POINTS

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <csignal>
#include <cstdlib>
#include <string>

#include "joxlib/error.hpp"

namespace joxlib::fault {

namespace {

// The parsed JOXS_FAULT spec. An empty name means no point is armed.
struct Armed {
  std::string name;
  long nth = 0;
  bool from_then_on = false;  // "<n>+": the n-th pass and every later one
  std::string action;
};

// Parses "name:n:action" or "name:n+:action". An unset variable, or text with fewer than two
// colons, leaves the default disarmed value. For example, "open:3+:kill" gives name "open", nth 3,
// from_then_on true and action "kill".
Armed read_armed() {
  Armed armed;
  const char* text = std::getenv("JOXS_FAULT");
  if (text == nullptr) return armed;
  const std::string spec(text);
  const size_t first = spec.find(':');
  const size_t second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
  if (second == std::string::npos) return armed;
  armed.name = spec.substr(0, first);
  char* end = nullptr;
  armed.nth = std::strtol(spec.c_str() + first + 1, &end, 10);
  // strtol stops at the first non-digit, so a '+' right after the number marks "from then on".
  armed.from_then_on = end != nullptr && *end == '+';
  armed.action = spec.substr(second + 1);
  return armed;
}

// These are shared by every thread that passes a point, and all are read and written only under
// this mutex.
std::mutex mutex;
std::string armed_text;
Armed armed_value;
long passes = 0;

}  // namespace

void point(const char* name) {
  Armed a;
  {
    // Read at every pass, so a test can arm another point in the same process.
    std::lock_guard<std::mutex> guard(mutex);
    const char* text = std::getenv("JOXS_FAULT");
    const std::string now = text == nullptr ? std::string() : std::string(text);
    // A changed spec is parsed again and restarts the pass count.
    if (now != armed_text) {
      armed_text = now;
      armed_value = read_armed();
      passes = 0;
    }
    if (armed_value.name.empty() || armed_value.name != name) return;
    ++passes;
    // With nth 2, pass 1 returns and pass 2 fires. Pass 3 fires only when from_then_on is set.
    if (passes < armed_value.nth || (passes > armed_value.nth && !armed_value.from_then_on)) return;
    a = armed_value;
  }
  // The fired line is written after the lock is released, from the copy taken under it.
  const std::string line = "fault point " + a.name + " fired\n";
  if (const char* fired = std::getenv("JOXS_FAULT_FIRED")) {
    const int fd = ::open(fired, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  // Only the action "kill" raises SIGKILL; any other action throws JoxError.
  if (a.action == "kill") ::raise(SIGKILL);
  throw JoxError("fault point " + a.name);
}

}  // namespace joxlib::fault

#endif
