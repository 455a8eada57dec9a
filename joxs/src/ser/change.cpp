// The change commands (see change.hpp).
#include "ser/change.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "func/access.hpp"
#include "func/change_report.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/error.hpp"
#include "joxlib/func/pending.hpp"
#include "joxlib/header/change.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace ser::change {
namespace {

using joxlib::ChangeHeader;
using joxlib::ChangeInfo;
using joxlib::CmdFlags;
using joxlib::JoxError;
using joxlib::MsgFlags;

// This is the common prefix of the commands' log texts; each handler appends its own fields after
// it.
std::string head_fields(const ChangeHeader& h) {
  return fmt::format("user:{}, host:{}, workspace:{}", h.user, h.host, h.workspace);
}

// The numbers of `list` whose flag is false, in list order.
std::vector<int64_t> without(const std::vector<int64_t>& list, const std::vector<bool>& flags) {
  // Pairs the two vectors index by index and stops at the shorter one. For example, list {5,7,9}
  // with flags {true,false} gives {7}; 9 has no flag, so it is not returned.
  std::vector<int64_t> out;
  for (size_t i = 0; i < list.size() && i < flags.size(); ++i) {
    if (!flags[i]) out.push_back(list[i]);
  }
  return out;
}

// Change list's filters, each tested only when its text is not empty (a text
// of blanks is tested too). Gives false when the client host filter names no
// host record: that request is answered with an empty list, not refused.
bool filters_pass(const ChangeHeader& h, joxlib::db::RepoDB& repo) {
  // The filters are tested in order: user, then workspace, then host. An unknown user or workspace
  // throws and refuses the request, while an unknown host only makes the result false.
  if (!h.query_user.empty()) {
    const bool known = repo.user->with([&](joxlib::db::UserDB& t) { return t.user_exists(h.query_user); });
    if (!known) throw JoxError(fmt::format("{} -- user doesn't exist", h.query_user));
  }
  if (!h.query_workspace.empty()) {
    const bool known = repo.workspace->with([&](joxlib::db::WorkspaceDB& t) { return t.exists(h.query_workspace); });
    if (!known) throw JoxError(fmt::format("{} -- workspace doesn't exist", h.query_workspace));
  }
  if (!h.query_host.empty()) {
    const bool known = repo.host->with([&](joxlib::db::HostDB& t) { return t.host_exists(h.query_host); });
    if (!known) {
      // Only a warning is logged here. The caller answers Ok "[]" without running the permission
      // test.
      joxlib::log::warn("{} -- host doesn't exist", h.query_host);
      return false;
    }
  }
  return true;
}

// One page of the numbers of the changes of `status` owned by one of `hosts`:
// one statement over the attached change_host and change_status files, the
// host ids bound as one array, the page cut by SQLite (a negative limit is no
// limit).
std::vector<int64_t> page_of_changes(joxlib::db::RepoDB& repo, int64_t status, const std::vector<int64_t>& hosts,
                                     int64_t max_number, int64_t offset, bool descending) {
  // Both table mutexes are held together for the whole read, so the join sees one consistent state
  // of the two tables.
  auto held = joxlib::db::lock_in_order(*repo.change_host, *repo.change_status);
  return held.with([&](joxlib::db::ChangeHostDB& ch, joxlib::db::ChangeStatusDB& cs) {
    return joxlib::db::sql([&] {
      // The view attaches both table files to one connection under the schema names change_host
      // and change_status, which the statement below qualifies. The begin/commit pair makes the
      // join one read transaction.
      joxlib::db::MultiFileRead tx(repo.read_views->view({&ch, &cs}));
      tx.begin();
      std::vector<int64_t> numbers;
      {
        // A false `descending` leaves the ORDER BY ascending by default. For example, max_number
        // 10 with offset 20 returns the 21st to 30th matching numbers.
        const std::string text = std::string("select ch.change\n") + "from change_host.ch ch\n" +
                                 "inner join change_status.cs cs on cs.change = ch.change\n" + "where\n" +
                                 "cs.status = (?1) and \n" + "ch.host_id in rarray(?2)\n" + "order by ch.change " +
                                 (descending ? "desc" : "") + "\n" + "limit (?3) offset (?4)";
        joxlib::db::Statement st(tx.conn(), text);
        st.bind(1, status);
        // The host ids are bound as one array value for rarray. An empty list matches no row, so
        // the page is then empty.
        joxlib::db::bind_rarray(st, 2, hosts);
        st.bind(3, max_number);
        st.bind(4, offset);
        while (st.executeStep()) numbers.push_back(joxlib::db::col_i64(st, 0));
      }
      tx.commit();
      return numbers;
    });
  });
}

}  // namespace

