// The upload of one content against the plain framed transfer.
//
// One content of 256 MiB goes from a file over a loopback TCP connection into
// a file of the content store: once through the whole upload dialogue of a
// submit (the file list, the hash list, the uploads-in-progress registration,
// the HashMod record, the content under its "saving" name, the closing byte,
// the rename and the clean-up thread), once as a bare JoxStreamExt file
// transfer into a file of the same directory. Source and store lie on a memory
// file system when there is one, so the disk never enters the measurement;
// the difference is what the upload's dialogue and guard cost.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "func/upload.hpp"
#include "joxlib/db/repo.hpp"
#include "joxlib/header/upload.hpp"
#include "joxlib/network.hpp"
#include "joxlib/path.hpp"
#include "joxlib/record.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t kContent = size_t{256} << 20;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("joxs-submit-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return d;
  }();
  return dir;
}

const fs::path& source_file() {
  static const fs::path path = [] {
    fs::path p = work_dir() / "source";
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
    return p;
  }();
  return path;
}

// The file hash a client would send for the source: the server never
// recomputes the digest, only the size after it counts.
std::string source_hash() {
  std::ostringstream size;
  size << std::hex << kContent;
  return std::string(128, 'a') + size.str();
}

void BM_FramedTransferToFile(benchmark::State& state) {
  const fs::path& src = source_file();
  const fs::path target = work_dir() / "framed-target";
  for (auto _ : state) {
    auto [out, in] = bench::loopback_pair();
    std::thread sender([out = out, &src] { joxlib::JoxStreamExt(out).send_file(src); });
    joxlib::JoxStreamExt(in).recv_file(target);
    sender.join();
    ::close(out);
    ::close(in);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}

void BM_SubmitUpload(benchmark::State& state) {
  const fs::path& src = source_file();
  const fs::path tables = work_dir() / "tables";
  fs::create_directories(tables);
  joxlib::db::RepoDB repo = joxlib::db::RepoDB::open(
      [&](std::string_view key) { return (tables / (std::string(key.substr(2)) + ".db")).string(); });
  const fs::path store = work_dir() / "data";
  const std::string hash = source_hash();
  for (auto _ : state) {
    auto [out, in] = bench::loopback_pair();
    std::thread client([out = out, &src, &hash] {
      joxlib::JoxStreamExt conn(out);
      conn.recv_mf();  // the file list
      conn.send_mf(joxlib::MsgFlags::Send, joxlib::to_json(std::vector<std::string>{hash}));
      conn.recv_mf();  // Ok
      conn.recv_mf();  // the skip flags
      conn.send_mf(joxlib::MsgFlags::Send, joxlib::to_json(joxlib::HashMod{1, hash, 0}));
      conn.send_file(src);
      conn.send_bytes(std::string(1, '\0'));
    });
    joxlib::JoxStreamExt server(in);
    func::upload::transfer_editing_list(server, store.string(), 1, {1}, {"//bench/big.bin"}, repo);
    client.join();
    ::close(out);
    ::close(in);
    state.PauseTiming();
    fs::remove(joxlib::get_hash_path(hash, store));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kContent));
}

}  // namespace

BENCHMARK(BM_FramedTransferToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SubmitUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
