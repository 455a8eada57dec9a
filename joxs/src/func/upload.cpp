// The upload of file contents (see upload.hpp for the dialogue and the guard).
#include "func/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "joxlib/clock.hpp"
#include "joxlib/digest.hpp"
#include "joxlib/error.hpp"
#include "joxlib/fault.hpp"
#include "joxlib/file.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/json.hpp"
#include "joxlib/logger.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace func::upload {

namespace fs = std::filesystem;
namespace db = joxlib::db;
namespace log = joxlib::log;
using joxlib::JoxError;
using joxlib::MsgFlags;

// The temporary file of one incoming content, removed when dropped unless it
// was renamed into place: a refused or broken content leaves nothing behind.
class Incoming {
 public:
  explicit Incoming(fs::path path) : path_(std::move(path)) {}
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  // The file now lives under another name.
  void renamed() { path_.clear(); }

 private:
  fs::path path_;
};

// --- conflict text ---------------------------------------------------------------

std::string conflict_text(const std::optional<db::HostItem>& owner, const db::HashWritingItem& row,
                          std::string_view path, std::string_view hash) {
  std::string size;
  try {
    size = std::to_string(joxlib::get_len_from_hash(hash));
  } catch (const JoxError&) {
    size = "unknown";
  }
  const std::string who =
      owner ? owner->user + " " + owner->host + " " + owner->workspace : std::string("unknown host");
  return "same file is being written by " + who + ", start time:" + joxlib::time_to_local(row.start_time) +
         ", path:" + std::string(path) + ", size:" + size + ", hash:" + std::string(hash);
}

// --- guard -------------------------------------------------------------------------

Registration register_upload(joxlib::JoxStreamExt& stream, db::RepoDB& repo, int64_t host_id,
                             const std::vector<std::string>& paths,
                             const std::vector<std::optional<std::string>>& hashes) {
  std::vector<std::optional<db::HashWritingItem>> rows;
  // The look-up and the registration under one hold of the mutex: nobody can
  // register one of these hashes in between.
  std::optional<Registration> registered = repo.hash_writing->with([&](db::HashWritingDB& table) {
    rows = table.query_by_hash_opt_list(hashes);
    if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.has_value(); })) {
      return std::optional<Registration>();
    }
    return std::optional<Registration>(table.add_hash_opt_list(host_id, paths, hashes, joxlib::get_utc_time()));
  });
  if (registered) {
    registered->resize(hashes.size());  // hashes beyond the paths: nothing registered
    return std::move(*registered);
  }

  // Refused: name who holds each conflicting hash. The host table is read only
  // after the uploads-in-progress mutex was released.
  std::vector<std::optional<int64_t>> owner_ids;
  owner_ids.reserve(rows.size());
  for (const auto& row : rows) owner_ids.push_back(row ? std::optional<int64_t>(row->host_id) : std::nullopt);
  const auto owners = repo.host->with([&](db::HostDB& table) { return table.query_by_host_id_opt_list(owner_ids); });

  std::vector<std::optional<std::string>> entries;
  entries.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) {
      entries.emplace_back();
      continue;
    }
    const std::optional<db::HostItem> owner = i < owners.size() ? owners[i] : std::nullopt;
    const std::string path = i < paths.size() ? paths[i] : std::string();
    entries.emplace_back(conflict_text(owner, *rows[i], path, hashes[i].value_or("")));
  }
  stream.send_mf(MsgFlags::Error, joxlib::to_json(entries));
  throw JoxError("hash file writing conflict");
}

void unregister(db::RepoDB& repo, const Registration& rows) {
  std::vector<int64_t> ids;
  for (const auto& row : rows) {
    if (row) ids.push_back(*row);
  }
  repo.hash_writing->with([&](db::HashWritingDB& table) {
    try {
      (void)table.delete_ids(ids);
    } catch (const JoxError&) {
      // The result of the undo is not part of the failure being reported.
    }
  });
}

// --- content store -----------------------------------------------------------------

bool content_stored(std::string_view hash, const fs::path& root) {
  return joxlib::path_exists(joxlib::get_hash_path(hash, root));
}

