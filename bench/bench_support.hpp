// Helpers shared by the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace bench {

// A connected loopback TCP pair: first the sending end, then the receiving end.
inline std::pair<int, int> loopback_pair() {
  int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lst, 1) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int in = ::accept(lst, nullptr, nullptr);
  if (in < 0) std::abort();
  ::close(lst);
  return {out, in};
}

// The joxs binary the load driver's next server directory copies. The
// end-to-end fixture takes its binary from this when it is built into the
// driver, so one driver can start servers of several builds in turn.
inline std::filesystem::path& server_binary() {
  static std::filesystem::path path;
  return path;
}

}  // namespace bench
