// The upload of file contents into the content store, shared by submit and
// shelve add.
//
// A client hands over the contents of the files a submit adds or edits (or a
// shelve keeps). Two uploads of one content must never run at once: they
// would write the same temporary file. So every file hash of an upload is
// registered in the in-memory uploads-in-progress table (HashWritingDB)
// before any content moves, and an upload that names a hash another running
// upload registered -- any host, the caller's own included -- is refused
// whole. Each registration is removed by a per-upload clean-up thread as soon
// as its file is in the store, so the receiving loop never waits for the
// table's mutex between files.
//
// A content is received under its content-store name with the extension
// "saving" (a second copy of one hash in one upload under a name of its own)
// and moved to its final name only after the transfer succeeded, the
// client confirmed that the file did not change meanwhile and its byte count
// is the size its file hash carries; the store's final names therefore only
// ever hold complete contents. A stored content is never replaced: the first
// complete content of a hash wins and a later copy is discarded. A new content
// is on disk (file synced, then renamed, then its directory entries synced)
// before the upload returns, so no version can be committed that names a
// content a crash could lose. Contents stream through the connection to disk
// in frames; they are never held whole.
//
// Submit's dialogue (transfer_editing_list), S the server, C the client:
//   S -> C  Recv, JSON array of IdPath {id: edit id, file: arc path}
//   C -> S  Send, JSON array of file hashes, one per file, in that order
//   S -> C  Error, JSON array (null, or the conflict text per file), and the
//           upload fails with "hash file writing conflict"      -- or --
//   S -> C  Ok, ""  then  Recv, JSON array of booleans: true where the server
//           already holds the content (or the hash repeats an earlier one)
//   per file: C -> S Send, HashMod {id, hash, modified}; unless skipped, the
//           content (file-content transfer, mark 1) and one raw message of
//           exactly the byte 0 ("the file did not change while sent").
//
// Shelve add runs the same guard, receipt and clean-up with its own records
// (hashes may be null there); it uses the building blocks below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "joxlib/db/hash_writing.hpp"
#include "joxlib/db/host.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/network.hpp"

namespace func::upload {

// --- the text of a refused upload ---------------------------------------------

// The conflict text of one file whose hash `row` registered:
//   "same file is being written by {user} {host} {workspace}, start time:{local
//   time}, path:{path}, size:{size}, hash:{hash}"
// or "... by unknown host, start time:..." when `owner` is none. `path` and
// `hash` are this upload's; size is the number the hash carries after its
// first 128 characters, read as hexadecimal and written in decimal, or
// "unknown" when it does not read as one.
std::string conflict_text(const std::optional<joxlib::db::HostItem>& owner, const joxlib::db::HashWritingItem& row,
                          std::string_view path, std::string_view hash);

// --- the guard -------------------------------------------------------------------

// The rows one upload registered: per position of its hash list, the id of
// the row registered for it, or none where nothing was registered. An upload
// only ever deletes its own rows, by these ids: once one of its contents is
// stored, another upload may register that hash again, and that row is not
// this upload's to remove.
using Registration = std::vector<std::optional<int64_t>>;

// Looks every hash up and registers the upload, holding the uploads-in-progress
// mutex through both (absent hashes are neither looked up nor registered; a
// hash is registered with the path at its position, up to the shorter list).
// Gives the registered rows, one entry per hash. When any hash is registered
// already: releases that mutex, reads the owners' host records, sends Error
// with a JSON array holding, per hash in order, null or its conflict_text, and
// throws JoxError "hash file writing conflict"; nothing is registered then.
// Throws JoxError with the database's text when the registration fails, the
// send's text when the Error cannot be sent, or "poisoned lock: another task
// failed inside".
Registration register_upload(joxlib::JoxStreamExt& stream, joxlib::db::RepoDB& repo, int64_t host_id,
                             const std::vector<std::string>& paths,
                             const std::vector<std::optional<std::string>>& hashes);

// Removes the upload's own registrations (by row id) in one transaction, its
// result ignored: the undo of register_upload after a failure. Throws JoxError
// "poisoned lock: another task failed inside" only.
void unregister(joxlib::db::RepoDB& repo, const Registration& rows);

// --- the content store -------------------------------------------------------------

// Whether the content of `hash` is in the store under its final name (any kind
// of entry, symbolic links followed; a leftover "saving" file never counts).
// Throws JoxError "invalid file hash: ..." for a text that is not a file hash.
bool content_stored(std::string_view hash, const std::filesystem::path& root);

class Incoming;

// The contents one upload received, waiting under their temporary names until
// store() gives them their final names. Dropped before, it removes them.
class Contents {
 public:
  explicit Contents(std::filesystem::path root);
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;
  ~Contents();

  void add(std::unique_ptr<Incoming> temp, std::filesystem::path final_path);

  // Names the content of `hash`, which the store holds already: the upload
  // skipped it, and a version or shelf will name it all the same, so store()
  // settles its entries with the rest. Its maker may not have synced them
  // yet (still running, or failed between its rename and its sync).
  void keep(std::string_view hash);

  // The temporary name of the next content to be received for `final_path`:
  // that path with the extension "saving", or, when copies of the same hash
  // already wait in this batch (a shelve may receive one content twice), with
  // their count before that extension ("<name>.1.saving"), so no two receipts
  // ever write one file. The registration of the hash keeps other uploads off
  // these names.
  std::filesystem::path temp_path_for(const std::filesystem::path& final_path) const;

