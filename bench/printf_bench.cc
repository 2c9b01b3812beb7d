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
#include <cwchar>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include "bench_support.h"

namespace {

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

// A benchmark of the statements `...`, which format into `buffer` (256 units of `Char`) or a
// string of their own, with the arguments of the round `r`.
#define FORMAT_BENCH(Name, Char, ...)       \
  void BM_##Name(benchmark::State& state) { \
    Round r;                                \
    Char buffer[256];                       \
    for (auto _ : state) {                  \
      __VA_ARGS__;                          \
      benchmark::DoNotOptimize(buffer);     \
    }                                       \
  }                                         \
  BENCHMARK(BM_##Name)->Apply(bench_support::Repeated);

// One conversion alone, ours and snprintf.
#define CONVERSION(Name, fmt, ...)                                                   \
  FORMAT_BENCH(Ours_##Name, char,                                                    \
               KvStringUtilities::Snprintf(buffer, sizeof buffer, fmt, __VA_ARGS__)) \
  FORMAT_BENCH(Snprintf_##Name, char, std::snprintf(buffer, sizeof buffer, fmt, __VA_ARGS__))

CONVERSION(d, "%d", r.Next())
CONVERSION(s, "%s", kName + (r.Next() & 3))
FORMAT_BENCH(Ours_ls, char,
             KvStringUtilities::Snprintf(buffer, sizeof buffer, "%ls", kWideName + (r.Next() & 3)))
FORMAT_BENCH(Snprintf_ls, char,
             std::snprintf(buffer, sizeof buffer, "%ls", kWcharName + (r.Next() & 3)))
CONVERSION(f3, "%.3f", r.Scaled(kFixed))
CONVERSION(g, "%g", r.Scaled(kGeneral))
CONVERSION(08x, "%08x", kHex + r.Next())

// The whole mix; {fmt} gets each text in its format's width.
#define MIX_ARGS r.Next(), kName, kWideName, r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i
#define FMT_MIX_ARGS(text) r.Next(), text, text, r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i
FORMAT_BENCH(Ours_Mix, char,
             KvStringUtilities::Snprintf(buffer, sizeof buffer, "%d %s %ls %.3f %g %08x", MIX_ARGS))
FORMAT_BENCH(Snprintf_Mix, char,
             std::snprintf(buffer, sizeof buffer, "%d %s %ls %.3f %g %08x", r.Next(), kName,
                           kWcharName, r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i))
FORMAT_BENCH(Fmt_Mix, char,
             fmt::format_to_n(buffer, sizeof buffer - 1, "{} {} {} {:.3f} {:g} {:08x}",
                              FMT_MIX_ARGS(kName)))
FORMAT_BENCH(OursString_Mix, char, Utf8PrintfString s("%d %s %ls %.3f %g %08x", MIX_ARGS);
             benchmark::DoNotOptimize(s.data()))
FORMAT_BENCH(FmtString_Mix, char,
             std::string s = fmt::format("{} {} {} {:.3f} {:g} {:08x}", FMT_MIX_ARGS(kName));
             benchmark::DoNotOptimize(s.data()))
// Wide formats: "%hs" is 8-bit text in ours, "%s" in swprintf.
FORMAT_BENCH(OursWide_Mix, WChar,
             KvStringUtilities::Snwprintf(buffer, 256, u"%d %hs %ls %.3f %g %08x", MIX_ARGS))
FORMAT_BENCH(Swprintf_Mix, wchar_t,
             std::swprintf(buffer, 256, L"%d %s %ls %.3f %g %08x", r.Next(), kName, kWcharName,
                           r.Scaled(kFixed), r.Scaled(kGeneral), kHex + r.i))
FORMAT_BENCH(FmtWide_Mix, wchar_t,
             fmt::format_to_n(buffer, 255, L"{} {} {} {:.3f} {:g} {:08x}",
                              FMT_MIX_ARGS(kWcharName)))

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench_support::Ratio> ratios;
  const char* conversions[][2] = {{"d", "%d"}, {"s", "%s"},     {"ls", "%ls"}, {"f3", "%.3f"},
                                  {"g", "%g"}, {"08x", "%08x"}, {"Mix", "mix"}};
  for (const auto& c : conversions) {
    ratios.push_back({std::string(c[1]) + " / snprintf", std::string("BM_Ours_") + c[0],
                      std::string("BM_Snprintf_") + c[0], "<= 1"});
  }
  ratios.push_back({"mix / fmt::format_to_n", "BM_Ours_Mix", "BM_Fmt_Mix", "<= 1.2"});
  ratios.push_back(
      {"mix, string / fmt::format", "BM_OursString_Mix", "BM_FmtString_Mix", "<= 1.2"});
  ratios.push_back({"wide mix / swprintf", "BM_OursWide_Mix", "BM_Swprintf_Mix", "<= 1"});
  ratios.push_back(
      {"wide mix / fmt::format_to_n (wchar_t)", "BM_OursWide_Mix", "BM_FmtWide_Mix", "<= 1.2"});
  return bench_support::RunAndPrintRatios(argc, argv, "printf-style formatting", ratios);
}
