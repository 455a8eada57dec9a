// Fault points: places where a test build can make an operation fail on
// purpose, to prove that what runs before and after it holds together.
//
// They exist only in builds with JOXS_FAULT_POINTS defined (the test build);
// anywhere else fault_point() is an empty inline function. In a test build,
// fault_point("name") throws JoxError "fault point name" when the environment
// variable JOXS_FAULT holds exactly that name, and does nothing otherwise.
#pragma once

#include <string_view>

#ifdef JOXS_FAULT_POINTS
#include <cstdlib>
#include <string>

#include "joxlib/error.hpp"
#endif

namespace joxlib {

#ifdef JOXS_FAULT_POINTS
inline void fault_point(std::string_view name) {
  const char* chosen = std::getenv("JOXS_FAULT");
  if (chosen != nullptr && name == chosen) throw JoxError("fault point " + std::string(name));
}
#else
inline void fault_point(std::string_view) {}
#endif

}  // namespace joxlib
