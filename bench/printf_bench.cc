// The printf-style engine (base/printf.h) against the C library and {fmt}, in one process: each
// conversion of the common mix alone and the whole mix, narrow formats into a caller buffer
// (KvStringUtilities::Snprintf against snprintf and fmt::format_to_n) and into a string
// (Utf8PrintfString against fmt::format), and wide formats (Snwprintf against swprintf and
// {fmt}'s wchar_t form). {fmt} converts no text between widths, so it is handed each text in the
// width of its format. Prints each time ratio (ours / anchor) from the fastest runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "base/string_utilities.h"
#include "base/strings.h"
#include "fastest_run_reporter.h"

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }
// Many short runs, interleaved: the fastest of each is the one least disturbed by other work.
void Repeated(benchmark::internal::Benchmark* b) {
  if (Smoke())
    b->Repetitions(1);
  else
    b->Repetitions(30)->MinTime(0.05);
}

const char* kName = "Project Alpha";
const char16_t* kWideName = u"Project Alpha";
const wchar_t* kWcharName = L"Project Alpha";
constexpr double kFixed = 1234.56789;
constexpr double kGeneral = 0.000123456789;
constexpr unsigned kHex = 0xBEEFu;

// Arguments that change each round, so that nothing is folded away.
struct Round {
  int i = 0;
  int Next() { return ++i & 0xFFFFF; }
  double Scaled(double d) { return d + (i & 7); }
};

// One conversion alone, ours and snprintf.
#define KV_CONVERSION(Name, fmt, ...)                                       \
  void BM_##Name(benchmark::State& state) {                                 \
    Round r;                                                                \
    char buffer[256];                                                       \
    for (auto _ : state) {                                                  \
      KvStringUtilities::Snprintf(buffer, sizeof buffer, fmt, __VA_ARGS__); \
      benchmark::DoNotOptimize(buffer);                                     \
    }                                                                       \
  }                                                                         \
  BENCHMARK(BM_##Name)->Apply(Repeated);

#define C_CONVERSION(Name, fmt, ...)                          \
  void BM_##Name(benchmark::State& state) {                   \
    Round r;                                                  \
    char buffer[256];                                         \
    for (auto _ : state) {                                    \
      std::snprintf(buffer, sizeof buffer, fmt, __VA_ARGS__); \
      benchmark::DoNotOptimize(buffer);                       \
    }                                                         \
  }                                                           \
  BENCHMARK(BM_##Name)->Apply(Repeated);

KV_CONVERSION(Ours_d, "%d", r.Next())
C_CONVERSION(Snprintf_d, "%d", r.Next())
KV_CONVERSION(Ours_s, "%s", kName + (r.Next() & 3))
C_CONVERSION(Snprintf_s, "%s", kName + (r.Next() & 3))
KV_CONVERSION(Ours_ls, "%ls", kWideName + (r.Next() & 3))
C_CONVERSION(Snprintf_ls, "%ls", kWcharName + (r.Next() & 3))
KV_CONVERSION(Ours_f3, "%.3f", r.Scaled(kFixed))
C_CONVERSION(Snprintf_f3, "%.3f", r.Scaled(kFixed))
KV_CONVERSION(Ours_g, "%g", r.Scaled(kGeneral))
C_CONVERSION(Snprintf_g, "%g", r.Scaled(kGeneral))
KV_CONVERSION(Ours_08x, "%08x", kHex + r.Next())
C_CONVERSION(Snprintf_08x, "%08x", kHex + r.Next())

// The whole mix.
#define MIX_ARGS r.Next(), kName, kWideName, r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i
KV_CONVERSION(Ours_Mix, "%d %s %ls %.3f %g %08x", MIX_ARGS)
C_CONVERSION(Snprintf_Mix, "%d %s %ls %.3f %g %08x", r.Next(), kName, kWcharName, r.Scaled(kFixed),
             r.Scaled(kGeneral), kHex + r.i)

void BM_Fmt_Mix(benchmark::State& state) {
  Round r;
  char buffer[256];
  for (auto _ : state) {
    fmt::format_to_n(buffer, sizeof buffer - 1, "{} {} {} {:.3f} {:g} {:08x}", r.Next(), kName,
                     kName, r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Fmt_Mix)->Apply(Repeated);

void BM_OursString_Mix(benchmark::State& state) {
  Round r;
  for (auto _ : state) {
    Utf8PrintfString s("%d %s %ls %.3f %g %08x", MIX_ARGS);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_OursString_Mix)->Apply(Repeated);

void BM_FmtString_Mix(benchmark::State& state) {
  Round r;
  for (auto _ : state) {
    std::string s = fmt::format("{} {} {} {:.3f} {:g} {:08x}", r.Next(), kName, kName,
                                r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FmtString_Mix)->Apply(Repeated);

// Wide formats: "%hs" is 8-bit text in ours, "%s" in swprintf.
void BM_OursWide_Mix(benchmark::State& state) {
  Round r;
  WChar buffer[256];
  for (auto _ : state) {
    KvStringUtilities::Snwprintf(buffer, 256, u"%d %hs %ls %.3f %g %08x", MIX_ARGS);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_OursWide_Mix)->Apply(Repeated);

void BM_Swprintf_Mix(benchmark::State& state) {
  Round r;
  wchar_t buffer[256];
  for (auto _ : state) {
    std::swprintf(buffer, 256, L"%d %s %ls %.3f %g %08x", r.Next(), kName, kWcharName,
                  r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Swprintf_Mix)->Apply(Repeated);

void BM_FmtWide_Mix(benchmark::State& state) {
  Round r;
  wchar_t buffer[256];
  for (auto _ : state) {
    fmt::format_to_n(buffer, 255, L"{} {} {} {:.3f} {:g} {:08x}", r.Next(), kWcharName, kWcharName,
                     r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_FmtWide_Mix)->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  // Rounds of ours and of the anchors interleave, so that a change of the machine's load falls on
  // both.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const char* ours, const char* anchor, const char* goal) {
    const double a = reporter.fastest(ours), b = reporter.fastest(anchor);
    if (a > 0 && b > 0) std::printf("%-40s %6.2f  (goal %s)\n", label, a / b, goal);
  };
  std::printf("\nTime ratios, ours / anchor (fastest runs):\n");
  const char* conversions[][2] = {{"d", "%d"}, {"s", "%s"},     {"ls", "%ls"}, {"f3", "%.3f"},
                                  {"g", "%g"}, {"08x", "%08x"}, {"Mix", "mix"}};
  for (const auto& c : conversions) {
    const std::string label = std::string(c[1]) + " / snprintf";
    ratio(label.c_str(), ("BM_Ours_" + std::string(c[0])).c_str(),
          ("BM_Snprintf_" + std::string(c[0])).c_str(), "<= 1");
  }
  ratio("mix / fmt::format_to_n", "BM_Ours_Mix", "BM_Fmt_Mix", "<= 1.2");
  ratio("mix, string / fmt::format", "BM_OursString_Mix", "BM_FmtString_Mix", "<= 1.2");
  ratio("wide mix / swprintf", "BM_OursWide_Mix", "BM_Swprintf_Mix", "<= 1");
  ratio("wide mix / fmt::format_to_n (wchar_t)", "BM_OursWide_Mix", "BM_FmtWide_Mix", "<= 1.2");
  return 0;
}
