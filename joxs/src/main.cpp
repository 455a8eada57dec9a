// joxs: the server of the arc. The entry only maps the start-up result to the
// process's exit: 0 on success, 1 with "Error: " and the error's debug form on
// standard error.
#include <cstdio>

#include "joxlib/error.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  try {
    joxs::run(argc, argv);
    return 0;
  } catch (const joxlib::JoxError& e) {
    std::fprintf(stderr, "Error: %s\n", e.debug().c_str());
    return 1;
  }
}