void recv_content(joxlib::JoxStreamExt& stream, std::string_view hash, const fs::path& root,
                  std::string_view changing_text, Contents& batch) {
  const fs::path final_path = joxlib::get_hash_path(hash, root);
  const fs::path temp_path = batch.temp_path_for(final_path);

  // root / h[0..2] / h[2..4], made when missing. Each level made is noted
  // as not yet durable, so that whichever content comes to rely on it, this
  // one or another, syncs its entry before a version names the content.
  joxlib::FreshEntries::of_process().make_dirs(temp_path.parent_path());

  const int raw = joxlib::open_cloexec(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (raw < 0) throw joxlib::os_error(errno);
  auto incoming = std::make_unique<Incoming>(temp_path);
  joxlib::Fd file(raw);

  // The content stops at the first byte past the size its hash names: a
  // client sends more only when the file grew while it was read.
  const uint64_t size = joxlib::get_len_from_hash(hash);
  try {
    stream.recv(file.get(), joxlib::kMarkContent, size);
  } catch (const JoxError& e) {
    if (e.detail == joxlib::kContentPastItsSize) {
      log::error("{} -- content longer than its file hash names, refused", final_path.string());
      throw JoxError(std::string(changing_text));
    }
    log::error("{} -- recv file error, err:{}", final_path.string(), e.detail);
    throw JoxError("recv file error, err:" + e.detail);
  }
  // The client's word that the file did not change while it was read.
  const std::string closing = stream.recv_bytes();
  if (closing != std::string(1, '\0')) throw JoxError(std::string(changing_text));

  // The versions will carry the size the hash names; a content of another
  // length must never be stored under it.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw joxlib::os_error(errno);
  if (static_cast<uint64_t>(st.st_size) != size) {
    throw JoxError("size of received content differs from its file hash: " + std::string(hash));
  }
  file.close();
  batch.add(std::move(incoming), final_path);
}

Contents::Contents(fs::path root) : root_(std::move(root)) {}
Contents::~Contents() = default;

fs::path Contents::temp_path_for(const fs::path& final_path) const {
  const auto earlier = copies_.find(final_path);
  fs::path temp = final_path;
  temp.replace_extension(earlier == copies_.end() ? "saving" : std::to_string(earlier->second) + ".saving");
  return temp;
}

void Contents::add(std::unique_ptr<Incoming> temp, fs::path final_path) {
  ++copies_[final_path];
  waiting_.push_back(Waiting{std::move(temp), std::move(final_path)});
}

void Contents::keep(std::string_view hash) { kept_.push_back(joxlib::get_hash_path(hash, root_)); }

namespace {

// A batch this small is synced file by file and directory by directory; a
// larger one with two syncs of the whole file system, which cost more than
// one file's sync but less than a thousand.
constexpr size_t kSyncedOneByOne = joxlib::FreshEntries::kSyncedOneByOne;

// Syncs `path` in `scope`; a path that has gone is a failure here. Throws
// JoxError with the system's text.
void sync(const fs::path& path, joxlib::SyncScope scope = joxlib::SyncScope::Path) {
  if (!joxlib::sync_to_disk(path, scope)) throw joxlib::os_error(ENOENT);
}

}  // namespace

void Contents::store() {
  joxlib::FreshEntries& fresh = joxlib::FreshEntries::of_process();
  // Every final name the versions will rely on.
  std::vector<fs::path> names = std::move(kept_);
  kept_.clear();
  // A content of a hash already stored stays: the received copy goes, and
  // costs no sync of its data. Another upload may have renamed it into place
  // without syncing its entry yet: it is settled below with the rest.
  std::erase_if(waiting_, [&](const Waiting& w) {
    if (!joxlib::path_exists(w.final_path)) return false;
    log::info("{} -- content already stored, received copy discarded", w.final_path.string());
    names.push_back(w.final_path);
    return true;
  });
  // Data first, then the names, then the directory entries: a crash can
  // leave a temporary file behind, never a final name without its content.
  const bool one_by_one = waiting_.size() <= kSyncedOneByOne;
  if (one_by_one) {
    for (const Waiting& w : waiting_) sync(w.temp->path());
  } else {
    sync(root_, joxlib::SyncScope::FileSystem);
  }
  for (Waiting& w : waiting_) {
    names.push_back(w.final_path);
    const bool renamed = fresh.make(w.final_path, [&] {
      return ::renameat2(AT_FDCWD, w.temp->path().c_str(), AT_FDCWD, w.final_path.c_str(), RENAME_NOREPLACE) == 0;
    });
    if (renamed) {
      w.temp->renamed();
    } else if (errno == EEXIST) {
      // A content of this hash completed meanwhile: it stays, this copy goes.
      log::info("{} -- content already stored, received copy discarded", w.final_path.string());
    } else {
      throw joxlib::os_error(errno);
    }
  }
  waiting_.clear();
  joxlib::fault::point("content-renamed");
  fresh.settle(names, root_);
}

namespace {

// The hash whose content a temporary file of the store waits for:
// "<root>/h[0..2]/h[2..4]/h[4..]" plus ".saving" or ".<n>.saving".
std::string hash_of_temp(const fs::path& temp) {
  const std::string name = temp.filename().string();
  return temp.parent_path().parent_path().filename().string() + temp.parent_path().filename().string() +
         name.substr(0, name.find('.'));
}

}  // namespace

void remove_unfinished_contents(const fs::path& root, db::RepoDB& repo) noexcept {
  try {
    std::error_code ec;
    std::vector<fs::path> found;
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
      const fs::directory_entry& entry = *walk;
      std::error_code kind;
      if (entry.path().extension() == ".saving" && entry.is_regular_file(kind)) found.push_back(entry.path());
    }
    if (ec) log::error("failed to walk content store {}, err:{}", root.string(), joxlib::os_error(ec.value()).detail);
    for (const fs::path& path : found) {
      repo.hash_writing->with([&](db::HashWritingDB& uploads) {
        if (uploads.registered(hash_of_temp(path))) return;  // an upload's own, in progress
        if (::unlink(path.c_str()) == 0) {
          log::info("removed unfinished content {}", path.string());
        } else if (errno != ENOENT) {
          log::error("failed to remove unfinished content {}, err:{}", path.string(), joxlib::os_error(errno).detail);
        }
      });
    }
  } catch (const std::exception& e) {
    log::error("failed to clean content store {}, err:{}", root.string(), e.what());
  }
}

