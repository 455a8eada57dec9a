// The sync command (see sync.hpp): first the choice of the files and their
// versions, then the plan, the download and the have-list.
//
// No table mutex is held while anything is sent: every message built from a
// lookup is sent after the lookup's mutex is released, so a client that stops
// reading never blocks another connection.
#include "ser/sync.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "func/access.hpp"
#include "func/cvt.hpp"
#include "func/sync.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/sync.hpp"
#include "joxlib/header/sync_plan.hpp"
#include "joxlib/json.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"
#include "joxlib/workspace.hpp"

namespace ser::sync {
namespace {

using func::sync::Candidate;
using func::sync::Channel;
using func::sync::FileVersion;
using func::sync::PlanSlot;
using joxlib::JoxError;
using joxlib::MsgFlags;
using joxlib::SyncFile;
using joxlib::SyncHeader;
using joxlib::db::LocalItem;
using joxlib::db::RepoDB;

// The error text of a channel whose receiver has gone.
constexpr const char* kChannelClosed = "sending on a closed channel";

std::string info_fields(const SyncHeader& h) {
  return fmt::format("user:{}, host:{}, change_list:{}, force:{}, workspace:{}, path_list:{}, rgx:{}", h.user, h.host,
                     joxlib::to_debug(h.change_list), h.force, h.workspace, joxlib::to_debug(h.path_list), h.rgx);
}

// The client's changed status of each plan record: a JSON array of booleans.
// Throws JoxError with the JSON reader's text.
std::vector<bool> parse_changed(const std::string& text) {
  joxlib::json::Reader r(text);
  std::vector<bool> out;
  if (r.peek() != '[') r.unexpected("a sequence");
  r.open();
  bool first = true;
  while (r.next_element(first)) out.push_back(r.read_bool());
  r.close();
  r.finish();
  return out;
}

// The chosen files of the request (step 2 to 5): its paths, then its changes.
// Sends the per-path and per-change refusals on the way.
std::vector<FileVersion> choose_files(joxlib::JoxStreamExt& conn, const SyncHeader& req,
                                      const joxlib::WorkspaceItem& workspace, RepoDB& repo) {
  std::vector<func::sync::VersionRequest> requests;
  for (const std::string& text : req.path_list) {
    const joxlib::PathVersion pv = joxlib::split_path_version(text);
    for (std::string& arc : func::cvt::get_arc_list_in_workspace(conn, pv.path, workspace)) {
      requests.push_back({std::move(arc), pv.marker, pv.number});
    }
  }

  // Only submitted changes choose files. The refusals are sent once the
  // change-status mutex is released.
  std::vector<int64_t> changes;
  std::vector<int64_t> refused;
  repo.change_status->with([&](joxlib::db::ChangeStatusDB& status) {
    for (const int64_t n : req.change_list) (status.change_exists(n) ? changes : refused).push_back(n);
  });
  for (const int64_t n : refused) conn.send_mf(MsgFlags::Error, fmt::format("{} -- not exist", n));

  std::vector<FileVersion> chosen = func::sync::path_to_file_version(requests, repo);
  for (auto& per_change : func::sync::change_to_file_version(changes, repo)) {
    for (auto& file : per_change) chosen.push_back(std::move(file));
  }
  return chosen;
}

// Steps 6 to 9: the chosen files the workspace maps, the caller may read and
// the filter passes, without those the caller's own host has opened and
// (without force) those the host holds at the chosen version already.
std::vector<Candidate> keep_candidates(joxlib::JoxStreamExt& conn, const SyncHeader& req,
                                       const func::access::Access& acc, std::vector<FileVersion> chosen,
                                       int64_t host_id, RepoDB& repo) {
  const std::vector<joxlib::MappingItem> items = joxlib::workspace::get_mapping_items(*acc.workspace());
  std::vector<Candidate> mapped;
  for (FileVersion& file : chosen) {
    joxlib::convertor::MapOutcome out = joxlib::convertor::arc_to_local_by_workspace(file.arc, items);
    if (!out.is_mapped()) continue;
    mapped.push_back({std::move(file.arc), std::move(out.path), file.version});
  }

  std::vector<Candidate> permitted;
  for (Candidate& c : mapped) {
    if (!acc.allows("sync", c.arc)) {
      conn.send_mf(MsgFlags::Error, c.arc + " -- no sync permission");
      continue;
    }
    if (!acc.passes(c.arc)) continue;
    permitted.push_back(std::move(c));
  }

  std::vector<std::string> arcs;
  for (const Candidate& c : permitted) arcs.push_back(c.arc);
  const auto edits = func::sync::path_is_edit(arcs, host_id, repo);
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < permitted.size(); ++i) {
    bool own = false;
    if (i < edits.size() && edits[i]) {
      for (const func::sync::EditContent& e : *edits[i]) {
        const std::string& arc = permitted[i].arc;
        if (e.own_host) {
          own = true;
          conn.send_mf(MsgFlags::Warning, fmt::format("{} -- currently edited in pending {}, ignore.", arc, e.pending));
        } else if (!e.user.empty()) {
          conn.send_mf(MsgFlags::Warning, fmt::format("{} -- also edited by {} pending {} in workspace {} host {}.",
                                                      arc, e.user, e.pending, e.workspace, e.host));
        } else {
          conn.send_mf(MsgFlags::Warning,
                       fmt::format("{} -- also edited by unknown host in pending {}.", arc, e.pending));
        }
      }
    }
    if (!own) candidates.push_back(std::move(permitted[i]));
  }

