// File-name normalisation on typical paths of 40 and 200 characters. The counter
// "heap_allocations_per_call" counts operator new calls per normalisation (into a name whose
// capacity suffices); it is 0 for names under 260 characters. KOVRANE_BENCH_SMOKE=1 runs a few
// iterations only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <kovrane/base/file_name.h>
#include <kovrane/platform/environment.h>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions (malloc and free underneath).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// 40 characters: forward slashes, a doubled separator.
const WChar* const kShortPath = u"C:/Users/someone//Documents/reports.docx";
// 200 characters: mixed separators, "." and ".." components, a trailing separator.
const WChar* const kLongPath =
    u"  C:\\Program Files\\Kovrane\\Connectors\\..\\Bridges\\Survey\\./data/projects/2026/"
    u"north-site/scans//batch-0042/converted\\tiles\\level-03\\..\\level-04\\block-0017\\"
    u"extra-folder-name-21\\attributes\\intensity.bin ";

void Normalise(benchmark::State& state, const WChar* text) {
  WString out;
  out.reserve(KvFileName::kMaxPath);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    KvFileName::FixPathName(out, text, false);
    benchmark::DoNotOptimize(out.data());
  }
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["path_chars"] = static_cast<double>(std::char_traits<WChar>::length(text));
  state.counters["heap_allocations_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_FixPathName40(benchmark::State& state) { Normalise(state, kShortPath); }
void BM_FixPathName200(benchmark::State& state) { Normalise(state, kLongPath); }

void Configure(benchmark::internal::Benchmark* b) {
  if (platform::GetEnv("KOVRANE_BENCH_SMOKE")) b->Iterations(1000);
}

BENCHMARK(BM_FixPathName40)->Apply(Configure);
BENCHMARK(BM_FixPathName200)->Apply(Configure);

}  // namespace

BENCHMARK_MAIN();