// --- clean-up thread -------------------------------------------------------------------

// An unbounded channel of registration row ids (none: the end marker) between
// one upload and its clean-up thread.
struct HashChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::optional<int64_t>> queue;
  bool closed = false;         // the sending end is gone
  bool receiver_gone = false;  // the thread has ended

  // False when the thread is gone.
  bool send(std::optional<int64_t> item) {
    std::lock_guard<std::mutex> hold(mutex);
    if (receiver_gone) return false;
    queue.push_back(std::move(item));
    ready.notify_one();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> hold(mutex);
    closed = true;
    ready.notify_one();
  }
  // The next item; none when the channel is closed and empty.
  std::optional<std::optional<int64_t>> recv() {
    std::unique_lock<std::mutex> hold(mutex);
    ready.wait(hold, [&] { return !queue.empty() || closed; });
    if (queue.empty()) return std::nullopt;
    auto item = std::move(queue.front());
    queue.pop_front();
    return item;
  }
  void leave() {
    std::lock_guard<std::mutex> hold(mutex);
    receiver_gone = true;
  }
};

namespace {

void hash_writing_cleanup_thread(std::shared_ptr<HashChannel> channel, db::Shared<db::HashWritingDB> table) {
  try {
    for (;;) {
      auto item = channel->recv();
      if (!item || !*item) break;  // closed and empty, or the end marker
      bool locked = false;
      try {
        auto held = table->lock();
        locked = true;
        (void)held->delete_ids({**item});
      } catch (const JoxError&) {
        // A failed deletion is ignored (the row goes with the restart at the
        // latest); a mutex that cannot be taken ends the thread.
        if (!locked) {
          log::error("lock hash writing failed.");
          break;
        }
      }
    }
  } catch (...) {
    log::error("hash writing clean-up ended by an internal fault");
  }
  channel->leave();
}

}  // namespace

