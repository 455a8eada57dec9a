// The visibility test of the ls directory listing: the time per listed name.
//
// A table of 100,000 version rows (25,000 files of four versions each, spread
// over 500 directories) sits in file.db and file_size.db; each iteration runs
// the visibility statement once for one directory name, as the directory
// listing does for every name it shows, inside the one transaction over both
// files that the listing holds. Its cost must follow the files under the
// name, not the size of the version table: ls holds the file and file_size
// mutexes for the whole pass, and every submit commit waits for them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "joxlib/db/conn.hpp"
#include "joxlib/db/multi_file_read.hpp"
#include "joxlib/db/repo.hpp"
#include "ser/ls.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 50;
constexpr int kVersions = 4;

struct Tables {
  fs::path dir;
  joxlib::db::RepoDB repo;

  Tables()
      : dir(fs::temp_directory_path() / ("joxs_ls_bench_" + std::to_string(::getpid()))),
        repo(open(dir)) {
    auto files = repo.file->lock();
    auto sizes = repo.file_size->lock();
    joxlib::db::Tx file_tx(files->conn());
    joxlib::db::Tx size_tx(sizes->conn());
    {
      joxlib::db::Statement add_file(files->conn(), "insert into file values (NULL, ?1)");
      joxlib::db::Statement add_size(sizes->conn(), "insert into size values (?1, ?2, ?3)");
      for (int d = 0; d < kDirs; ++d) {
        for (int f = 0; f < kFilesPerDir; ++f) {
          add_file.bind(1, "//proj/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".c");
          const int64_t id = joxlib::db::insert_one(files->conn(), add_file);
          for (int v = 1; v <= kVersions; ++v) {
            add_size.bind_all(id, int64_t{v}, int64_t{100 + v});
            add_size.exec();
          }
        }
      }
    }
    file_tx.commit();
    size_tx.commit();
  }
  ~Tables() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static joxlib::db::RepoDB open(const fs::path& dir) {
    fs::create_directories(dir);
    return joxlib::db::RepoDB::open(
        [dir](std::string_view key) { return (dir / (std::string(key.substr(2)) + ".db")).string(); });
  }
};

void BM_VisibilityPerListedName(benchmark::State& state) {
  static Tables tables;
  joxlib::db::RepoDB& repo = tables.repo;
  auto held = joxlib::db::lock_in_order(*repo.file, *repo.file_size);
  auto& [file, file_size] = held.tables;
  joxlib::db::MultiFileRead tx(repo.read_views->view({&file, &file_size}));
  tx.begin();
  {
    joxlib::db::Statement st(tx.conn(), ser::ls::kVisibility);
    int name = 0;
    for (auto _ : state) {
      st.tryReset();
      st.clearBindings();
      st.bind(1, "//proj/dir" + std::to_string(name++ % kDirs) + "/*");
      // The listing stops at the first visible file.
      benchmark::DoNotOptimize(st.executeStep());
    }
    st.tryReset();
  }
  tx.commit();
  state.counters["version_rows"] = kDirs * kFilesPerDir * kVersions;
}
BENCHMARK(BM_VisibilityPerListedName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
