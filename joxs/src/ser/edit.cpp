// The edit command (see edit.hpp); the shared procedure is func/opening.
#include "ser/edit.hpp"

#include <fmt/format.h>

#include "func/access.hpp"
#include "func/opening.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/header/edit.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::edit {
namespace {

// Passed to the opening as its info callback: the header's fields as one text, with the path list
// rendered by to_debug.
std::string info_fields(const joxlib::EditHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}, pending:{}, path_list:{}, rgx:{}", h.user, h.host, h.workspace,
                     h.pending, joxlib::to_debug(h.path_list), h.rgx);
}

}  // namespace

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<joxlib::EditHeader>(conn, request, *repo, config, joxlib::CmdFlags::Edit,
                                                           {.info = info_fields});
  // Op::Edit selects the edit checks of the shared procedure, which sends the per-file Error and
  // Warning messages itself, so they reach the client before the reply below.
  auto opened =
      func::opening::open_files(conn, *repo, acc, func::opening::Op::Edit, req.pending, req.path_list, req.host);
  joxlib::EditInfo reply;
  reply.pending = opened.pending;
  // The paths are moved rather than copied, since opened is not read again.
  reply.arc_file_list = std::move(opened.files.paths);
  conn.send_mf(joxlib::MsgFlags::Recv, joxlib::to_json(reply));
}

}  // namespace ser::edit
