// The server's version text, reported by the server-information command and logged at start-up.
#pragma once

namespace joxs {
extern const char* const kVersion;
}
