// Records of History, which lists one file's versions a page at a time: the
// request HistoryHeader and the reply HistoryInfo with one FileHistoryVersion
// per version of the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/record.hpp"

namespace joxlib {

// Request record of History. `workspace` must be sent although the command
// never reads it.
struct HistoryHeader {
  std::string user;
  std::string host;
  std::string uid;
  std::string workspace;
  std::string file;
  int64_t max_number = 0;
  int64_t offset = 0;
  bool descending = false;

  static constexpr std::string_view record_name = "HistoryHeader";
  static constexpr auto fields = std::tuple{
      field("user", &HistoryHeader::user),
      field("host", &HistoryHeader::host),
      field("uid", &HistoryHeader::uid, secret),
      field("workspace", &HistoryHeader::workspace),
      field("file", &HistoryHeader::file),
      field("max_number", &HistoryHeader::max_number),
      field("offset", &HistoryHeader::offset),
      field("descending", &HistoryHeader::descending),
  };
};

// One version of the file. Every value but `version` is none when the server
// holds no such value for the version or its change; `size` is none for a
// version made by a delete. `time` is in milliseconds since the epoch (UTC).
struct FileHistoryVersion {
  int64_t version = 0;
  std::optional<std::string> op;
  std::optional<int64_t> time;
  std::optional<std::string> submitted_user;
  std::optional<std::string> submitted_host;
  std::optional<std::string> submitted_workspace;
  std::optional<int64_t> size;
  std::optional<int64_t> change;
  std::optional<std::string> desc;

  static constexpr std::string_view record_name = "FileHistoryVersion";
  static constexpr auto fields = std::tuple{
      field("version", &FileHistoryVersion::version),
      field("op", &FileHistoryVersion::op),
      field("time", &FileHistoryVersion::time),
      field("submitted_user", &FileHistoryVersion::submitted_user),
      field("submitted_host", &FileHistoryVersion::submitted_host),
      field("submitted_workspace", &FileHistoryVersion::submitted_workspace),
      field("size", &FileHistoryVersion::size),
      field("change", &FileHistoryVersion::change),
      field("desc", &FileHistoryVersion::desc),
  };
};

// Reply of History: the file as the request named it and the page of its
// versions in page order. Its text rendering is its to_json text.
struct HistoryInfo {
  std::string file;
  std::vector<FileHistoryVersion> history_version;

  static constexpr std::string_view record_name = "HistoryInfo";
  static constexpr auto fields = std::tuple{
      field("file", &HistoryInfo::file),
      field("history_version", &HistoryInfo::history_version),
  };
};

}  // namespace joxlib
