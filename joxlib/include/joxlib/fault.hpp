// Fault points: named places where a test build can stop the process or fail
// the step, so that crash tests can cut the server at every step of a write.
//
// Only builds with JOXS_FAULT_POINTS compile them in; elsewhere point() is
// empty. A test arms one point through the environment of the server:
//
//   JOXS_FAULT=<name>:<n>:<action>   the n-th pass through <name> (from 1)
//                                    kills the process ("kill", SIGKILL) or
//                                    throws JoxError "fault point <name>"
//                                    ("fail"); "<n>+" fires at the
//                                    n-th pass and every later one
//   JOXS_FAULT_FIRED=<file>          where "fault point <name> fired" is
//                                    appended first, so a test can tell that
//                                    its fault really happened
#pragma once

namespace joxlib::fault {

#ifdef JOXS_FAULT_POINTS
void point(const char* name);
#else
inline void point(const char*) {}
#endif

}  // namespace joxlib::fault
