// The announcements of the shelve dialogues: reading one in shelve add,
// sending one in shelve get.
#include "joxlib/header/shelve.hpp"

#include "joxlib/error.hpp"

namespace joxlib {

void recv_index_path(JoxStreamExt& stream, int64_t index) {
  const JoxMsg msg = stream.recv_mf();
  if (msg.mf != MsgFlags::Send) throw JoxError("recv index path failed.");
  // Only the position is compared: the path is the client's own naming of
  // the file and is not trusted for anything.
  const IndexPath announced = from_str<IndexPath>(msg.detail);
  if (announced.index != index) throw JoxError("recv file index does not match.");
}

void send_index_path(JoxStreamExt& stream, int64_t index, std::string_view path) {
  stream.send_mf(MsgFlags::Recv, to_json(IndexPath{index, std::string(path)}));
}

}  // namespace joxlib