  // Syncs the received data, renames each temporary file to its final name
  // -- never replacing an entry there: the first complete content of a hash
  // wins and a later copy is discarded, without a sync -- and makes durable
  // every directory entry the contents rely on, whoever made it (a content
  // stored already included: another upload may have renamed it into place
  // without syncing yet), so the names are on disk before any version names
  // them. A few contents are synced one by one (each file, then each
  // directory with a fresh entry once); a larger batch with one syncfs of the
  // content store's file system before the renames and one after. Throws
  // JoxError with the system's text.
  void store();

 private:
  struct Waiting {
    std::unique_ptr<Incoming> temp;
    std::filesystem::path final_path;
  };
  std::filesystem::path root_;
  std::vector<Waiting> waiting_;
  std::vector<std::filesystem::path> kept_;  // contents stored already, see keep()
  std::map<std::filesystem::path, size_t> copies_;  // received so far per final path
};

// Receives one content: creates the missing directories, opens the temporary
// name (Contents::temp_path_for: the content-store path with the extension
// "saving"; created, truncated), receives a file-content transfer (mark 1)
// into it -- stopping at the first frame past the size the hash names, with
// `changing_text`, the rest of the transfer left unread for the connection to
// drop -- then one raw
// message that must be exactly the byte 0, checks that the byte count is the
// size the hash carries, and hands the file to `batch`, whose store() gives
// it its final name. REQUIRES: the caller holds a registration of `hash`
// until then (the temporary name belongs to it). Throws JoxError with:
//   "invalid file hash: ..." for a text that is not a file hash;
//   the system's text when a directory cannot be created or the temporary
//     file cannot be opened or closed;
//   "recv file error, err:" + the transfer's text when the transfer fails
//     (logged at error level as "{final path} -- recv file error, err:...");
//   the receive error of the closing message;
//   `changing_text` when the closing message is not exactly the byte 0;
//   "size of received content differs from its file hash: " + hash.
// A failure removes the temporary file.
void recv_content(joxlib::JoxStreamExt& stream, std::string_view hash, const std::filesystem::path& root,
                  std::string_view changing_text, Contents& batch);

// Removes the temporary "saving" files that an interrupted upload left in the
// content store under `root`, logging each one. It walks the whole store, so
// it runs in the background once the server serves; an upload in progress
// may meanwhile write a temporary file of its own. An upload registers its
// hash before it opens that file and ends the registration only after the
// rename, so each leftover is removed under the registrations' mutex, and
// only when no upload holds its hash. Never fails: a file or directory that
// cannot be read or removed is logged at error level and the walk goes on.
void remove_unfinished_contents(const std::filesystem::path& root, joxlib::db::RepoDB& repo) noexcept;

// --- the clean-up thread -------------------------------------------------------------

struct HashChannel;

// The per-upload clean-up thread (hash_writing_cleanup_thread) and the
// sending end of its channel. The thread takes the upload's row ids from the
// channel and deletes each row, one at a time under the table's mutex; it
// ends at the end marker, when the channel is closed and empty, or when the
// mutex is poisoned ("lock hash writing failed." at error level).
class Cleanup {
 public:
  // Starts the thread on the shared uploads-in-progress table.
  explicit Cleanup(joxlib::db::Shared<joxlib::db::HashWritingDB> table);
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Closes the channel and waits for the thread (what was passed is deleted).
  ~Cleanup();

  // Hands the registration `row` of a stored (or skipped) file's `hash` to
  // the thread; none does nothing. Never fails the upload: when the thread is
  // gone, logs "{hash} -- send hash for delete failed, error:..." at error
  // level.
  void done(const std::string& hash, std::optional<int64_t> row) noexcept;
  // Sends the end marker and waits for the thread; failures are only logged.
  void finish() noexcept;

 private:
  std::shared_ptr<HashChannel> channel_;
  std::thread thread_;
};

// --- submit's upload ----------------------------------------------------------------

struct Transferred {
  std::vector<std::string> hashes;  // the client's hash list exactly as received
  std::vector<int64_t> modified;    // per file handled, the client's modification time
  joxlib::MemoryCharge charge;      // the hash list's message, held as long as the hashes
};

// Runs submit's dialogue (above) for the files `edit_ids[i]`/`arc_paths[i]`
// (paired up to the shorter list) of the caller's host `host_id`, storing the
// contents under `content_root`. Lists are paired position by position and
// stop at the shortest: surplus hashes are returned but nothing is awaited for
// them; a file without a hash is not handled. On success every content named
// by a returned hash is in the store and none of the upload's hashes is still
// registered. Throws JoxError with:
//   the transfer error's own text when a send or receive fails;
//   "unknown MsgFlags." when the hash list does not come with Send;
//   the JSON reader's text when the hash list or a HashMod does not decode;
//   "invalid file hash: ..." for a hash that is not a file hash (before
//     anything is registered);
//   "hash file writing conflict" (after the Error array, register_upload);
//   "recv hash mod failed." / "recv file id not match." for a HashMod not
//     sent with Send, or naming another edit id;
//   the texts of recv_content, with "file is changing during submit." (a
//     content whose byte count differs from its hash's size included);
//   "poisoned lock: another task failed inside".
// After a failure that follows the registration, every registration of the
// upload is removed; contents already stored stay.
Transferred transfer_editing_list(joxlib::JoxStreamExt& stream, const std::string& content_root, int64_t host_id,
                                  const std::vector<int64_t>& edit_ids, const std::vector<std::string>& arc_paths,
                                  joxlib::db::RepoDB& repo);

}  // namespace func::upload
