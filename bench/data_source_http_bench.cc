// Parallel ranged reads of one object from nginx on loopback against the curl command fetching
// it whole. The object is 256 MiB (4 MiB with KOVRANE_BENCH_SMOKE=1), read as 16 ranges on one
// multi handle into one buffer. Prints the throughput ratio (ranged reads / curl).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_manager.h>
#include "fastest_run_reporter.h"
#include "servers.h"

namespace {

// Sets two ways of moving the same bytes side by side: a curl process started in each iteration,
// and a data source that fills one preallocated buffer through readRanges. Both read the object
// that Server() puts up; main calls it before the benchmarks run, so the upload stays out of the
// timings. The reporter keeps the fastest time of each, and main forms the ratio from them.
bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }
size_t ObjectSize() { return Smoke() ? (size_t{4} << 20) : (size_t{256} << 20); }
constexpr int kRanges = 16;

// Stopped by its process id when the program ends.
std::unique_ptr<data_source_servers::NginxServer> g_server;

data_source_servers::NginxServer& Server() {
  // Runs once, on the first call. g_server owns the server and this static keeps only a plain
  // pointer, so Server() must not be called after main resets g_server.
  static auto* server = [] {
    g_server = std::make_unique<data_source_servers::NginxServer>();
    auto* made = g_server.get();
    std::string chunk(1 << 20, '\0');
    std::mt19937 random(11);
    for (char& c : chunk) c = static_cast<char>(random());
    std::string object;
    object.reserve(ObjectSize());
    while (object.size() < ObjectSize()) object += chunk;
    made->Put("files/big.rmz", object);
    return made;
  }();
  return *server;
}

void BM_CurlCommand(benchmark::State& state) {
  // With -f an HTTP error status gives a nonzero exit code, so an error page is not timed as a
  // fetch. The time includes starting the shell and curl.
  const std::string command = "curl -s -f -o /dev/null " + Server().url() + "/files/big.rmz";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize()));
}

void BM_ParallelRanges(benchmark::State& state) {
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceCURL")
                     ->getOrCreateAccount(u"bench-web", u"", u"");
  const std::string url = Server().url();
  account->setPrefixPath(DataSourceURL(std::u16string(url.begin(), url.end())));
  auto source = account->getOrCreateDataSource(u"bench-web-ds", DataSourceSession());
  source->open(DataSourceURL(u"files/big.rmz"), DataSourceMode::Read);
  std::vector<uint8_t> memory(ObjectSize());
  // Both object sizes divide evenly by 16, so no tail is left unread: 4 MiB gives parts of 262144
  // bytes, and range 3 covers bytes 786432 to 1048575 of the object and of memory alike.
  const uint64_t part = ObjectSize() / kRanges;
  for (auto _ : state) {
    std::vector<DataSourceRange> ranges;
    for (int i = 0; i < kRanges; ++i) {
      ranges.emplace_back(i * part, part, DataSourceBufferRaw(memory.data() + i * part, part));
    }
    if (!source->readRanges(ranges).isOK()) state.SkipWithError("ranged read failed");
    benchmark::DoNotOptimize(memory.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize()));
}

BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ParallelRanges)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Server().ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double curl = reporter.fastest("BM_CurlCommand");
  const double ranges = reporter.fastest("BM_ParallelRanges");
  if (curl > 0 && ranges > 0) {
    // Equal bytes make the throughput ratio the inverse of the time ratio: 200 ms for curl and 100
    // ms for the ranges print 2.00.
    std::printf("throughput ratio parallel ranges / curl: %.2f (fastest runs)\n", curl / ranges);
  }
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