void new_(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  // For ChangeNew, open finds or creates the caller's host record before the permission test. That
  // is why host_id is dereferenced without a check below.
  auto [req, acc] = func::access::open<ChangeHeader>(
      conn, request, *repo, config, CmdFlags::ChangeNew,
      {.info = [](const ChangeHeader& h) { return fmt::format("{}, desc:{}", head_fields(h), h.desc); }});

  int64_t number = 0;
  try {
    // The new pending change is owned by the host id, and its description is req.desc.
    number = joxlib::func::change::create_pending(req.desc, *acc.host_id(), *repo);
  } catch (const JoxError& e) {
    // The client is told here, in the command's one message; the request
    // itself has been served.
    conn.send_mf(MsgFlags::Error, e.detail);
    // Only e.detail is sent here; the thrown error does not propagate, so the connection thread
    // sends nothing more.
    return;
  }
  conn.send_mf(MsgFlags::Ok, std::to_string(number));
}

void delete_(joxlib::JoxStreamExt& conn, const std::string& request,
             const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ChangeHeader>(conn, request, *repo, config, CmdFlags::ChangeDelete,
                                                     {.info = [](const ChangeHeader& h) {
                                                       return fmt::format("{}, change_list:{}", head_fields(h),
                                                                          func::change_report::number_list(h.change_list));
                                                     }});
  const int64_t host_id = *acc.host_id();
  // Each number must be a pending change of this host record. The first one that fails throws, and
  // nothing is deleted.
  for (const int64_t number : req.change_list) joxlib::func::change::check_pending(number, host_id, *repo);

  // The result holds one flag per requested number. For example, list {3,4} with flags
  // {false,true} refuses the request with "4 contains shelved files".
  const std::vector<bool> shelved =
      repo->shelve->with([&](joxlib::db::ShelveDB& t) { return t.query_pending_list_exists(req.change_list); });
  std::vector<int64_t> with_shelves;
  for (size_t i = 0; i < req.change_list.size() && i < shelved.size(); ++i) {
    if (shelved[i]) with_shelves.push_back(req.change_list[i]);
  }
  joxlib::log::trace("pending_contains_shelved_files --> {}", func::change_report::number_list(with_shelves));
  // The whole request is refused if any change holds shelved files. The check is all or nothing,
  // before any delete.
  if (!with_shelves.empty()) {
    throw JoxError(fmt::format("{} contains shelved files, you should delete shelved files first",
                               func::change_report::number_list(with_shelves)));
  }

  try {
    // All listed changes are deleted in one call. As with new_, a failure here is answered
    // directly and is not thrown.
    joxlib::func::change::delete_pending(req.change_list, *repo);
  } catch (const JoxError& e) {
    conn.send_mf(MsgFlags::Error, e.detail);
    return;
  }
  // The reply echoes the request's list, not what the tables held.
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(req.change_list));
}

void edit(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  // Edit checks in two steps, existence and then ownership, before the one update. Either check
  // refuses the whole list, so no description changes unless every number passes.
  auto [req, acc] = func::access::open<ChangeHeader>(
      conn, request, *repo, config, CmdFlags::ChangeEdit, {.info = [](const ChangeHeader& h) {
        return fmt::format("{}, change_list:{}, description:{}", head_fields(h), func::change_report::number_list(h.change_list), h.desc);
      }});
  const int64_t host_id = *acc.host_id();

  const std::vector<bool> described =
      repo->change_desc->with([&](joxlib::db::ChangeDescDB& t) { return t.exists(req.change_list); });
  // A number whose description lookup says false is reported as not existing.
  const std::vector<int64_t> unknown = without(req.change_list, described);
  if (!unknown.empty()) throw JoxError(fmt::format("{} -- not exist", func::change_report::number_list(unknown)));

  const auto hosts =
      repo->change_host->with([&](joxlib::db::ChangeHostDB& t) { return t.query_by_changelist(req.change_list); });
  std::vector<int64_t> foreign;
  for (size_t i = 0; i < req.change_list.size(); ++i) {
    // A number counts as foreign when it has no host entry, its owner is empty, or its owner is
    // another host record. For example, with host_id 8 and owners {8, 9}, the second number is
    // reported.
    if (i >= hosts.size() || !hosts[i] || *hosts[i] != host_id) foreign.push_back(req.change_list[i]);
  }
  if (!foreign.empty()) throw JoxError(fmt::format("{} -- changelist hosted by others", func::change_report::number_list(foreign)));

  std::vector<std::pair<int64_t, std::string>> items;
  items.reserve(req.change_list.size());
  // Every listed change gets the same description.
  for (const int64_t number : req.change_list) items.emplace_back(number, req.desc);
  repo->change_desc->with([&](joxlib::db::ChangeDescDB& t) { return t.update_list(items); });

  // The reply is assembled by hand as a two-element JSON array: the number list and the
  // description string.
  conn.send_mf(MsgFlags::Ok, "[" + joxlib::to_json(req.change_list) + "," + joxlib::to_json(req.desc) + "]");
}

