// The delete command (see delete.hpp); the shared procedure is func/opening.
#include "ser/delete.hpp"

#include <fmt/format.h>

#include "func/access.hpp"
#include "func/opening.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/header/delete.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::delete_ {
namespace {

// Passed to the opening as its info callback: the header's fields as one text, with the path list
// rendered by to_debug.
std::string info_fields(const joxlib::DeleteHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}, pending:{}, path_list:{}, rgx:{}", h.user, h.host, h.workspace,
                     h.pending, joxlib::to_debug(h.path_list), h.rgx);
}

}  // namespace

void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  // The opening parses the request into the header and yields the caller's access; its refusals
  // throw before any file is opened.
  auto [req, acc] = func::access::open<joxlib::DeleteHeader>(conn, request, *repo, config, joxlib::CmdFlags::Delete,
                                                             {.info = info_fields});
  // opened.files holds the accepted arc paths with their recorded modification times at the same
  // index, and opened.pending is the change they went into, the newly made one when the request
  // asked for -1.
  const auto opened =
      func::opening::open_files(conn, *repo, acc, func::opening::Op::Delete, req.pending, req.path_list, req.host);
  joxlib::DeleteInfo reply;
  reply.pending = opened.pending;
  for (size_t i = 0; i < opened.files.paths.size(); ++i) {
    joxlib::DeleteItem item;
    item.arc_file = opened.files.paths[i];
    // Every accepted file passed the mapping filter, so it has a local path.
    auto local = joxlib::convertor::arc_to_local_by_workspace(item.arc_file, opened.mapping);
    // When the file does not map into the workspace, client_file keeps its default.
    if (local.is_mapped()) item.client_file = std::move(local.path);
    // May be null when the host recorded no time.
    item.mod_time = opened.files.mod_times[i];
    reply.delete_item_list.push_back(std::move(item));
  }
  conn.send_mf(joxlib::MsgFlags::Recv, joxlib::to_json(reply));
}

}  // namespace ser::delete_
