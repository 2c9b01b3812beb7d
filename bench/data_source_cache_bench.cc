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
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data_sources/data_source_cached.h"
#include "data_sources/data_source_manager.h"
#include "fastest_run_reporter.h"
#include "platform/paths.h"

namespace {

constexpr size_t kObjectSize = 64 * 1024;
// Never contacted while the copy serves the reads.
const char16_t kObjectURL[] = u"http://127.0.0.1:9/store/object.kmx";

struct CachedObject {
  std::filesystem::path folder;
  std::filesystem::path copy;
  std::shared_ptr<DataSourceCached> source;

  CachedObject() {
    folder = std::filesystem::temp_directory_path() /
             ("kv_cache_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    auto cache = DataSourceManager::Get()
                     .getService(u"DataSourceServiceFile")
                     ->getOrCreateAccount(u"bench-cache-files", u"", u"");
    cache->setPrefixPath(DataSourceURL(platform::FromHostPath(folder.string())));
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
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) copy = entry.path();
    }
  }
  ~CachedObject() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  bool Served() {
    auto buffer = std::make_shared<DataSourceBuffer>();
    return source->readFromCache(buffer).isOK() && buffer->getBuffer()->size() == kObjectSize;
  }
};

CachedObject& TheObject() {
  static CachedObject object;
  return object;
}

void BM_ReadCopyFile(benchmark::State& state) {
  const std::string path = TheObject().copy.string();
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
  DataSourceCached& source = *TheObject().source;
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

// Many short runs, interleaved: the fastest of each is the one least disturbed by other work.
void Repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond);
  if (std::getenv("KOVRANE_BENCH_SMOKE") != nullptr)
    b->Repetitions(1);
  else
    b->Repetitions(30)->MinTime(0.05);
}

BENCHMARK(BM_ReadCopyFile)->Apply(Repeated);
BENCHMARK(BM_CachedRead)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (TheObject().copy.empty()) {
    std::fprintf(stderr, "no cache copy was written\n");
    return 1;
  }
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double file = reporter.fastest("BM_ReadCopyFile");
  const double cached = reporter.fastest("BM_CachedRead");
  if (file > 0 && cached > 0) {
    std::printf(
        "time ratio cached read / reading the copy's file: %.2f (goal <= 1.5; fastest runs)\n",
        cached / file);
  }
  benchmark::Shutdown();
  return 0;
}
