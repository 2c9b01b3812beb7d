// Shared by the benchmarks that compare a road of ours with an anchor: smoke mode, many short
// interleaved runs, sample text, and a main that prints the time ratios of the fastest runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fastest_run_reporter.h"

namespace bench_support {

// KOVRANE_BENCH_SMOKE is set (scripts/test): one short run of each, on less data.
inline bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

// Many short runs (`runs` of at least 50 ms; one in smoke mode): the fastest of each is the one
// least disturbed by other work.
inline void RepeatedRuns(benchmark::internal::Benchmark* b, int runs) {
  if (Smoke()) {
    b->Repetitions(1)->MinTime(0.01);
  } else {
    b->Repetitions(runs)->MinTime(0.05);
  }
}
inline void Repeated(benchmark::internal::Benchmark* b) { RepeatedRuns(b, 30); }

// The one T of the process (a fixture that is costly to make), made on first use.
template <typename T>
T& Shared() {
  static T object;
  return object;
}

// Text of `size` units that repeats a sentence, ASCII or mixed (units of one to four bytes in
// UTF-8, a surrogate pair in UTF-16), cut where a character ends.
inline std::string Utf8Text(bool mixed, size_t bytes) {
  const std::string piece = mixed
                                ? "Gr\xc3\xbc\xc3\x9f"
                                  "e \xe2\x82\xac 5, \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ok. "
                                : "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < bytes) text += piece;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}
inline std::u16string Utf16Text(bool mixed, size_t units) {
  const std::u16string piece = mixed ? u"Gr\u00fc\u00dfe \u20ac 5, \u65e5\u672c \U0001F600 ok. "
                                     : u"The quick brown fox jumps over the lazy dog. ";
  std::u16string text;
  while (text.size() < units) text += piece;
  size_t end = units;
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  text.resize(end);
  return text;
}

// A time ratio to print: the benchmark of ours over the anchor's, with its goal (may be empty).
struct Ratio {
  std::string label;
  std::string ours;
  std::string anchor;
  std::string goal;
};

// Runs the benchmarks asked for, the rounds of all of them interleaved so that a change of the
// machine's load falls on each, then prints under `title` each ratio of the fastest runs whose
// two benchmarks ran.
inline int RunAndPrintRatios(int argc, char** argv, const char* title,
                             const std::vector<Ratio>& ratios) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s (time of ours / time of the anchor, fastest runs):\n", title);
  for (const Ratio& ratio : ratios) {
    const double ours = reporter.fastest(ratio.ours), anchor = reporter.fastest(ratio.anchor);
    if (ours <= 0 || anchor <= 0) continue;
    std::printf("%-44s %6.2f", ratio.label.c_str(), ours / anchor);
    if (!ratio.goal.empty()) std::printf("  (goal %s)", ratio.goal.c_str());
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
