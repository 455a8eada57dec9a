// The trace rendering of EraseHeader; EraseInfo uses the generic description
// alone.
#include "joxlib/header/erase.hpp"

namespace joxlib {

void EraseHeader::render_debug(std::string& out, const EraseHeader& rec) {
  // `user`, `host` and `rgx` go in bare and the session identifier is left
  // out; the paths are quoted, one per line, so odd characters in a path stay
  // visible.
  out += "erase -> user:";
  out += rec.user;
  out += ", host:";
  out += rec.host;
  out += ", path_list:[";
  if (!rec.arc_path_list.empty()) out.push_back('\n');
  for (const std::string& path : rec.arc_path_list) {
    out += "    ";
    out += debug_quote(path);
    out += ",\n";
  }
  out += "], rgx:";
  out += rec.rgx;
}

}  // namespace joxlib