void list(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  // The opening step by step: the filters come between the group test and
  // the permission test, and one of them ends the request successfully.
  const func::access::CommandAccess& command = func::access::command_access(CmdFlags::ChangeList);
  auto [req, ip] = func::access::decode_and_log<ChangeHeader>(conn, request, command, [](const ChangeHeader& h) {
    return fmt::format(
        "user:{}, host:{}, query_user:{}, query_workspace:{}, query_host:{}, status:{}, max_number:{}, offset:{}, "
        "descending:{}",
        h.user, h.host, h.query_user, h.query_workspace, h.query_host, h.status, h.max_number, h.offset,
        h.descending);
  });
  // The access object is built from the command, the user and the client address. Each check below
  // throws on refusal, so their order decides which refusal the client sees first.
  func::access::Access acc(command, req.user, std::move(ip));
  acc.check_user(*repo);
  acc.check_session(*repo, config, req.host, req.uid);
  acc.load_groups(*repo);
  // This step runs after the groups are loaded and before the grants. An unknown query host ends
  // the request with an empty Ok list, without the permission test.
  if (!filters_pass(req, *repo)) {
    conn.send_mf(MsgFlags::Ok, "[]");
    return;
  }
  acc.load_grants(*repo);
  // This throws unless the loaded grants permit ChangeList.
  acc.require();

  // The three filters are turned into the list of matching host ids. page_of_changes then keeps
  // only the changes owned by those hosts.
  const std::vector<int64_t> hosts = repo->host->with(
      [&](joxlib::db::HostDB& t) { return t.get_list(req.query_user, req.query_workspace, req.query_host); });
  const std::vector<int64_t> numbers =
      page_of_changes(*repo, req.status, hosts, req.max_number, req.offset, req.descending);
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(numbers));
}

void list_status(joxlib::JoxStreamExt& conn, const std::string& request,
                 const std::shared_ptr<joxlib::db::RepoDB>& repo, const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<ChangeHeader>(
      conn, request, *repo, config, CmdFlags::ChangeListStatus, {.info = [](const ChangeHeader& h) {
        return fmt::format("user:{}, host:{}, change_list:{}", h.user, h.host, func::change_report::number_list(h.change_list));
      }});
  const std::vector<int64_t>& changes = req.change_list;

  // Every lookup returns one entry per number of `changes`, in the same order. The loop below
  // therefore reads index i from each lookup.
  const auto statuses = repo->change_status->with(
      [&](joxlib::db::ChangeStatusDB& t) { return t.query_status_by_change_list(changes); });
  const auto host_ids =
      repo->change_host->with([&](joxlib::db::ChangeHostDB& t) { return t.query_by_changelist(changes); });
  func::change_report::Heads head;
  // The owners are resolved from the host ids; a number without a host id leaves an empty owner.
  head.owners = repo->host->with([&](joxlib::db::HostDB& t) { return t.query_by_host_id_opt_list(host_ids); });
  func::change_report::read_descs_and_times(*repo, changes, head);

  std::vector<ChangeInfo> infos;
  infos.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    ChangeInfo info;
    info.change = changes[i];
    // When the status lookup is shorter, the status keeps its default, which is null in the reply.
    if (i < statuses.size()) info.status = statuses[i];
    func::change_report::fill_head(info, head, i);
    infos.push_back(std::move(info));
  }
  conn.send_mf(MsgFlags::Ok, joxlib::to_json(infos));
}

}  // namespace ser::change
