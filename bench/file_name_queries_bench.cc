// The folder and the extension of a file name, from a KvFileName that holds a normalised path,
// against std::filesystem::path::parent_path and extension of the host form of the same path.
// Prints the time ratio (ours / std::filesystem).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <kovrane/base/file_name.h>
#include "bench_support.h"

namespace {

const WChar* const kPath =
    u"C:\\survey\\projects\\2026\\north-site\\scans\\batch-0042\\tile-0017.plx";
const char* const kHostPath = "/survey/projects/2026/north-site/scans/batch-0042/tile-0017.plx";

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

BENCHMARK(BM_DirectoryAndExtension)->Apply(bench_support::Repeated);
BENCHMARK(BM_FilesystemParentAndExtension)->Apply(bench_support::Repeated);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(
      argc, argv, "File-name queries",
      {{"GetDirectoryName + GetExtension / std::filesystem", "BM_DirectoryAndExtension",
        "BM_FilesystemParentAndExtension", ""}});
}
