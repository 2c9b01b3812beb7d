// Formatting and conversion speed of the string layer, against the C library and ICU; and the heap
// use of formatting. Prints each ratio after the runs.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include "../base/src/stricmp_paths.h"
#include "bench_support.h"

namespace {
// Times the string layer's formatting, UTF-8 conversion and case-insensitive comparison beside
// snprintf, ICU and strcasecmp, and counts the heap blocks that formatting takes. The replaced
// operator new feeds one shared counter, which the allocation benchmark reads before and after its
// calls. main runs the benchmarks through RatioReporter, which keeps the fastest time under each
// benchmark's name and prints the ratios once all runs are done. The names looked up there must
// match the registered ones, because a pair with a missing half is left out without a message.
std::atomic<long> g_allocations{0};
}

// Counts every heap block the process takes through operator new (kovraneAllocator_new included).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  // Relaxed order is enough, as only the number matters and no other data depends on it. The
  // default operator new[] calls this function, so array blocks are counted as well.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Blocks come from malloc in the operator above, so both forms of delete must hand them to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using bench_support::Smoke;

// The machine may be shared: each timed benchmark runs several times and the ratios take the
// fastest run of each.
void Repeated(benchmark::internal::Benchmark* b) { b->Repetitions(Smoke() ? 1 : 5); }

// The same text in UTF-16 and in bytes: the string layer's benchmarks take the wide one, snprintf
// the narrow one.
const char16_t* kWideName = u"Project Alpha";
const char* kName = "Project Alpha";

// The string is built anew in each pass, so its construction and destruction are timed too. The
// counter changes the text from pass to pass.
void BM_Utf8PrintfString(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    Utf8PrintfString s("%ls: %d of %d documents (%s)", kWideName, ++i, 1000, "running");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Utf8PrintfString)->Apply(Repeated);

void BM_WPrintfString(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    WPrintfString s(u"%ls: %d of %d documents (%ls)", kWideName, ++i, 1000, u"running");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_WPrintfString)->Apply(Repeated);

// The reference writes to a stack buffer and converts no UTF-16, so the string layer's extra work
// counts against it in the ratio.
void BM_snprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%s: %d of %d documents (%s)", kName, ++i, 1000,
                  "running");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_snprintf)->Apply(Repeated);

std::string MakeText(bool mixed) {
  return bench_support::Utf8Text(mixed, Smoke() ? 16 * 1024 : 1024 * 1024);
}

