// The administrator set-up dialogue of "joxs init".
#pragma once

#include <string>

#include "joxlib/db/repo.hpp"

namespace joxs {

// Asks on the terminal for the first administrator's name and password, then
// creates the group "admin", its grant of the highest level on the whole arc,
// and the account as a member of that group. Runs only while no account
// exists. Refusals are printed and logged and return normally; a failed read,
// a failed insert or an unreadable group id throws JoxError.
void run_init_dialogue(joxlib::db::RepoDB& repo);

// Reads one line from the terminal with echo switched off, after writing the
// prompt to it. The line feed (and a carriage return before it) is removed;
// a line without a line feed fails with "unexpected end of file".
std::string read_password(const std::string& prompt);

}  // namespace joxs
