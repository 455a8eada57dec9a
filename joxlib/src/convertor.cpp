// Plain conversions between arc paths and paths under a root directory.
#include "joxlib/convertor.hpp"

#include "joxlib/path.hpp"

namespace joxlib::convertor {
namespace {

// Cuts a text at every "/", keeping empty pieces.
template <typename F>
void for_each_piece(std::string_view s, F&& f) {
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      f(s.substr(start));
      return;
    }
    f(s.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> arc_to_local(std::string_view arc_text, std::string_view root_text) {
  const std::string arc = Normalize::normalize(arc_text);
  std::string out = Normalize::normalize(root_text);
  if (arc.find('/') == std::string::npos) return std::nullopt;
  if (arc == "/") return out;
  if (arc.size() < 2 || arc[0] != '/' || arc[1] != '/') return std::nullopt;

  // Every piece after the leading "//" is appended the way a file-system path
  // is extended; an empty piece adds only the "/". A "." or ".." piece would
  // let an arc path name something outside the root, so it is refused.
  bool refused = false;
  for_each_piece(std::string_view(arc).substr(2), [&](std::string_view piece) {
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) refused = true;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(piece);
  });
  if (refused) return std::nullopt;
  return Normalize::normalize(out);
}

std::optional<std::string> local_to_arc(std::string_view local_text, std::string_view root_text) {
  const std::string local = Normalize::normalize(local_text);
  std::string root = Normalize::normalize(root_text);
  while (!root.empty() && root.back() == '/') root.pop_back();

  // Each piece of the trimmed root must equal the local path's piece at the
  // same place, so /home/u/ws matches /home/u/ws/a but not /home/u/wsx/a.
  size_t pos = 0;
  bool matched = true;
  for_each_piece(root, [&](std::string_view piece) {
    if (!matched) return;
    if (pos > local.size()) {
      matched = false;
      return;
    }
    const size_t end = std::min(local.find('/', pos), local.size());
    if (std::string_view(local).substr(pos, end - pos) != piece) {
      matched = false;
      return;
    }
    pos = end + 1;
  });
  if (!matched) return std::nullopt;
  const std::string rest = pos <= local.size() ? local.substr(pos - 1) : std::string();
  return Normalize::normalize("/" + rest);
}

std::optional<std::string> arcfile_to_version(std::string_view arc, std::string_view arc_root) {
  auto local = arc_to_local(arc, arc_root);
  if (!local) return std::nullopt;
  return *local + "/v";
}

}  // namespace joxlib::convertor
