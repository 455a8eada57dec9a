// The trace rendering of ChangeHeader; the other change records use the
// generic description alone.
#include "joxlib/header/change.hpp"

namespace joxlib {
namespace {

// The multi-line list form of the trace line: one element per line, indented
// by four blanks and followed by a comma, so long lists stay readable.
void lines_of(std::string& out, const std::vector<int64_t>& list) {
  out.push_back('[');
  if (!list.empty()) out.push_back('\n');
  for (const int64_t n : list) {
    out += "    ";
    out += std::to_string(n);
    out += ",\n";
  }
  out.push_back(']');
}

}  // namespace

void ChangeHeader::render_debug(std::string& out, const ChangeHeader& rec) {
  // Texts go in bare: this line is read by people, and the session
  // identifier is left out altogether.
  out += "change -> user:";
  out += rec.user;
  out += ", host:";
  out += rec.host;
  out += ", workspace:";
  out += rec.workspace;
  out += ", changelist:";
  lines_of(out, rec.change_list);
  out += ", desc:";
  out += rec.desc;
  out += ", status:";
  debug_field(out, rec, "status");
  out += ", query_user:";
  out += rec.query_user;
  out += ", query_workspace:";
  out += rec.query_workspace;
  out += ", query_host:";
  out += rec.query_host;
  out += ", number:";
  debug_field(out, rec, "max_number");
  out += ", offset:";
  debug_field(out, rec, "offset");
  out += ", descending:";
  debug_field(out, rec, "descending");
}

}  // namespace joxlib
