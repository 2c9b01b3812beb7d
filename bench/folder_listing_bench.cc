// Listing one folder of 100,000 files (2,000 with KOVRANE_BENCH_SMOKE=1) with KvDirectoryIterator
// against readdir(3) of the same folder with the names sorted after it. A tenth of the entries are
// folders. Prints the time ratio (iterator / readdir and sort).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kovrane/base/directory_iterator.h>
#include <kovrane/platform/paths.h>
#include "bench_support.h"
#include "test_support/temp_folder.h"

namespace {

size_t EntryCount() { return bench_support::Smoke() ? 2000 : 100000; }

// The folder is filled once in the constructor, so both benchmarks list the same entries and
// creating them is no part of their loops.
struct Folder {
  test_support::TempFolder folder{"kv_listing_bench_"};
  // Must stay declared after folder: members are initialised in declaration order, and this
  // reference is obtained from it.
  const std::filesystem::path& path = folder.path();
  Folder() {
    std::vector<size_t> order(EntryCount());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The fixed seed gives the same shuffled creation order in each run, so the names aren't
    // created already sorted.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    for (size_t i : order) {
      char name[32];
      // Mixed case makes the order matter: 3 gives "Scan_000003.plx" and 4 gives
      // "scan_000004.plx". The index keeps names unique.
      std::snprintf(name, sizeof name, "%s_%06zu.plx", i % 3 == 0 ? "Scan" : "scan", i);
      // Indexes 0, 10, 20 and so on become folders: 200 of 2,000. The folder count in
      // BM_KvDirectoryIterator relies on this share.
      if (i % 10 == 0) {
        std::filesystem::create_directory(path / name);
      } else {
        std::ofstream(path / name) << 'x';
      }
    }
  }
};

void BM_ReaddirAndSort(benchmark::State& state) {
  const std::string path = bench_support::Shared<Folder>().path.string();
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    while (dirent* entry = ::readdir(dir)) {
      // The entry's buffer may be overwritten by the next readdir, so the name is copied into the
      // vector before the loop goes on.
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
    // Compares bytes, so "Scan_" names come before "scan_" names.
    std::sort(names.begin(), names.end());
    if (names.size() != EntryCount()) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(names.data());
  }
}

void BM_KvDirectoryIterator(benchmark::State& state) {
  KvFileName folder;
  folder.SetName(platform::FromHostPath(bench_support::Shared<Folder>().path.string()).c_str());
  for (auto _ : state) {
    KvDirectoryIterator it(folder);
    KvFileName name;
    bool isFolder = false;
    size_t count = 0, folders = 0;
    // The first entry is read without ToNext. After that, a non-zero result from either call ends
    // the loop.
    for (int more = it.GetCurrentEntry(name, isFolder, false); more == 0;
         more = it.ToNext() == 0 ? it.GetCurrentEntry(name, isFolder, false) : 1) {
      ++count;
      folders += isFolder ? 1 : 0;
    }
    if (count != EntryCount() || folders != EntryCount() / 10) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(name.data());
  }
}

void Runs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  bench_support::RepeatedRuns(b, 10);
}
BENCHMARK(BM_ReaddirAndSort)->Apply(Runs);
BENCHMARK(BM_KvDirectoryIterator)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
  // Builds the shared folder before a benchmark runs, which keeps its creation out of the timings.
  bench_support::Shared<Folder>();
  return bench_support::RunAndPrintRatios(
      argc, argv, "Folder listing",
      {{"KvDirectoryIterator / (readdir and sort)", "BM_KvDirectoryIterator", "BM_ReaddirAndSort",
        "<= 2"}});
}
