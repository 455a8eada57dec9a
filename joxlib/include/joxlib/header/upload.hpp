// Records of the upload inside a submit, and the two steps of that dialogue
// that carry them.
//
//   S -> C  Recv, detail: JSON array of IdPath, one per file opened for add
//           or edit, in the submit's file order (deleted files carry no
//           content and get no entry; the list may be empty)
//   ...     the client's file hashes and the server's answer (submit)
//   for each IdPath, in order:
//   C -> S  Send, detail: one HashMod whose `id` is that IdPath's `id`
//   ...     the file's content when it travels (submit)
//
// Neither record begins with the user, host and uid of request records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/network.hpp"
#include "joxlib/record.hpp"

namespace joxlib {

// One file offered for upload: the id of its opened-file record and its arc
// path. Encoded by the server (to_json of the whole list), never decoded.
struct IdPath {
  int64_t id = 0;
  std::string file;

  static constexpr std::string_view record_name = "IdPath";
  static constexpr auto fields = std::tuple{
      field("id", &IdPath::id),
      field("file", &IdPath::file),
  };
};

// The client's word on one offered file: the id it answers, the file hash of
// the content (read but never compared: the client's hash list decides) and
// the file's modification time on the client. Decoded with from_str<HashMod>;
// all three fields are required.
struct HashMod {
  int64_t id = 0;
  std::string hash;
  int64_t modified = 0;

  static constexpr std::string_view record_name = "HashMod";
  static constexpr auto fields = std::tuple{
      field("id", &HashMod::id),
      field("hash", &HashMod::hash),
      field("modified", &HashMod::modified),
  };
};

// Sends the files offered for upload: one Recv message whose detail is the
// compact JSON array of `list` ("[]" for none). Throws JoxError when the
// connection cannot be written.
void send_id_path_list(JoxStreamExt& stream, const std::vector<IdPath>& list);

// Reads the client's HashMod for the offered file whose id is `expected_id`
// and returns its `modified`. Throws JoxError with:
//   the receive error, when no message can be read;
//   "recv hash mod failed.", when the message's code is not Send (whatever
//     its detail holds);
//   the JSON reader's text, when the detail is no HashMod;
//   "recv file id not match.", when its id is not expected_id.
int64_t recv_hash_mod(JoxStreamExt& stream, int64_t expected_id);

}  // namespace joxlib
