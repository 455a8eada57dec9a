// Hand-written rendering of the add request and the multi-line list form.
#include "joxlib/header/add.hpp"

#include "joxlib/json.hpp"
#include "joxlib/text.hpp"

namespace joxlib {

// Puts each entry, quoted, on its own line after four blanks, with a comma after it. An empty list
// stays "[]" with no line break; one entry gives "[", newline, blanks, the quoted entry, ",",
// newline, "]".
void render_list_lines(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (const auto& entry : list) {
    out += "\n    ";
    out += debug_quote(entry);
    out.push_back(',');
  }
  if (!list.empty()) out.push_back('\n');
  out.push_back(']');
}

// User, host, workspace and rgx go in unquoted, and pending is written as a decimal integer.
void AddHeader::render_debug(std::string& out, const AddHeader& rec) {
  out += "add -> user:";
  out += rec.user;
  out += ", host:";
  out += rec.host;
  out += ", workspace:";
  out += rec.workspace;
  out += ", pending:";
  json::write_i64(out, rec.pending);
  out += ", file_list:";
  render_list_lines(out, rec.arc_file_list);
  out += ", rgx:";
  out += rec.rgx;
}

}  // namespace joxlib
