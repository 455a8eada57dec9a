// The upload dialogue's record steps: offering the files and reading the
// client's HashMod for each.
#include "joxlib/header/upload.hpp"

#include "joxlib/error.hpp"

namespace joxlib {

void send_id_path_list(JoxStreamExt& stream, const std::vector<IdPath>& list) {
  stream.send_mf(MsgFlags::Recv, to_json(list));
}

int64_t recv_hash_mod(JoxStreamExt& stream, int64_t expected_id) {
  const JoxMsg msg = stream.recv_mf();
  if (msg.mf != MsgFlags::Send) throw JoxError("recv hash mod failed.");
  const auto hash_mod = from_str<HashMod>(msg.detail);
  if (hash_mod.id != expected_id) throw JoxError("recv file id not match.");
  return hash_mod.modified;
}

}  // namespace joxlib
