// What a power cut leaves of a directory: a model of its files and
// directories built from a fully durable starting state and the operation
// log of the program that changed it (see oplog.hpp).
//
// The rules of the model:
// - A file's data survives only once an fsync or fdatasync of that file, or
//   a syncfs, has returned after it was written.
// - A name created, renamed or removed survives only once its parent
//   directory has been fsynced afterwards, or a syncfs ran; a name under a
//   directory whose own entry did not survive cannot be reached.
// - A directory may hold further trees, each on a file system of its own
//   (mounted at a top-level name): a syncfs through a descriptor in one tree
//   makes only that tree durable; a sync() makes every tree durable.
// The durable state keeps exactly that. A write-back state also lets a
// seeded random part of what was not synced reach the disk, as the kernel's
// write-back may at any moment: a random choice of the unsynced 4 KiB pages
// of each file (each as it was after one of the writes that touched it), the
// size of each file as it was after a random one of its unsynced changes,
// and a random prefix, in log order, of the unsynced name operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace power {

class Model {
 public:
  // A further tree: the directory `dir` on a file system of its own, seen
  // in the model (and in the states it writes) at the top-level name `name`.
  // The trees' order is the order of their indices in the log.
  struct Mount {
    std::string name;
    std::filesystem::path dir;
  };

  // The state of `dir` now, with the further trees `mounts`, taken as
  // durable: every file and directory but the top-level names in `skip`
  // (operations below those are ignored). Throws std::runtime_error when a
  // mount's name is taken in `dir`.
  static Model from_directory(const std::filesystem::path& dir, const std::set<std::string>& skip,
                              const std::vector<Mount>& mounts = {});

  // Replays the records of `log` from where the last call stopped up to the
  // offset `until` (a record boundary; the whole log when larger). Throws
  // std::runtime_error when the log does not fit the model (a bad record, a
  // name in a directory the model does not know).
  void replay(const std::string& log, uint64_t until);
  uint64_t replayed() const { return at_; }

  // Writes the state a power cut at this point leaves into `out` (which must
  // exist): only what is durable, or with the write-back of `seed`. Names
  // for which `drop` is true are left out, with whatever lies below them.
  void materialize(const std::filesystem::path& out, std::optional<uint64_t> seed,
                   const std::function<bool(const std::string&)>& drop = nullptr) const;

  // Writes everything the program left, synced or not (what a kill of the
  // program leaves), into `out`: the same tree as the directory itself when
  // the log missed nothing.
  void materialize_all(const std::filesystem::path& out,
                       const std::function<bool(const std::string&)>& drop = nullptr) const;

  // How much is not durable yet: unsynced name operations and file changes.
  size_t unsynced_names() const { return names_.size(); }
  size_t unsynced_changes() const;

 private:
  struct DataOp {
    enum class Kind { Write, Truncate, Extend } kind = Kind::Write;
    uint64_t offset = 0;  // Write
    std::string bytes;    // Write
    uint64_t size = 0;    // Truncate, Extend
    uint64_t at = 0;      // log offset of its record
  };
  struct Node {
    bool dir = false;
    size_t tree = 0;  // 0: the root's file system; 1..: the mounts'
    std::string durable;           // a file's durable bytes
    std::vector<DataOp> unsynced;  // a file's changes since, in order
    std::map<std::string, size_t> durable_entries;
    std::map<std::string, size_t> entries;  // the directory as the program sees it
  };
  // One change of one directory entry; `target` none: the name was removed.
  // The two halves of a rename share their `group`.
  struct NameOp {
    uint64_t at = 0;
    uint64_t group = 0;
    size_t dir = 0;
    std::string name;
    std::optional<size_t> target;
  };
  struct PendingSync {
    std::optional<size_t> node;  // none: a whole file system
    std::optional<size_t> tree;  // with no node: that tree's (none: every tree)
  };

  enum class Mode { Durable, WriteBack, All };
  void write_state(const std::filesystem::path& out, Mode mode, uint64_t seed,
                   const std::function<bool(const std::string&)>& drop) const;
  size_t add_node(bool dir, size_t tree);
  // Reads the files and directories under `path` into the directory `node`.
  void read_into(const std::filesystem::path& path, size_t node, const std::set<std::string>& skip);
  // The directory holding `path` and the last component; none when the path
  // lies below a skipped name.
  std::optional<std::pair<size_t, std::string>> parent_of(const std::string& path) const;
  void name_op(uint64_t at, uint64_t group, size_t dir, const std::string& name, std::optional<size_t> target);
  void data_op(uint64_t ino, DataOp op);
  void sync_done(uint64_t begin);
  void apply_record(uint64_t at, uint8_t kind, const std::string& payload);

  std::vector<Node> nodes_;
  std::map<uint64_t, size_t> by_ino_;
  std::vector<NameOp> names_;  // unsynced, in log order
  std::map<uint64_t, PendingSync> syncs_;  // begun, by offset of their SyncBegin
  std::set<std::string> skip_;
  std::set<std::string> mounts_;  // the top-level names of the further trees
  uint64_t at_ = 0;
};

// The files and directories under `dir` (path below it -> bytes, "<dir>" for
// a directory), but for the top-level names in `skip` and the names for which
// `drop` is true.
std::map<std::string, std::string> read_tree(const std::filesystem::path& dir, const std::set<std::string>& skip = {},
                                             const std::function<bool(const std::string&)>& drop = nullptr);

}  // namespace power
