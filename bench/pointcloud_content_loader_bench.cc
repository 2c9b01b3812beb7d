// One ContentLoader batch of n range requests: collect, load through one storage call (served
// from memory), then take every range back. Console logging is off, as in the exporter, so the
// duplicate-request check does not run; the fitted complexity shows the cost per batch
// (n up to 100,000; up to 10,000 with KOVRANE_BENCH_SMOKE=1), taking the ranges back in request
// order and in reverse order.
#include <benchmark/benchmark.h>

#include <memory>

#include "halvorn_system_storage/content_loader.h"
#include "platform/environment.h"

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

void batch(benchmark::State& state, bool reverse) {
  const int n = static_cast<int>(state.range(0));
  MemoryStorage storage;
  for (auto _ : state) {
    ContentLoader loader(&storage, u"C:\\data\\cloud.tzv");
    // Ranges of a few files at scattered offsets, as a tile run asks for them.
    auto file = [](int i) { return i % 3 == 0 ? u"C:\\data\\cloud.tzv" : u"C:\\data\\part.bin"; };
    auto offset = [](int i) { return ALong(static_cast<int64_t>(i) * 7919 % 1000003 * 16); };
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

void BM_ContentLoaderBatchInOrder(benchmark::State& state) { batch(state, false); }
void BM_ContentLoaderBatchReversed(benchmark::State& state) { batch(state, true); }

void Sizes(benchmark::internal::Benchmark* b) {
  const int largest = platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 10000 : 100000;
  for (int n = 1000; n <= largest; n *= 10) b->Arg(n);
}

}  // namespace

BENCHMARK(BM_ContentLoaderBatchInOrder)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ContentLoaderBatchReversed)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Complexity();

BENCHMARK_MAIN();
