/*
 * Defines the version text that version.hpp declares, for the server to report.
 */
#include "version.hpp"

namespace joxs {
const char* const kVersion = "1.4.0";
}
