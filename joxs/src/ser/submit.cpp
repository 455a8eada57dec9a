// The submit command: the handler's story over the steps of func/submit.
#include "ser/submit.hpp"

#include <fmt/format.h>

#include <optional>

#include "func/access.hpp"
#include "func/submit.hpp"
#include "joxlib/clock.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/add.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::submit {
namespace {

using joxlib::CmdFlags;
using joxlib::JoxError;
using joxlib::SubmitHeader;

std::string info_fields(const SubmitHeader& h) {
  std::string paths;
  joxlib::render_list_lines(paths, h.path_list);
  return fmt::format("user:{}, host:{}, workspace:{}, path_list:{}, description:{}, rgx:{}, pending:{}, ignore_version: {}",
                     h.user, h.host, h.workspace, paths, h.desc, h.rgx, h.pending, h.ignore_version ? "true" : "false");
}

}  // namespace

void submit(joxlib::JoxStreamExt& conn, const std::string& text, const std::shared_ptr<joxlib::db::RepoDB>& repo,
            const joxs::JoxConfig& config) {
  // The server's word on ignoring versions comes before every other check of
  // the request, even before its filter is compiled or its user looked up.
  if (!config.allow_ignore_version) {
    std::optional<SubmitHeader> peek;
    try {
      peek = joxlib::from_str<SubmitHeader>(text);
    } catch (const JoxError&) {
      // The opening below reports the decoding error.
    }
    if (peek && peek->ignore_version) {
      func::access::decode_and_log<SubmitHeader>(conn, text, func::access::command_access(CmdFlags::Submit),
                                                 info_fields);
      throw JoxError("ignoring version is not allowed by server.");
    }
  }
  const int64_t submit_time = joxlib::get_utc_time();

  auto [request, access] =
      func::access::open<SubmitHeader>(conn, text, *repo, config, CmdFlags::Submit, {.info = info_fields});

  const auto candidates = func::submit::choose_candidates(conn, *repo, request, access);
  const auto files = func::submit::validate(conn, *repo, candidates, access, request.ignore_version);
  const func::submit::LockRows locked = func::submit::lock_files(conn, *repo, files);

  const func::submit::SubmitContext context{
      access.host_id().value(), request.desc, request.pending != -1, request.path_list.empty(), submit_time,
  };
  std::optional<joxlib::submit::InfoHeader> result;
  try {
    result = func::submit::receive_commit_and_mark(conn, *repo, config, files, context);
  } catch (const JoxError&) {
    // Every JoxError of commit comes before its commit point.
    func::submit::unlock_files(*repo, locked);
    throw;
  }
  conn.send_mf(joxlib::MsgFlags::Recv, joxlib::to_json(*result));
}

}  // namespace ser::submit
