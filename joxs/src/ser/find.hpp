// The find command (Find, code 11): searches the arc tree below one arc path
// for arc files whose path contains a given name, and answers with at most
// `max_number` of them, each with whether its latest version is a delete.
//
// The disk walk runs in a walker thread of its own which hands candidate arc
// paths to the request thread in batches over a channel, while the request
// thread looks each batch up in the tables. A shared counter of accepted
// matches lets the walker stop once enough were found. The walker is never
// joined: it owns copies of everything it uses, touches no table, and ends by
// itself when its walk ends, the counter passes `max_number` or the request
// has ended.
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

#include "config.hpp"
#include "joxlib/db/file_size.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"
#include "joxlib/privilege.hpp"

namespace ser::find {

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

// The latest size row of each path's file, position for position: none for
// an unknown path or a file without a size row. Takes the file mutex, then,
// after releasing it, the file_size mutex. Throws JoxError (a poisoned mutex,
// a failing table operation).
std::vector<std::optional<joxlib::db::FileSizeItem>> get_opt_file_size_items(const std::vector<std::string>& paths,
                                                                            joxlib::db::RepoDB& repo);

// Replies Ok with the JSON array of FindItem in walk order, at most
// `max_number` of them. Throws JoxError with the opening's refusals, "name is
// empty, you should use '--name' to define keyword for finding", "path is
// empty, you should use '--path' to define target path to find", "path
// should start with '//'", "{path} -- invalid path, ignore" for a path not
// in its canonical spelling, "fail to convert path to root in server", or the
// error of a batch lookup; nothing is sent then.
void find(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config);

}  // namespace ser::find
