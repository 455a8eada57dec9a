// The add command (see add.hpp); the shared procedure is func/opening.
#include "ser/add.hpp"

#include <fmt/format.h>

#include "func/access.hpp"
#include "func/opening.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::add {
namespace {

// Builds the request's text for the access log. The file list is rendered with to_debug, so it
// appears in its debug form, not as JSON.
std::string info_fields(const joxlib::AddHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}, pending:{}, file_list:{}, rgx:{}", h.user, h.host, h.workspace,
                     h.pending, joxlib::to_debug(h.arc_file_list), h.rgx);
}

}  // namespace

void add(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
         const joxs::JoxConfig& config) {
  // Decodes the request and runs the access checks for Add, returning the header and the caller's
  // access. Any refusal throws here, so nothing below runs for a refused caller.
  auto [req, acc] = func::access::open<joxlib::AddHeader>(conn, request, *repo, config, joxlib::CmdFlags::Add,
                                                          {.info = info_fields});
  // The shared opening procedure does the work. Its result's pending can differ from req.pending:
  // when the request asked for -1, this is the number of the change that was made.
  auto opened = func::opening::open_files(conn, *repo, acc, func::opening::Op::Add, req.pending, req.arc_file_list,
                                          req.host);
  joxlib::AddInfo reply;
  reply.pending = opened.pending;
  // Only the accepted paths are returned, because each refused path has already been sent its own
  // Warning.
  reply.arc_file_list = std::move(opened.files.paths);
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(reply));
}

}  // namespace ser::add
