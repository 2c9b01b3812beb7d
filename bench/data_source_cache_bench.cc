// A web data source's read of a 64 KiB object served from its cache copy, against open(2),
// read(2) and close(2) of the copy's file into one buffer. The copy is written by the library's
// own cache writer and read again and again, so the figures compare the fixed cost and the check
// of each cached read with the bare read of a file in the page cache. Prints the time ratio
// (cached read / reading the file).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kovrane/data_sources/data_source_cached.h>
#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/platform/paths.h>
#include "bench_support.h"
#include "test_support/temp_folder.h"

namespace {

constexpr size_t kObjectSize = 64 * 1024;
// Never contacted while the copy serves the reads.
const char16_t kObjectURL[] = u"http://127.0.0.1:9/store/object.kmx";

struct CachedObject {
  test_support::TempFolder folder{"kv_cache_bench_"};
  std::filesystem::path copy;
  std::shared_ptr<DataSourceCached> source;

  CachedObject() {
    auto cache = DataSourceManager::Get()
                     .getService(u"DataSourceServiceFile")
                     ->getOrCreateAccount(u"bench-cache-files", u"", u"");
    cache->setPrefixPath(DataSourceURL(platform::FromHostPath(folder.path().string())));
    auto web = DataSourceManager::Get()
                   .getService(u"DataSourceServiceCURL")
                   ->getOrCreateAccount(u"bench-web", u"", u"");
    web->setCacheAccount(cache);
    web->setCachingEnabled(true);
    source = std::dynamic_pointer_cast<DataSourceCached>(
        web->createDataSource(u"bench-cached", DataSourceSession(u"s1")));
    if (source == nullptr ||
        !source->open(DataSourceURL(kObjectURL), DataSourceMode::Read).isOK()) {
      return;
    }
    auto object = std::make_shared<DataSourceBuffer>();
    object->getBuffer()->resize(kObjectSize);
    std::mt19937 random(7);
    for (uint8_t& byte : *object->getBuffer()) byte = static_cast<uint8_t>(random());
    // The first miss makes the companion, which the copy is queued through.
    source->readFromCache(std::make_shared<DataSourceBuffer>());
    source->writeToCache(object);
    for (int i = 0; i < 500 && !Served(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A copy is trusted for good only once it is older than any later change of it could be.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
      if (entry.is_regular_file()) copy = entry.path();
    }
  }
  bool Served() {
    auto buffer = std::make_shared<DataSourceBuffer>();
    return source->readFromCache(buffer).isOK() && buffer->getBuffer()->size() == kObjectSize;
  }
};

void BM_ReadCopyFile(benchmark::State& state) {
  const std::string path = bench_support::Shared<CachedObject>().copy.string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> bytes(kObjectSize);
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    if (got != static_cast<ssize_t>(kObjectSize)) state.SkipWithError("short read");
  }
}

void BM_CachedRead(benchmark::State& state) {
  DataSourceCached& source = *bench_support::Shared<CachedObject>().source;
  for (auto _ : state) {
    auto buffer = std::make_shared<DataSourceBuffer>();
    if (!source.open(DataSourceURL(kObjectURL), DataSourceMode::Read).isOK() ||
        !source.read(buffer).isOK() || !source.isFromCache() ||
        buffer->getBuffer()->size() != kObjectSize) {
      state.SkipWithError("not served from the copy");
    }
    source.close();
    benchmark::DoNotOptimize(buffer->getBuffer()->data());
  }
}

void Runs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond);
  bench_support::Repeated(b);
}

BENCHMARK(BM_ReadCopyFile)->Apply(Runs);
BENCHMARK(BM_CachedRead)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
  if (bench_support::Shared<CachedObject>().copy.empty()) {
    std::fprintf(stderr, "no cache copy was written\n");
    return 1;
  }
  return bench_support::RunAndPrintRatios(
      argc, argv, "Cached reads of 64 KiB",
      {{"cached read / reading the copy's file", "BM_CachedRead", "BM_ReadCopyFile", "<= 1.5"}});
}