Cleanup::Cleanup(db::Shared<db::HashWritingDB> table) : channel_(std::make_shared<HashChannel>()) {
  thread_ = std::thread(hash_writing_cleanup_thread, channel_, std::move(table));
}

Cleanup::~Cleanup() {
  channel_->close();
  // The thread never outlives its request. It never waits for the client, so
  // this is short.
  if (thread_.joinable()) thread_.join();
}

void Cleanup::done(const std::string& hash, std::optional<int64_t> row) noexcept {
  if (!row) return;
  try {
    if (!channel_->send(*row)) log::error("{} -- send hash for delete failed, error:sending on a closed channel", hash);
  } catch (const std::exception& e) {
    log::error("{} -- send hash for delete failed, error:{}", hash, e.what());
  }
}

void Cleanup::finish() noexcept {
  try {
    if (!channel_->send(std::nullopt)) log::error("send None failed, error:sending on a closed channel");
  } catch (const std::exception& e) {
    log::error("send None failed, error:{}", e.what());
  }
  try {
    if (thread_.joinable()) thread_.join();
  } catch (const std::exception& e) {
    log::error("join del thread failed, error:{}", e.what());
  }
}

// --- submit's upload ---------------------------------------------------------------------

Transferred transfer_editing_list(joxlib::JoxStreamExt& stream, const std::string& content_root, int64_t host_id,
                                  const std::vector<int64_t>& edit_ids, const std::vector<std::string>& arc_paths,
                                  db::RepoDB& repo) {
  // 1. The files offered.
  std::vector<joxlib::IdPath> files;
  const size_t offered = std::min(edit_ids.size(), arc_paths.size());
  files.reserve(offered);
  for (size_t i = 0; i < offered; ++i) files.push_back(joxlib::IdPath{edit_ids[i], arc_paths[i]});
  joxlib::send_id_path_list(stream, files);

  // 2. The client's hash per file; the message goes once decoded, its charge
  // stays with the hashes.
  Transferred out;
  {
    const joxlib::JoxMsg answer = stream.recv_mf(&out.charge);
    if (answer.mf != MsgFlags::Send) {
      log::error("unknown MsgFlags");
      throw JoxError("unknown MsgFlags.");
    }
    out.hashes = joxlib::from_json<std::vector<std::string>>(answer.detail);
  }
  const std::vector<std::string>& hashes = out.hashes;

  // 3. What need not travel: a repeat of an earlier hash, or a content the
  // store already holds under its final name.
  std::vector<bool> skip(hashes.size(), false);
  {
    std::set<std::string_view> seen;
    for (size_t i = 0; i < hashes.size(); ++i) skip[i] = !seen.insert(hashes[i]).second;
  }
  const fs::path root(content_root);
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!skip[i]) skip[i] = content_stored(hashes[i], root);
  }

  // 4, 5. Refuse, or register every hash.
  const Registration registered = register_upload(
      stream, repo, host_id, arc_paths, std::vector<std::optional<std::string>>(hashes.begin(), hashes.end()));

  try {
    // 6, 7.
    stream.send_mf(MsgFlags::Ok, "");
    stream.send_mf(MsgFlags::Recv, joxlib::to_json(skip));

    // 8, 9. One file after the other; a stored file's registration is handed
    // to the clean-up thread at once.
    Cleanup cleanup(repo.hash_writing);
    Contents contents(root);
    const size_t count = std::min(files.size(), hashes.size());
    out.modified.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const int64_t modified = joxlib::recv_hash_mod(stream, files[i].id);
      if (!skip[i]) {
        recv_content(stream, hashes[i], root, "file is changing during submit.", contents);
      } else {
        contents.keep(hashes[i]);
      }
      log::info("file-hash: {} -- {}", files[i].file, hashes[i]);
      out.modified.push_back(modified);
    }
    // Every content reaches its final name, durably, before any registration
    // ends: until then its temporary name is this upload's.
    contents.store();
    for (size_t i = 0; i < count; ++i) cleanup.done(hashes[i], registered[i]);
    // 10.
    cleanup.finish();
  } catch (...) {
    unregister(repo, registered);
    throw;
  }
  return out;
}

}  // namespace func::upload
