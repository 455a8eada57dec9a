// The sync plan: the list of files a sync brings to chosen versions, sent by
// the server in one Recv message before any content, so that the client can
// decide in one answer which files it refuses.
//
// The plan is not JSON: it is a binary encoding carried as base64 text
// (standard alphabet, "=" padding) in the message's detail. Every integer is
// 8 bytes little-endian:
//
//   plan            count (u64), then the records in plan order
//   SyncFile        id, arc_file, cli_file, version, mod_time, size, hash
//   i64             8 bytes
//   text            byte length (u64), then the UTF-8 bytes
//   optional        one tag byte: 0 absent; 1 present, then the value
//
// so an optional of an optional takes two tag bytes when the inner value is
// there ("1 1 value"), and "1 0" when the outer one holds an empty value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace joxlib {

// One file of the plan.
struct SyncFile {
  int64_t id = 0;        // the arc file's file id
  std::string arc_file;  // its arc path
  std::string cli_file;  // its local path in the workspace
  // The chosen version; absent when the file had no version as of the change
  // asked for.
  std::optional<int64_t> version;
  // The modification time the caller's have-list holds for the file.
  std::optional<int64_t> mod_time;
  // The size of (file, version): absent without such a version, holding an
  // empty value for a deletion, else the size in bytes.
  std::optional<std::optional<int64_t>> size;
  // The file hash of (file, version), the content key of the content store:
  // absent, empty for a deletion, or the hash.
  std::optional<std::optional<std::string>> hash;

  // Whether the record carries a content to transfer.
  bool has_content() const { return hash.has_value() && hash->has_value(); }
  // Whether the chosen version is a deletion (a hash row holding NULL).
  bool is_deletion() const { return hash.has_value() && !hash->has_value(); }

  bool operator==(const SyncFile&) const = default;
};

// The plan in its binary encoding. Cannot fail.
std::string encode_sync_plan(const std::vector<SyncFile>& plan);

// The plan of a binary encoding, which must be consumed whole. Throws
// JoxError: "failed to fill whole buffer" when the bytes end early,
// "invalid option tag N" for a tag byte other than 0 and 1, the UTF-8
// decoder's text for a text that is not UTF-8, "trailing bytes after sync
// plan" when bytes are left over.
std::vector<SyncFile> decode_sync_plan(std::string_view bytes);

// The plan as the detail of its message: the encoding as base64 text.
std::string sync_plan_to_text(const std::vector<SyncFile>& plan);

// The plan of a message detail. Throws JoxError "invalid base64 text" when
// the text is not padded standard base64, otherwise as decode_sync_plan.
std::vector<SyncFile> sync_plan_from_text(std::string_view text);

}  // namespace joxlib
