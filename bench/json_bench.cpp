// Decoding speed of the JSON reader on a large request: the common head and a
// list of 10,000 arc paths, about one megabyte. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "joxlib/json.hpp"
#include "joxlib/msg.hpp"
#include "joxlib/record.hpp"

namespace {

// The shape of the requests that carry many paths (add, edit, sync, ...).
struct PathsHeader {
  std::string user;
  std::string host;
  std::string uid;
  int64_t change = 0;
  std::vector<std::string> path_list;

  static constexpr std::string_view record_name = "PathsHeader";
  static constexpr auto fields = std::tuple{
      joxlib::field("user", &PathsHeader::user),
      joxlib::field("host", &PathsHeader::host),
      joxlib::field("uid", &PathsHeader::uid, joxlib::secret),
      joxlib::field("change", &PathsHeader::change),
      joxlib::field("path_list", &PathsHeader::path_list),
  };
};

std::string request(int paths) {
  PathsHeader h{"alice", "build-host-01", "0f8fad5b-d9cb-469f-a165-70867728950e", 42, {}};
  for (int i = 0; i < paths; ++i) {
    h.path_list.push_back("//arc/projects/engine/source/subsystem_" + std::to_string(i % 97) +
                          "/module/deeply/nested/directory/file_number_" + std::to_string(i) + ".cpp");
  }
  return joxlib::to_json(h);
}

void BM_DecodePaths(benchmark::State& state) {
  const std::string text = request(10000);
  for (auto _ : state) {
    auto h = joxlib::from_str<PathsHeader>(text);
    benchmark::DoNotOptimize(h.path_list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodePaths);

// The same text under a key that names no field: the skipping walk.
void BM_SkipPaths(benchmark::State& state) {
  const std::string text = R"({"user":"a","host":"b","uid":"c","change":1,"path_list":[],"zz":)" + request(10000) + "}";
  for (auto _ : state) {
    auto h = joxlib::from_str<PathsHeader>(text);
    benchmark::DoNotOptimize(h.user.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SkipPaths);

void BM_EncodePaths(benchmark::State& state) {
  const auto h = joxlib::from_str<PathsHeader>(request(10000));
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string out = joxlib::to_json(h);
    bytes += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_EncodePaths);

}  // namespace

BENCHMARK_MAIN();