  if (!req.force) candidates = func::sync::drop_held_versions(std::move(candidates), host_id, repo);
  return candidates;
}

// The acknowledgement thread with its two channels. The destructor makes sure
// the thread has ended: it closes the plan channel and drains the have-list
// channel, which the thread closes on its way out.
class AckReader {
 public:
  AckReader(joxlib::JoxStreamExt clone, int64_t host_id) {
    thread_ = std::thread([this, host_id, reader = std::move(clone)]() mutable {
      try {
        func::sync::recv_local_item_thread(std::move(reader), plan_, entries_, host_id);
      } catch (const JoxError& e) {
        // A failed acknowledgement: the files before it are recorded, and the
        // command stops sending and fails with this error.
        std::lock_guard lock(failure_mutex_);
        failure_ = e;
      } catch (const std::exception& e) {
        panic_ = e.what();
      } catch (...) {
        panic_ = "unknown failure";
      }
    });
  }
  AckReader(const AckReader&) = delete;
  AckReader& operator=(const AckReader&) = delete;
  ~AckReader() {
    if (thread_.joinable()) {
      plan_.close();
      while (entries_.recv()) {
      }
      thread_.join();
    }
  }

  // Hands an announced record to the thread; a thread that has gone is only
  // logged (its failure, if any, ends the command).
  void pass(const SyncFile& file) {
    if (!plan_.send(file)) joxlib::log::error("send sync file failed, err:{}", kChannelClosed);
  }

  // The error that ended the thread, once it has failed.
  std::optional<JoxError> failure() {
    std::lock_guard lock(failure_mutex_);
    return failure_;
  }

  // The normal end: the end marker, then the wait for the thread.
  void finish() {
    if (!plan_.send(std::nullopt)) joxlib::log::error("send end signal failed, err:{}", kChannelClosed);
    plan_.close();
    join();
  }

  // A failed dialogue: no more records; the thread ends after the records it
  // has been handed.
  void abandon() {
    plan_.close();
    join();
  }

  // Every have-list entry the thread handed back. Call after finish or abandon.
  std::vector<LocalItem> entries() {
    std::vector<LocalItem> out;
    while (std::optional<LocalItem> e = entries_.recv()) out.push_back(std::move(*e));
    return out;
  }

 private:
  void join() {
    // The have-list channel is unbounded, so the thread never waits for this
    // side and can be joined before its entries are taken.
    if (thread_.joinable()) thread_.join();
    if (panic_) joxlib::log::error("recv local item thread join failed, err:{}", *panic_);
    panic_.reset();
  }

  Channel<PlanSlot> plan_;
  Channel<LocalItem> entries_;
  std::optional<std::string> panic_;
  std::mutex failure_mutex_;
  std::optional<JoxError> failure_;
  std::thread thread_;
};

// Announces one record and sends its content when it has one.
void send_record(joxlib::JoxStreamExt& conn, const SyncFile& file, const joxs::JoxConfig& config) {
  conn.send_mf(MsgFlags::Recv, std::to_string(file.id));
  if (file.has_content()) conn.send_file(joxlib::get_hash_path(**file.hash, config.hash_data_root));
}

// Steps 5 to 11 of the download: returns the number of files the client
// took and the have-list recorded. Writes the have-list from what the thread
// handed back, also after a failure of the dialogue or of the thread, and
// then throws that failure (a failed write comes first). Once the thread has
// failed nothing more is sent.
uint64_t download(joxlib::JoxStreamExt& conn, const SyncHeader& req, const std::vector<SyncFile>& plan, int64_t host_id,
                  RepoDB& repo, const joxs::JoxConfig& config) {
  AckReader acks(conn.clone(), host_id);

  std::optional<JoxError> failure;
  try {
    std::vector<bool> changed(plan.size(), false);
    if (!req.force) {
      const joxlib::JoxMsg answer = conn.recv_mf();
      if (answer.mf != MsgFlags::Send) throw JoxError("failed to get file's changed status from client.");
      changed = parse_changed(answer.detail);
    }
    for (size_t i = 0; i < changed.size() && i < plan.size(); ++i) {
      if (acks.failure()) break;
      if (changed[i]) {
        conn.send_mf(MsgFlags::Recv, std::to_string(plan[i].id));
        continue;
      }
      send_record(conn, plan[i], config);
      acks.pass(plan[i]);
    }
  } catch (const JoxError& e) {
    failure = e;
  }

  if (failure) {
    acks.abandon();
  } else {
    acks.finish();
  }
  const std::vector<LocalItem> entries = acks.entries();
  if (!entries.empty()) repo.local->with([&](joxlib::db::LocalDB& local) { local.add(entries); });
  if (failure) throw *failure;
  if (std::optional<JoxError> thread_failure = acks.failure()) throw *thread_failure;
  return entries.size();
}

}  // namespace

void sync(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] =
      func::access::open<SyncHeader>(conn, request, *repo, config, joxlib::CmdFlags::Sync, {.info = info_fields});
  const int64_t host_id = acc.host_id().value();

  std::vector<FileVersion> chosen = choose_files(conn, req, *acc.workspace(), *repo);
  const std::vector<Candidate> candidates = keep_candidates(conn, req, acc, std::move(chosen), host_id, *repo);
  if (candidates.empty()) {
    conn.send_mf(MsgFlags::Ok, "no files need to sync");
    return;
  }

  const func::sync::Plan built = func::sync::build_plan(candidates, host_id, *repo);
  for (const std::string& text : built.missing) conn.send_mf(MsgFlags::Error, text);
  const std::vector<SyncFile>& plan = built.files;
  if (plan.empty()) {
    conn.send_mf(MsgFlags::Ok, "no files need to sync");
    return;
  }
  conn.send_mf(MsgFlags::Recv, joxlib::sync_plan_to_text(plan));

  const uint64_t taken = download(conn, req, plan, host_id, *repo, config);
  conn.send_mf(MsgFlags::Ok, fmt::format("sync {} files.", taken));
}

}  // namespace ser::sync
