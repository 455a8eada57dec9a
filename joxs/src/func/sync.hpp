// The routines of the sync command: which version of which file a request
// asks for, which of those files are opened in pending changes, what the sync
// plan holds for each file, and the thread that reads the client's
// acknowledgements while contents are being sent.
//
// Every lookup here is made list by list (one transaction per list in the
// table object) and takes one table mutex at a time, released before the
// next: a submit running beside a sync may change the tables between two
// steps, and each step reads what is there when it runs. Nothing here writes
// a table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "joxlib/db/local.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/header/sync_plan.hpp"
#include "joxlib/network.hpp"

namespace func::sync {

// One arc path of a request with the version it asks for: marker '#' and n
// for version n, '@' and n for the file as of change n, no marker for the
// latest version. A directory path (ending in "/") asks the same of every
// file below it.
struct VersionRequest {
  std::string arc;
  std::optional<char> marker;
  std::optional<int64_t> number;
};

// A chosen file: an arc path and its chosen version, absent when the file had
// no version as of the change asked for.
struct FileVersion {
  std::string arc;
  std::optional<int64_t> version;
  bool operator==(const FileVersion&) const = default;
};

// The chosen files of the requests: first every file asked for "@" a change,
// then every file asked for "#" a version (the number itself, whether or not
// that version exists), then the files asked for without a marker (their
// latest version); each group in request order. A directory request stands
// for each file below it that has a version row. Throws JoxError when a table
// call fails or a mutex is poisoned.
std::vector<FileVersion> path_to_file_version(const std::vector<VersionRequest>& requests, joxlib::db::RepoDB& repo);

// Per submitted change, in the given order, the (arc path, version) of each
// version it made, in the order the table returns them; a file that has no
// stored path is left out. Throws JoxError.
std::vector<std::vector<FileVersion>> change_to_file_version(const std::vector<int64_t>& changes,
                                                             joxlib::db::RepoDB& repo);

// Per given arc path, in order, the stored arc files it names that have at
// least one version: every file below a directory path (one ending in "/"),
// or the path itself. A file whose latest version is a deletion counts; a
// file row without any version (only opened for add) does not. Throws
// JoxError.
std::vector<std::vector<std::string>> get_submit_files_under_path(const std::vector<std::string>& arc_paths,
                                                                  joxlib::db::RepoDB& repo);

// One pending change that has a file opened.
struct EditContent {
  int64_t pending = 0;
  bool own_host = false;  // the pending change belongs to the caller's host record
  // The pending change's host record; all empty for the caller's own host or
  // when that record is not found.
  std::string user;
  std::string host;
  std::string workspace;
  bool operator==(const EditContent&) const = default;
};

// Per arc path, the pending changes that have its file opened, in the order
// of the opened-file table; none when no pending change has it (or the file
// has no row). Throws JoxError "db error -- pending host_id not in
// accordance, pendinglist:[..], host_id:None" when the owners of a file's
// pending changes cannot be read, "db error -- host_id host_item not in
// accordance, host_id_list:[..], host_item_list:None" when their host records
// cannot, or the error of a table call.
std::vector<std::optional<std::vector<EditContent>>> path_is_edit(const std::vector<std::string>& arc_paths,
                                                                  int64_t host_id, joxlib::db::RepoDB& repo);

// A file that goes on to the plan: its arc path, its local path in the
// workspace and its chosen version.
struct Candidate {
  std::string arc;
  std::string local;
  std::optional<int64_t> version;
};

// The candidates whose chosen version differs from the one the host holds:
// both absent drops the file, exactly one absent keeps it, two numbers keep it
// when they differ. Throws JoxError.
std::vector<Candidate> drop_held_versions(std::vector<Candidate> candidates, int64_t host_id, joxlib::db::RepoDB& repo);

// The sync plan, and the texts of the candidates left out of it.
struct Plan {
  std::vector<joxlib::SyncFile> files;
  // One text per candidate left out, in plan order: arc path + " -- not
  // exist" for a file without a file id any more, arc path + "#" + version +
  // " -- not exist" for a version the file does not have (which must never
  // reach the have-list as a deletion).
  std::vector<std::string> missing;
};

// The sync plan of the candidates: the records whose version is a deletion
// first, then the others, each part in candidate order. Throws JoxError.
Plan build_plan(const std::vector<Candidate>& candidates, int64_t host_id, joxlib::db::RepoDB& repo);

// An unbounded queue between two threads. A sender may close it; a receiver
// that stops reading drops it, after which every send fails. Safe for
// concurrent use.
template <class T>
class Channel {
 public:
  // Queues a value; false when the receiver has gone.
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (dropped_) return false;
    queue_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }
  // No value follows; the receiver still gets what is queued.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The receiver is done: queued values are dropped and sends fail.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    queue_.clear();
  }
  // The next value, waiting for one without time-out; none once the channel
  // is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool dropped_ = false;
};

// What the connection thread hands to the acknowledgement thread: a plan
// record that was announced (and whose content, if any, was sent), or the end
// marker (no record).
using PlanSlot = std::optional<joxlib::SyncFile>;

// The acknowledgement thread's body. For each record of `plan` until the end
// marker or the channel's close: a record with content waits for one message
// on `reader` (any code) whose detail is the decimal modification time of the
// file the client wrote, and hands on the have-list entry (id, version, host,
// time); any other record hands on (id, no version, host, no time) at once,
// which removes the host's row. A receive failure or a detail that is not an
// integer ends the loop and is thrown after the cleanup. Always, on the way
// out: the plan channel's receiver is dropped, `reader` is closed and
// `entries` is closed.
void recv_local_item_thread(joxlib::JoxStreamExt reader, Channel<PlanSlot>& plan,
                            Channel<joxlib::db::LocalItem>& entries, int64_t host_id);

}  // namespace func::sync
