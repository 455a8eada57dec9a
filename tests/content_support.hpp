// Helpers of the tests that move contents: a file hash as a client makes it,
// and a stored file read back whole.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "joxlib/network.hpp"

namespace contenttest {

// The 128-character digest of the content followed by its size in hex.
inline std::string hash_of(const std::string& content) {
  std::ostringstream size;
  size << std::hex << content.size();
  return joxlib::digest_text(content) + size.str();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace contenttest
