// One ContentLoader batch of n range requests: collect, load through one storage call (served
// from memory), then take every range back. Console logging is off, as in the exporter, so the
// duplicate-request check does not run; the fitted complexity shows the cost per batch
// (n up to 100,000; up to 10,000 with KOVRANE_BENCH_SMOKE=1), taking the ranges back in request
// order and in reverse order. A third benchmark times the duplicate-request check itself: n
// distinct requests with console logging on (nothing is printed), against the same requests with it
// off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_storage/content_loader.h>
#include <kovrane/platform/environment.h>

using namespace halvorn_system_storage;

namespace {

class MemoryStorage : public FileStorage {
 public:
  AList<FileContent*>* readFileParts(AList<FileRange*>* ranges) override {
    auto* answers = new AList<FileContent*>();
    for (FileRange* r : ranges->elements()) {
      answers->add(new FileContent(r->getFileName(), r->getOffset(), new ABuffer(r->getSize())));
    }
    return answers;
  }
};

// Ranges of a few files at scattered offsets, as a tile run asks for them.
const char16_t* file(int i) { return i % 3 == 0 ? u"C:\\data\\cloud.tzv" : u"C:\\data\\part.bin"; }
ALong offset(int i) { return ALong(static_cast<int64_t>(i) * 7919 % 1000003 * 16); }

void batch(benchmark::State& state, bool reverse) {
  const int n = static_cast<int>(state.range(0));
  MemoryStorage storage;
  for (auto _ : state) {
    ContentLoader loader(&storage, u"C:\\data\\cloud.tzv");
    for (int i = 0; i < n; ++i) loader.requestRange(file(i), offset(i), 16);
    loader.load();
    for (int k = 0; k < n; ++k) {
      const int i = reverse ? n - 1 - k : k;
      std::unique_ptr<ABuffer> bytes(loader.getRangeContent(file(i), offset(i), 16));
      benchmark::DoNotOptimize(bytes.get());
    }
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}

// Seconds for n requests into a new loader, with or without the duplicate check.
double requests(int n, bool check) {
  halvorn_system_runtime::Console::logging = check;
  const auto start = std::chrono::steady_clock::now();
  {
    ContentLoader loader(nullptr, u"C:\\data\\cloud.tzv");
    for (int i = 0; i < n; ++i) loader.requestRange(file(i), offset(i), 16);
    benchmark::DoNotOptimize(loader.getRequestCount());
  }
  halvorn_system_runtime::Console::logging = false;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times the requests with the check; the counter gives the check's own cost per request.
void BM_ContentLoaderDuplicateCheck(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  double with = 0, without = 0;
  for (auto _ : state) {
    const double seconds = requests(n, true);
    state.SetIterationTime(seconds);
    with += seconds;
    without += requests(n, false);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["check_ns_per_request"] = (with - without) / runs / n * 1e9;
  state.SetComplexityN(n);
}

void BM_ContentLoaderBatchInOrder(benchmark::State& state) { batch(state, false); }
void BM_ContentLoaderBatchReversed(benchmark::State& state) { batch(state, true); }

void Sizes(benchmark::internal::Benchmark* b) {
  const int largest = platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 10000 : 100000;
  for (int n = 1000; n <= largest; n *= 10) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_ContentLoaderBatchInOrder)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContentLoaderBatchReversed)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContentLoaderDuplicateCheck)
    ->Apply(Sizes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

BENCHMARK_MAIN();
