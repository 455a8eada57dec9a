// The largest messages a conforming client sends, and what decoding them
// holds: an Add and a Submit of 100,000 paths, the hash list of a submit of
// 100,000 files, and a Login with a 15 MiB user name. Reports, per message,
// its bytes ("message") and the heap its decoded record holds on top
// ("decoded", from the allocator's own count), which is what the server's
// per-byte charge of a held message must cover together with the message.
// Sizes, not speed: each case runs once.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joxlib/header/add.hpp"
#include "joxlib/header/login.hpp"
#include "joxlib/header/submit.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace {

constexpr int kPaths = 100000;

// An arc path of a typical depth and length (about 50 bytes).
std::string arc_path(int i) {
  return "//depot/project/module_" + std::to_string(i / 1000) + "/src/dir_" + std::to_string(i / 100 % 10) +
         "/file_" + std::to_string(i) + ".cpp";
}

std::vector<std::string> arc_paths() {
  std::vector<std::string> out;
  out.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i) out.push_back(arc_path(i));
  return out;
}

// A file hash: 128 hex digits of digest, then the size in hex.
std::string file_hash(int i) { return std::string(128, "0123456789abcdef"[i % 16]) + "1f4a3c"; }

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Decodes `text` as T and reports the message's bytes and what the record holds.
template <class T>
void report(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::optional<T> decoded(joxlib::from_str<T>(text));
    const size_t after = heap_in_use();
    benchmark::DoNotOptimize(decoded);
    state.counters["message"] = static_cast<double>(text.size());
    state.counters["decoded"] = static_cast<double>(after - before);
    state.counters["decoded_per_byte"] = static_cast<double>(after - before) / static_cast<double>(text.size());
  }
}

void BM_AddOf100000Paths(benchmark::State& state) {
  joxlib::AddHeader add;
  add.user = "someone";
  add.host = "workstation-17";
  add.uid = "6f1c1f9e-3a55-4a8f-9d0c-2a9c8a1e5b77";
  add.workspace = "someone-main";
  add.pending = 1234;
  add.arc_file_list = arc_paths();
  report<joxlib::AddHeader>(state, joxlib::to_json(add));
}

void BM_SubmitOf100000Paths(benchmark::State& state) {
  joxlib::SubmitHeader submit;
  submit.user = "someone";
  submit.host = "workstation-17";
  submit.uid = "6f1c1f9e-3a55-4a8f-9d0c-2a9c8a1e5b77";
  submit.workspace = "someone-main";
  submit.path_list = arc_paths();
  submit.desc = "a change of many files";
  submit.pending = 1234;
  report<joxlib::SubmitHeader>(state, joxlib::to_json(submit));
}

// The message a submit's client answers the file list with: Send, and the
// JSON array of one file hash per file as the message's text.
void BM_HashListOf100000Files(benchmark::State& state) {
  std::vector<std::string> hashes;
  hashes.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i) hashes.push_back(file_hash(i));
  const std::string message = joxlib::encode_msg(joxlib::MsgFlags::Send, joxlib::to_json(hashes));
  for (auto _ : state) {
    const size_t before = heap_in_use();
    std::optional<joxlib::JoxMsg> msg(joxlib::decode_msg(message));
    std::optional<std::vector<std::string>> list(joxlib::from_json<std::vector<std::string>>(msg->detail));
    const size_t after = heap_in_use();
    benchmark::DoNotOptimize(list);
    state.counters["message"] = static_cast<double>(message.size());
    state.counters["decoded"] = static_cast<double>(after - before);
    state.counters["decoded_per_byte"] = static_cast<double>(after - before) / static_cast<double>(message.size());
  }
}

void BM_LoginWith15MiBName(benchmark::State& state) {
  joxlib::LoginHeader login;
  login.user = std::string(15 << 20, 'u');
  login.host = "h";
  login.passwd = "x";
  report<joxlib::LoginHeader>(state, joxlib::to_json(login));
}

}  // namespace

BENCHMARK(BM_AddOf100000Paths)->Iterations(1);
BENCHMARK(BM_SubmitOf100000Paths)->Iterations(1);
BENCHMARK(BM_HashListOf100000Files)->Iterations(1);
BENCHMARK(BM_LoginWith15MiBName)->Iterations(1);
BENCHMARK_MAIN();
