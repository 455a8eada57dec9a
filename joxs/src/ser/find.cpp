// The find command (see find.hpp).
#include "ser/find.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "func/access.hpp"
#include "func/arc_walk.hpp"
#include "joxlib/cmd.hpp"
#include "joxlib/convertor.hpp"
#include "joxlib/error.hpp"
#include "joxlib/header/find.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace ser::find {
namespace {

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
  // The bare root "//" passes: its size is 2 and it starts with "//".
  if (h.path.size() < 2 || !h.path.starts_with("//")) throw JoxError("path should start with '//'");
}

}  // namespace

// The file mutex and the file_size mutex are never held together: the ids are read and that lock
// is dropped before the sizes are read, and both lookups keep position per path.
std::vector<std::optional<joxlib::db::FileSizeItem>> get_opt_file_size_items(const std::vector<std::string>& paths,
                                                                            joxlib::db::RepoDB& repo) {
  const auto file_ids = repo.file->lock()->query(paths);
  return repo.file_size->lock()->get_last_item_by_fid_opt_list(file_ids);
}

void find(joxlib::JoxStreamExt& conn, const std::string& request, const std::shared_ptr<joxlib::db::RepoDB>& repo,
          const joxs::JoxConfig& config) {
  // check_request runs inside the opening as its after_groups step, so its errors throw before any
  // walk starts.
  auto [req, acc] = func::access::open<FindHeader>(
      conn, request, *repo, config, joxlib::CmdFlags::Find,
      {.info = info_fields, .after_groups = [](const FindHeader& h, const func::access::Access&) { check_request(h); }});

  // Only the canonical spelling of a path is searched: a "." or ".."
  // component could name a place outside the arc root.
  if (!joxlib::is_canonical_arc_path(req.path)) throw JoxError(joxlib::invalid_path_text(req.path));
  // An empty result means the arc path has no place on disk below arc_root.
  const auto local_dir = joxlib::convertor::arc_to_local(req.path, config.arc_root);
  if (!local_dir) throw JoxError("fail to convert path to root in server");

  func::arc_walk::WalkInput input;
  input.local_dir = *local_dir;
  input.name = req.name;
  input.arc_root = config.arc_root;
  // The walker is detached and may outlive this handler, so it gets its own copy of the grants
  // rather than a reference to acc.
  input.grants = acc.grants();
  input.rgx = req.rgx;
  if (!req.rgx.empty()) {
    // The opening has compiled this pattern already, so it compiles here too.
    re2::RE2::Options options;
    options.set_log_errors(false);
    input.pattern = std::make_shared<const re2::RE2>(req.rgx, options);
  }
  // The walker reads this counter, which the loop below raises, to stop once more than max_number
  // matches were accepted.
  input.found = std::make_shared<std::atomic<int64_t>>(0);
  input.max_number = req.max_number;
  input.channel = std::make_shared<func::arc_walk::BatchChannel>();

  // These copies are taken before input is moved into the thread.
  const auto channel = input.channel;
  const auto found = input.found;
  // Whatever way this handler ends, the walker's further sends are dropped.
  struct Receiver {
    std::shared_ptr<func::arc_walk::BatchChannel> channel;
    ~Receiver() { channel->close_receiver(); }
  } receiver{channel};
  std::thread(func::arc_walk::find_walker_thread, std::move(input)).detach();

  std::vector<FindItem> items;
  // The loop ends when recv yields no batch.
  while (auto batch = channel->recv()) {
    const auto rows = get_opt_file_size_items(*batch, *repo);
    // Both sizes bound the index, so a shorter lookup result only cuts the batch short.
    for (size_t i = 0; i < batch->size() && i < rows.size(); ++i) {
      const auto& row = rows[i];
      if (!row) continue;
      // A size row without a size marks a latest version that is a delete.
      const bool deleted = !row->size.has_value();
      if (deleted && !req.include_deleted) continue;
      items.push_back(FindItem{(*batch)[i], deleted});
      found->fetch_add(1);
    }
  }

  // Batches can overshoot the counter: with max_number 3 and five matches collected, the reply
  // keeps the first three, and a max_number of 0 or less replies with an empty array.
  if (req.max_number <= 0) {
    items.clear();
  } else if (items.size() > static_cast<uint64_t>(req.max_number)) {
    items.resize(static_cast<size_t>(req.max_number));
  }
  conn.send_mf(joxlib::MsgFlags::Ok, joxlib::to_json(items));
}

}  // namespace ser::find
