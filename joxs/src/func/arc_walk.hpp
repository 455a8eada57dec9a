// The walk of the arc tree that find runs on a thread of its own, and the
// tests of the arc tree that ls shares.
//
// The walker hands candidate arc paths to the request thread in batches over
// a channel, while the request thread looks each batch up in the tables. A
// shared counter of accepted matches lets the walker stop once enough were
// found, and it stops too once the request has ended. It is never joined: it
// owns copies of everything it uses, touches no table, and ends by itself.
//
// The walk never leaves the arc root: it starts only from a directory that
// lies inside the arc root once symbolic links are resolved, and it neither
// descends into nor tests anything through a symbolic link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "joxlib/privilege.hpp"

namespace func::arc_walk {

// Arc-tree tests shared with ls, which reads the same tree.
//
// Whether `dir`, its symbolic links resolved, lies at or below the arc root
// (also resolved). A directory that does not exist is judged by the part of
// it that does.
bool inside_arc_root(const std::string& dir, const std::string& arc_root);

// Whether a directory entry of the arc tree is an arc file's entry: a real
// directory (not a link) holding a regular file (not a link) named "v".
bool is_arc_file_entry(const std::filesystem::path& entry);

// The most candidate paths the walker sends in one batch.
inline constexpr size_t kBatchSize = 1000;

// An unbounded channel of batches from the walker to the request thread. A
// message is a batch or the end mark (none). Sending never blocks and
// reports false once the receiver has gone; receiving waits for a message and
// gives none too when the walker has gone without its end mark.
class BatchChannel {
 public:
  using Message = std::optional<std::vector<std::string>>;

  // false when the receiver has been dropped (the message is discarded).
  bool send(Message message);
  // The next message, or none when the sender is gone and nothing is queued
  // (the caller cannot tell that from the end mark, and need not).
  Message recv();
  void close_sender();
  // Called by the receiver when it stops reading: queued and later messages
  // are dropped.
  void close_receiver();
  // Whether the receiver has stopped reading.
  bool receiver_gone();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// What the walker thread owns: copies of the request's inputs and the shared
// counter and channel.
struct WalkInput {
  std::string local_dir;  // the arc path's place in the arc tree
  std::string name;       // searched for in each candidate's path text on disk
  std::string arc_root;
  std::vector<joxlib::PrivilegeItem> grants;
  std::string rgx;
  std::shared_ptr<const re2::RE2> pattern;  // null when `rgx` is empty
  std::shared_ptr<std::atomic<int64_t>> found;
  int64_t max_number = 0;
  std::shared_ptr<BatchChannel> channel;
};

// Walks `local_dir` at every depth (the directory itself left out, unreadable
// entries passed over, symbolic links never followed), keeps each arc file's
// entry ("v" inside it a regular file) whose path text contains `name`,
// whose arc path the caller may access ("access_path") and whose base name
// matches the pattern, and sends them in batches of kBatchSize; ends the walk
// when the found counter is above `max_number` before a candidate is taken,
// and as soon as the request has ended (the receiver has closed its end, or
// a send fails).
// Always sends the end mark last and then drops its end of the channel.
void find_walker_thread(WalkInput input);

}  // namespace func::arc_walk
