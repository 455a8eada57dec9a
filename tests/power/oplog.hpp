// The operation log the power-loss recorder writes and the rebuilder reads.
//
// A log is a sequence of records, each a fixed head followed by its payload.
// The recorder appends a record with one write under a process-wide mutex,
// before the recorded call returns to the program, so the log's length at
// any moment is a boundary between records, and every operation the program
// finished before it answered a client lies before the length seen when the
// answer arrived.
//
// Payloads (integers little-endian as the machine writes them, paths
// relative to the recorded root, "" for the root itself; a path in a further
// recorded tree is its name below that tree, after the tree's name and "/"):
//   Create    ino, path            a regular file the call created
//   Mkdir     ino, path            a directory the call created
//   Write     ino, offset, bytes   data written at offset
//   Truncate  ino, size            ftruncate, truncate, or O_TRUNC on open
//   Extend    ino, size            fallocate that grew the file (zeros)
//   Rename    path, path           the second name now names what the first did
//   Unlink    path                 a name removed (file or directory)
//   Link      path, path           a second name of the first one's file
//   SyncBegin ino, scope[, tree]   an fsync or fdatasync of ino (scope File)
//                                  or a syncfs (scope FileSystem) starts; a
//                                  syncfs carries the tree its descriptor
//                                  lies in (0 the root, 1.. the further
//                                  trees in their order), kEveryTree for a
//                                  sync(); without it, every tree
//   SyncEnd   begin                ... and returned success; `begin` is the
//                                  log offset of its SyncBegin record
// A sync makes durable only what was recorded before its SyncBegin: those
// operations had returned before the sync was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace powerlog {

enum class Kind : uint8_t {
  Create = 1,
  Mkdir = 2,
  Write = 3,
  Truncate = 4,
  Extend = 5,
  Rename = 6,
  Unlink = 7,
  Link = 8,
  SyncBegin = 9,
  SyncEnd = 10,
};

enum class Scope : uint8_t { File = 0, FileSystem = 1 };

constexpr uint32_t kMagic = 0x4a504c31;  // "JPL1"

struct Head {
  uint32_t magic;
  uint8_t kind;
  uint8_t pad[3];
  uint64_t size;  // payload bytes after the head
};
static_assert(sizeof(Head) == 16);

// The environment of a recorded program: the log to append to, and the
// directory whose changes are recorded (an absolute path without symbolic
// links; nothing outside it is recorded).
constexpr const char* kLogVar = "JOXS_POWER_LOG";
constexpr const char* kRootVar = "JOXS_POWER_ROOT";
// Further directories recorded, each taken for a file system of its own (a
// syncfs through a descriptor in one makes nothing of another durable):
// "name=/abs/dir" entries separated by ':'. Their paths are logged below
// "name/", so a rebuilt state holds each at that name under the root.
constexpr const char* kTreesVar = "JOXS_POWER_TREES";

// A pause for a test to stage a race deterministically: the first close of
// a descriptor of the file whose logged path is JOXS_POWER_HOLD creates
// "<log>.held" and waits, outside every lock of the recorder, until
// "<log>.go" exists (at most a minute).
constexpr const char* kHoldVar = "JOXS_POWER_HOLD";

// The tree of a sync() that syncs every file system.
constexpr uint8_t kEveryTree = 0xff;

// One record being built: the fields in the order of its kind's payload.
class Record {
 public:
  explicit Record(Kind kind) {
    Head head{};
    head.magic = kMagic;
    head.kind = static_cast<uint8_t>(kind);
    bytes_.assign(reinterpret_cast<const char*>(&head), sizeof head);
  }
  Record& u64(uint64_t v) {
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    return *this;
  }
  Record& u8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Record& text(const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    bytes_.append(reinterpret_cast<const char*>(&n), sizeof n);
    bytes_ += s;
    return *this;
  }
  Record& raw(const void* data, size_t n) {
    bytes_.append(static_cast<const char*>(data), n);
    return *this;
  }
  // The whole record, its head giving the payload's size.
  const std::string& bytes() {
    const uint64_t size = bytes_.size() - sizeof(Head);
    std::memcpy(bytes_.data() + offsetof(Head, size), &size, sizeof size);
    return bytes_;
  }

 private:
  std::string bytes_;
};

}  // namespace powerlog
