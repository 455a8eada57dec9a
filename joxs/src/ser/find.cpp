// The find command (see find.hpp).
#include "ser/find.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "func/access.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/find.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace ser::find {
namespace {

namespace fs = std::filesystem;
using joxlib::FindHeader;
using joxlib::FindItem;
using joxlib::JoxError;

std::string info_fields(const FindHeader& h) {
  return fmt::format("user:{}, host:{}, name:{}, path:{}, include_deleted:{}, rgx:{}, max_number:{}, descending:{}",
                     h.user, h.host, h.name, h.path, h.include_deleted, h.rgx, h.max_number, h.descending);
}

// The request's own checks, made before the grants are read.
void check_request(const FindHeader& h) {
  if (h.name.empty()) throw JoxError("name is empty, you should use '--name' to define keyword for finding");
  if (h.path.empty()) throw JoxError("path is empty, you should use '--path' to define target path to find");
  if (h.path.size() < 2 || !h.path.starts_with("//")) throw JoxError("path should start with '//'");
}

// The text after the last "/" of a normalised path.
std::string base_name(const std::string& arc_path) {
  const std::string normal = joxlib::Normalize::normalize(arc_path);
  const size_t slash = normal.rfind('/');
  return slash == std::string::npos ? normal : normal.substr(slash + 1);
}

// Sends what the walker has gathered. False when the request thread has gone:
// nobody reads the walk any more.
bool flush(BatchChannel& channel, std::vector<std::string>& batch) {
  if (batch.empty()) return !channel.receiver_gone();
  const bool sent = channel.send(std::move(batch));
  batch = {};
  return sent;
}

// Walks the tree in pre-order with an explicit stack of open directories, so
// a deep tree costs no call depth. Gives false when the stop rule ended it.
bool walk(const WalkInput& in, std::vector<std::string>& batch) {
  std::error_code ec;
  std::vector<fs::directory_iterator> stack;
  stack.emplace_back(fs::path(in.local_dir), fs::directory_options::skip_permission_denied, ec);
  if (ec) return true;
  while (!stack.empty()) {
    // A request that has ended (its reply sent, or failed) stops the walk.
    if (in.channel->receiver_gone()) return false;
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::path entry = it->path();
    it.increment(ec);
    if (ec) it = fs::directory_iterator();  // an unreadable rest of a directory is passed over

    if (is_arc_file_entry(entry)) {
      const std::string text = entry.string();
      if (text.find(in.name) != std::string::npos) {
        if (const auto arc = joxlib::convertor::local_to_arc(text, in.arc_root)) {
          if (joxlib::has_privilege("access_path", *arc, in.grants) &&
              (!in.pattern || re2::RE2::PartialMatch(base_name(*arc), *in.pattern))) {
            if (in.found->load() > in.max_number) return false;
            batch.push_back(*arc);
            if (batch.size() >= kBatchSize && !flush(*in.channel, batch)) return false;
          }
        }
      }
    }

    // Descend into real directories only: a link is never followed.
    std::error_code st_ec;
    if (fs::is_directory(fs::symlink_status(entry, st_ec)) && !st_ec) {
      std::error_code open_ec;
      fs::directory_iterator child(entry, fs::directory_options::skip_permission_denied, open_ec);
      if (!open_ec) stack.push_back(std::move(child));
    }
  }
  return true;
}

}  // namespace

bool inside_arc_root(const std::string& dir, const std::string& arc_root) {
  std::error_code ec;
  const fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path real_root = fs::weakly_canonical(arc_root, ec);
  if (ec) return false;
  auto d = real_dir.begin();
  for (auto r = real_root.begin(); r != real_root.end(); ++r) {
    if (r->empty()) continue;  // the empty last piece of a root ending in "/"
    if (d == real_dir.end() || *d != *r) return false;
    ++d;
  }
  return true;
}

bool is_arc_file_entry(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(entry, ec)) || ec) return false;
  const fs::file_status v = fs::symlink_status(entry / "v", ec);
  return !ec && fs::is_regular_file(v);
}

bool BatchChannel::send(Message message) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

BatchChannel::Message BatchChannel::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || sender_gone_; });
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void BatchChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
  }
  ready_.notify_all();
}

bool BatchChannel::receiver_gone() {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

void BatchChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

void find_walker_thread(WalkInput input) {
  std::vector<std::string> batch;
  try {
    if (inside_arc_root(input.local_dir, input.arc_root)) walk(input, batch);
  } catch (...) {
    // A failure of the walk (an allocation, say) ends it like its end.
  }
  flush(*input.channel, batch);
  input.channel->send(std::nullopt);
  input.channel->close_sender();
}

std::vector<std::optional<joxlib::db::FileSizeItem>> get_opt_file_size_items(const std::vector<std::string>& paths,
                                                                            joxlib::db::RepoDB& repo) {
  const auto file_ids = repo.file->lock()->query(paths);
  return repo.file_size->lock()->get_last_item_by_fid_opt_list(file_ids);
}

void find(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  auto [req, acc] = func::access::open<FindHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::Find,
      {.info = info_fields, .after_groups = [](const FindHeader& h, const func::access::Access&) { check_request(h); }});

  // Only the canonical spelling of a path is searched: a "." or ".."
  // component could name a place outside the arc root.
  if (!joxlib::is_canonical_arc_path(req.path)) throw JoxError(joxlib::invalid_path_text(req.path));
  const auto local_dir = joxlib::convertor::arc_to_local(req.path, config.arc_root);
  if (!local_dir) throw JoxError("fail to convert path to root in server");

  WalkInput input;
  input.local_dir = *local_dir;
  input.name = req.name;
  input.arc_root = config.arc_root;
  input.grants = acc.grants();
  input.rgx = req.rgx;
  if (!req.rgx.empty()) {
    // The opening has compiled this pattern already, so it compiles here too.
    re2::RE2::Options options;
    options.set_log_errors(false);
    input.pattern = std::make_shared<const re2::RE2>(req.rgx, options);
  }
  input.found = std::make_shared<std::atomic<int64_t>>(0);
  input.max_number = req.max_number;
  input.channel = std::make_shared<BatchChannel>();

  const auto channel = input.channel;
  const auto found = input.found;
  // Whatever way this handler ends, the walker's further sends are dropped.
  struct Receiver {
    std::shared_ptr<BatchChannel> channel;
    ~Receiver() { channel->close_receiver(); }
  } receiver{channel};
  std::thread(find_walker_thread, std::move(input)).detach();

  std::vector<FindItem> items;
  while (auto batch = channel->recv()) {
    const auto rows = get_opt_file_size_items(*batch, *repo);
    for (size_t i = 0; i < batch->size() && i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (!row) continue;
      const bool deleted = !row->size.has_value();
      if (deleted && !req.include_deleted) continue;
      items.push_back(FindItem{(*batch)[i], deleted});
      found->fetch_add(1);
    }
  }

  if (req.max_number <= 0) {
    items.clear();
  } else if (items.size() > static_cast<uint64_t>(req.max_number)) {
    items.resize(static_cast<size_t>(req.max_number));
  }
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(items));
}

}  // namespace ser::find