// The output is declared inside the loop, so getting its memory is part of the time, as it is in
// the ICU version.
void Utf8ToWCharOurs(benchmark::State& state, bool mixed) {
  const std::string text = MakeText(mixed);
  for (auto _ : state) {
    WString out;
    KvStringUtilities::Utf8ToWChar(out, text.c_str(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not output units, so the throughput of both versions has the same base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ICU directly: an output of the input's size (UTF-8 never needs more units than bytes), one call.
void Utf8ToWCharIcu(benchmark::State& state, bool mixed) {
  const std::string text = MakeText(mixed);
  for (auto _ : state) {
    // Filling the string with zeros is part of the ICU side's time, since the call needs existing
    // room to write into.
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    // ICU functions return without working when the code passed in already holds a failure, so it
    // must start as U_ZERO_ERROR in each pass.
    UErrorCode err = U_ZERO_ERROR;
    // Malformed sequences become U+FFFD instead of failing the call.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &err);
    // Text beyond ASCII gives fewer units than bytes, for example one unit for the two bytes of an
    // "é", so the unused tail is cut off.
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Utf8ToWChar_Ascii(benchmark::State& state) { Utf8ToWCharOurs(state, false); }
void BM_Icu_Ascii(benchmark::State& state) { Utf8ToWCharIcu(state, false); }
void BM_Utf8ToWChar_Mixed(benchmark::State& state) { Utf8ToWCharOurs(state, true); }
void BM_Icu_Mixed(benchmark::State& state) { Utf8ToWCharIcu(state, true); }
BENCHMARK(BM_Utf8ToWChar_Ascii)->Apply(Repeated);
BENCHMARK(BM_Icu_Ascii)->Apply(Repeated);
BENCHMARK(BM_Utf8ToWChar_Mixed)->Apply(Repeated);
BENCHMARK(BM_Icu_Mixed)->Apply(Repeated);

// A result of 510 bytes (the most that fits the inline scratch bytes), into strings and buffers
// that already have room: no heap block at all.
void BM_Format510Allocations(benchmark::State& state) {
  // The rest of the format adds 24 bytes: ":" 1, "name" 4, " " 1, "12" 2, " of " 4, "345678" 6, "
  // " 1 and "1.250" 5. With 486 that makes 510.
  const std::string pad(486, 'x');
  Utf8String s;
  // Room is reserved before the loop, so a block counted later comes from the formatting itself
  // and not from a growing result.
  s.reserve(1024);
  WString w;
  w.reserve(1024);
  char buffer[600];
  long allocations = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    s.Sprintf("%s:%ls %d of %d %.3f", pad.c_str(), u"name", 12, 345678, 1.25);
    KvStringUtilities::Snprintf(buffer, sizeof buffer, "%s:%ls %d of %d %.3f", pad.c_str(), u"name",
                                12, 345678, 1.25);
    // Skipping 240 of the 486 characters leaves 246; the space and five digits bring the result to
    // 252 units.
    w.Sprintf(u"%hs %d", pad.c_str() + 240, 12345);  // 240 + 6 units, inline
    // The difference spans just the three calls, so what the benchmark library allocates between
    // passes stays out.
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  // Guards the arithmetic above: if the format or an argument changes, the run fails instead of
  // measuring another length.
  if (s.size() != 510 || std::strlen(buffer) != 510) state.SkipWithError("not a 510-byte result");
  // One operation is a whole pass, so the figure is the blocks taken by all three formatting calls
  // together.
  state.counters["allocations_per_op"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Format510Allocations);

// Case-insensitive comparison of names: ASCII against the C library's strcasecmp, and non-ASCII
// text (the path through UTF-16).
const char* kNames[][2] = {
    {"PointCloudExporterKovraneTZVR02.dll", "pointcloudexporterkovranetzvr02.DLL"},
    {"KovraneR02.dll", "KOVRANER02.DLL"},
    {"TesmoBridgeGetAffinityHost.exe", "TesmoBridgeAssign.exe"},
    {"Software\\Kovrane\\TesmoBridges", "software\\kovrane\\tesmobridges"},
};
// The literals are split after \x9f because the following "e" is a hexadecimal digit and would
// otherwise be read as part of the escape.
const char* kNonAscii[][2] = {
    {"Stra\xc3\x9f"
     "e M\xc3\xbcller \xc3\x89tude.rmz",
     "stra\xc3\x9f"
     "e m\xc3\xbcller \xc3\xa9tude.RMZ"},
    {"\xe6\x97\xa5\xe6\x9c\xac.dll", "\xe6\x97\xa5\xe6\x9c\xac.DLL"},
};

// Copies made at run time, so that no comparison can be folded by the compiler.
template <size_t N>
std::vector<std::string> Copies(const char* (&pairs)[N][2]) {
  // Pairs are laid out flat, pair k at positions 2k and 2k + 1, which is the layout ComparePairs
  // steps through.
  std::vector<std::string> texts;
  for (const auto& pair : pairs) {
    texts.emplace_back(pair[0]);
    texts.emplace_back(pair[1]);
  }
  return texts;
}

// One iteration compares all the pairs, so times are comparable only between runs over the same
// list.
template <typename Compare>
void ComparePairs(benchmark::State& state, const std::vector<std::string>& texts, Compare compare) {
  for (auto _ : state) {
    // Writing the limit as i + 1 < size avoids the unsigned wraparound that size - 1 would give
    // for an empty list.
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
      const char* a = texts[i].c_str();
      const char* b = texts[i + 1].c_str();
      // Hiding the pointers from the optimizer keeps it from moving a comparison out of the loop
      // as a constant result.
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      benchmark::DoNotOptimize(compare(a, b));
    }
  }
}

void BM_Stricmp_Ascii(benchmark::State& state) {
  ComparePairs(state, Copies(kNames),
               [](const char* a, const char* b) { return KvStringUtilities::Stricmp(a, b); });
}
BENCHMARK(BM_Stricmp_Ascii)->Apply(Repeated);

// The same on each path Stricmp has, forced for the run (the processor's own choice is the one
// above); a path this processor lacks is skipped.
template <kvstricmp::Path kPath>
void BM_Stricmp_Ascii_Path(benchmark::State& state) {
  // UsePath changes a setting that outlives this function, and Stricmp then follows it; false
  // means the path cannot be used.
  if (!kvstricmp::UsePath(kPath)) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  ComparePairs(state, Copies(kNames),
               [](const char* a, const char* b) { return KvStringUtilities::Stricmp(a, b); });
  // Puts the processor's own choice back. Without this, BM_Stricmp_NonAscii, registered later,
  // would run with the last forced path.
  kvstricmp::UsePath(kvstricmp::ChosenPath());
}
// The explicit name replaces the template spelling, so that PrintRatios can find the result by a
// plain string.
BENCHMARK_TEMPLATE(BM_Stricmp_Ascii_Path, kvstricmp::Path::kAvx512)
    ->Name("BM_Stricmp_Ascii_Avx512")
    ->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_Stricmp_Ascii_Path, kvstricmp::Path::kAvx2)
    ->Name("BM_Stricmp_Ascii_Avx2")
    ->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_Stricmp_Ascii_Path, kvstricmp::Path::kSse2)
    ->Name("BM_Stricmp_Ascii_Sse2")
    ->Apply(Repeated);
BENCHMARK_TEMPLATE(BM_Stricmp_Ascii_Path, kvstricmp::Path::kGeneral)
    ->Name("BM_Stricmp_Ascii_General")
    ->Apply(Repeated);

void BM_strcasecmp(benchmark::State& state) {
  ComparePairs(state, Copies(kNames),
               [](const char* a, const char* b) { return strcasecmp(a, b); });
}
BENCHMARK(BM_strcasecmp)->Apply(Repeated);

void BM_Stricmp_NonAscii(benchmark::State& state) {
  ComparePairs(state, Copies(kNonAscii),
               [](const char* a, const char* b) { return KvStringUtilities::Stricmp(a, b); });
}
BENCHMARK(BM_Stricmp_NonAscii)->Apply(Repeated);

// Keeps the fastest time per iteration of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Averages and other aggregates are passed over, and so are failed or skipped runs, whose time
  // could otherwise pass for the fastest.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The function name has no suffix such as "/repeats:5", so the repetitions share one entry
      // and the lookups below stay simple.
      const std::string& name = run.run_name.function_name;
      const double time = run.GetAdjustedRealTime();
      auto it = times_.find(name);
      if (it == times_.end() || time < it->second) times_[name] = time;
      // Counters are kept by counter name alone and the last value wins, so a counter read later
      // must be set by one benchmark only.
      for (const auto& [counter_name, counter] : run.counters)
        counters_[counter_name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // Here lower is better: 150 ns against 100 ns prints 1.50x. A benchmark filtered out or
    // skipped has no entry, and its line is not printed.
    auto ratio = [&](const char* label, const char* ours, const char* reference, const char* goal) {
      auto a = times_.find(ours), b = times_.find(reference);
      if (a == times_.end() || b == times_.end() || a->second <= 0) return;
      std::printf("%-52s %6.2fx  (goal %s)\n", label, a->second / b->second, goal);
    };
    std::printf("\nRatios (time of ours / time of the reference):\n");
    ratio("Utf8PrintfString / snprintf", "BM_Utf8PrintfString", "BM_snprintf", "<= 1.5");
    ratio("WPrintfString / snprintf", "BM_WPrintfString", "BM_snprintf", "<= 2");
    std::printf("Speed relative to ICU directly (reference time / ours):\n");
    // Turned the other way round from the lambda above, so higher is better: 100 ns against ICU's
    // 95 ns prints 0.95x.
    auto speed = [&](const char* label, const char* ours, const char* reference) {
      auto a = times_.find(ours), b = times_.find(reference);
      if (a == times_.end() || b == times_.end() || a->second <= 0) return;
      std::printf("%-52s %6.2fx  (goal >= 0.9)\n", label, b->second / a->second);
    };
    speed("Utf8ToWChar, ASCII", "BM_Utf8ToWChar_Ascii", "BM_Icu_Ascii");
    speed("Utf8ToWChar, mixed text", "BM_Utf8ToWChar_Mixed", "BM_Icu_Mixed");
    std::printf("Speed relative to strcasecmp (reference time / ours):\n");
    auto rel = [&](const char* label, const char* ours, const char* reference, const char* goal) {
      auto a = times_.find(ours), b = times_.find(reference);
      if (a == times_.end() || b == times_.end() || a->second <= 0) return;
      std::printf("%-52s %6.2fx  (goal %s)\n", label, b->second / a->second, goal);
    };
    rel("Stricmp, ASCII names", "BM_Stricmp_Ascii", "BM_strcasecmp", ">= 0.8");
    rel("  path forced: AVX-512", "BM_Stricmp_Ascii_Avx512", "BM_strcasecmp", ">= 0.8");
    rel("  path forced: AVX2", "BM_Stricmp_Ascii_Avx2", "BM_strcasecmp", ">= 0.8");
    rel("  path forced: SSE2", "BM_Stricmp_Ascii_Sse2", "BM_strcasecmp", ">= 0.8");
    rel("  path forced: general (no block path)", "BM_Stricmp_Ascii_General", "BM_strcasecmp",
        "none");
    // The reference time is for the four ASCII pairs, not for these two, and the line carries no
    // goal.
    rel("Stricmp, non-ASCII text (through UTF-16)", "BM_Stricmp_NonAscii", "BM_strcasecmp", "none");
    auto it = counters_.find("allocations_per_op");
    if (it != counters_.end()) {
      std::printf("%-52s %6.2f   (goal 0)\n", "heap blocks per 510-byte formatting", it->second);
    }
  }

 private:
  // Times can be divided by each other because the benchmarks looked up here all keep the
  // library's default time unit.
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own options, such as a filter, out of the arguments, so it must come
  // before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the reporter's maps. The goals are only printed: missing one
  // does not change the exit code.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
