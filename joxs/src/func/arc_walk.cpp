// The walk of the arc tree (see arc_walk.hpp).
#include "func/arc_walk.hpp"

#include <system_error>
#include <utility>

#include "joxlib/convertor.hpp"
#include "joxlib/path.hpp"

namespace func::arc_walk {
namespace {

namespace fs = std::filesystem;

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

}  // namespace func::arc_walk
