// Records of the shelve commands (ShelveAdd, ShelveQuery, ShelveDelete,
// ShelveGet), which keep a pending change's contents on the server without
// submitting them: the request ShelveHeader, and IndexPath, the announcement
// that stands before each content in the two dialogues that move contents.
//
// Announcements in those dialogues:
//   shelve add (client to server), per uploaded content:
//     Send  {"index":I,"path":"//..."}    then the content transfer
//   shelve get (server to client), per delivered content:
//     Recv  {"index":I,"path":"//..."}    then the content transfer
// I is the zero-based position of the file in the list the server sent at the
// start of the exchange; files that carry no content still take a position,
// so announced indexes can skip numbers. Only `index` is checked on receipt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/network.hpp"
#include "joxlib/record.hpp"

namespace joxlib {

// Request record of the four shelve commands. Every field is required in
// every request, also those a command does not read: add, delete and get use
// `arc_list` and `pending` (-1 refused by the commands); query uses
// `pending_list`.
struct ShelveHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::vector<std::string> arc_list;
  std::string rgx;
  int64_t pending = 0;
  std::vector<int64_t> pending_list;

  static constexpr std::string_view record_name = "ShelveHeader";
  static constexpr auto fields = std::tuple{
      field("user", &ShelveHeader::user),
      field("host", &ShelveHeader::host),
      field("uid", &ShelveHeader::uid, secret),
      field("workspace", &ShelveHeader::workspace),
      field("arc_list", &ShelveHeader::arc_list),
      field("rgx", &ShelveHeader::rgx),
      field("pending", &ShelveHeader::pending),
      field("pending_list", &ShelveHeader::pending_list),
  };
};

// The announcement of one content: its position in the exchange's file list
// and its arc path. Decoded with from_str<IndexPath>; its text rendering is
// its to_json text, {"index":I,"path":"..."}.
struct IndexPath {
  int64_t index = 0;
  std::string path;

  static constexpr std::string_view record_name = "IndexPath";
  static constexpr auto fields = std::tuple{
      field("index", &IndexPath::index),
      field("path", &IndexPath::path),
  };
};

// Shelve add: receives the announcement of the content expected at position
// `index`; the content follows on the stream. The announced path is not read.
// Throws JoxError with the receive error, "recv index path failed." when the
// message's code is not Send, the JSON reader's text when its detail is no
// IndexPath, or "recv file index does not match." when the announced index is
// another one.
void recv_index_path(JoxStreamExt& stream, int64_t index);

// Shelve get: announces the content at position `index`, with arc path
// `path`, as a Recv message; the caller sends the content next. Throws
// JoxError when the send fails.
void send_index_path(JoxStreamExt& stream, int64_t index, std::string_view path);

}  // namespace joxlib
