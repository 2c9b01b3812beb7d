// The folder and the extension of a file name, from a KvFileName that holds a normalised path,
// against std::filesystem::path::parent_path and extension of the host form of the same path.
// Prints the time ratio (ours / std::filesystem).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file_name.h"
#include "fastest_run_reporter.h"

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

const WChar* const kPath = u"C:\\survey\\projects\\2026\\north-site\\scans\\batch-0042\\tile-0017.plx";
const char* const kHostPath = "/survey/projects/2026/north-site/scans/batch-0042/tile-0017.plx";

void Configure(benchmark::internal::Benchmark* b) {
  b->Repetitions(Smoke() ? 1 : 5);
  if (Smoke()) b->Iterations(1000);
}

void BM_DirectoryAndExtension(benchmark::State& state) {
  KvFileName name;
  name.SetName(kPath);
  for (auto _ : state) {
    KvFileName folder = name.GetDirectoryName();
    WString extension = name.GetExtension();
    benchmark::DoNotOptimize(folder.data());
    benchmark::DoNotOptimize(extension.data());
  }
}

void BM_FilesystemParentAndExtension(benchmark::State& state) {
  const std::filesystem::path path(kHostPath);
  for (auto _ : state) {
    std::filesystem::path folder = path.parent_path();
    std::filesystem::path extension = path.extension();
    benchmark::DoNotOptimize(folder.native().data());
    benchmark::DoNotOptimize(extension.native().data());
  }
}

BENCHMARK(BM_DirectoryAndExtension)->Apply(Configure);
BENCHMARK(BM_FilesystemParentAndExtension)->Apply(Configure);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.fastest("BM_DirectoryAndExtension");
  const double anchor = reporter.fastest("BM_FilesystemParentAndExtension");
  if (ours > 0 && anchor > 0) {
    std::printf("time ratio GetDirectoryName + GetExtension / std::filesystem: %.2f (fastest runs)\n",
                ours / anchor);
  }
  benchmark::Shutdown();
  return 0;
}
