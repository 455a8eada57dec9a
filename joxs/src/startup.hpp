// Start-up: from the start of the process until it accepts connections.
#pragma once

#include <string>

namespace joxs {

// Runs the server: reads the settings, sets up logging, makes the two roots,
// opens every table and seeds the change counter; with "init" as the first
// argument runs the administrator set-up dialogue and returns; otherwise
// refuses to serve while no account exists, repairs interrupted submits, binds
// the listener and accepts connections for ever. Refusals that are only logged
// return normally (exit code 0); the errors that end the process with exit
// code 1 are thrown as JoxError.
void run(int argc, char** argv);

// Binds a listening TCP socket to an address text: an IPv4 address, an IPv6
// address in square brackets or a host name, then ":" and the port. The
// resolved addresses are tried in order. Returns the socket; throws JoxError
// with the text of the last failure (or of the resolution) when none binds.
int bind_listener(const std::string& ip_port);

}  // namespace joxs
