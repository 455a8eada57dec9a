// The framed content transfer against plain socket copying.
//
// One content of 256 MiB goes from a file over a loopback TCP connection into
// /dev/null: once through JoxStreamExt::send and recv (frames, digests at both
// ends, the size and digest checks), once by a plain loop of 8 KiB reads and
// writes with no framing and no digest. Both read the same file from the page
// cache, so the difference is what the protocol costs.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "joxlib/network.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t kContent = size_t{256} << 20;
constexpr size_t kPlainChunk = 8192;

// The source content, made once: a memory file system when there is one, so
// the disk never enters the measurement.
const fs::path& source_file() {
  static const fs::path path = [] {
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = dir / ("joxs-network-bench-" + std::to_string(::getpid()));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the source file");
    std::vector<char> buf(1 << 20);
    uint32_t x = 12345;
    for (size_t done = 0; done < kContent; done += buf.size()) {
      for (auto& c : buf) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    }
    ::close(fd);
    std::atexit([] { fs::remove(source_file()); });
    return p;
  }();
  return path;
}

void BM_FramedSendRecv(benchmark::State& state) {
  const fs::path& src = source_file();
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto [out, in] = bench::loopback_pair();
    std::thread sender([out = out, &src] { joxlib::JoxStreamExt(out).send_file(src); });
    joxlib::JoxStreamExt(in).recv(sink, joxlib::kMarkContent);
    sender.join();
    ::close(out);
    ::close(in);
  }
  ::close(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}

void BM_PlainLoop(benchmark::State& state) {
  const fs::path& src = source_file();
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto [out, in] = bench::loopback_pair();
    std::thread sender([out = out, &src] {
      int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[kPlainChunk];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::send(out, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) std::abort();
          done += w;
        }
      }
      ::close(fd);
      ::shutdown(out, SHUT_WR);
    });
    char buf[kPlainChunk];
    size_t total = 0;
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      if (::write(sink, buf, static_cast<size_t>(n)) != n) std::abort();
      total += static_cast<size_t>(n);
    }
    sender.join();
    if (total != kContent) std::abort();
    ::close(out);
    ::close(in);
  }
  ::close(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FramedSendRecv)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
