// UTF-16 to UTF-8 and UTF-8 to UTF-16 of KvStringUtilities against ICU called directly, for
// ASCII and mixed text of 16 units, 1 Ki units and 16 Mi units (64 Ki with
// KOVRANE_BENCH_SMOKE=1). Our conversions take terminated text, as their callers hand it; ICU gets
// the length and an output sized once for the most the text can take. Prints each time ratio
// (ours / ICU).
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/string_utilities.h"
#include "base/strings.h"
#include "fastest_run_reporter.h"

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

std::string MakeUtf8(bool mixed, size_t bytes) {
  const std::string piece = mixed ? "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac 5, \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 ok. "
                                  : "The quick brown fox jumps over the lazy dog. ";
  std::string text;
  while (text.size() < bytes) text += piece;
  // Cut at a character boundary.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::u16string MakeUtf16(bool mixed, size_t units) {
  const std::u16string piece = mixed ? u"Gr\u00fc\u00dfe \u20ac 5, \u65e5\u672c \U0001F600 ok. "
                                     : u"The quick brown fox jumps over the lazy dog. ";
  std::u16string text;
  while (text.size() < units) text += piece;
  size_t end = units;
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  text.resize(end);
  return text;
}

void WCharToUtf8Ours(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    Utf8String out;
    KvStringUtilities::WCharToUtf8(out, text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void WCharToUtf8Icu(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    std::string out(3 * text.size(), '\0');
    int32_t length = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &err);
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
}

void Utf8ToWCharOurs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    WString out;
    KvStringUtilities::Utf8ToWChar(out, text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void Utf8ToWCharIcu(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &err);
    out.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(out.data());
  }
}

// Into a vector that ends with a zero unit.
void Utf8ToUtf16Ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Utf16Buffer out;
    KvStringUtilities::Utf8ToUtf16(out, text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void Utf8ToUtf16Icu(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::vector<char16_t> out(text.size() + 1);
    int32_t length = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &err);
    out.resize(static_cast<size_t>(length) + 1);
    benchmark::DoNotOptimize(out.data());
  }
}

struct Pair {
  std::string ours, icu;
};
std::vector<Pair> g_pairs;

template <typename Text>
void Register(const std::string& name, Text text, void (*ours)(benchmark::State&, const Text&),
              void (*icu)(benchmark::State&, const Text&)) {
  auto shared = std::make_shared<Text>(std::move(text));
  const int repetitions = Smoke() ? 1 : 5;
  const Pair pair{name, name + "_Icu"};
  benchmark::RegisterBenchmark(pair.ours.c_str(), [shared, ours](benchmark::State& s) {
    ours(s, *shared);
  })->Repetitions(repetitions);
  benchmark::RegisterBenchmark(pair.icu.c_str(), [shared, icu](benchmark::State& s) {
    icu(s, *shared);
  })->Repetitions(repetitions);
  g_pairs.push_back(pair);
}

void RegisterAll() {
  const size_t large = Smoke() ? (size_t{64} << 10) : (size_t{16} << 20);
  for (size_t size : {size_t{16}, size_t{1024}, large}) {
    for (bool mixed : {false, true}) {
      const std::string suffix = std::string(mixed ? "_Mixed/" : "_Ascii/") + std::to_string(size);
      Register("WCharToUtf8" + suffix, MakeUtf16(mixed, size), WCharToUtf8Ours, WCharToUtf8Icu);
      Register("Utf8ToWChar" + suffix, MakeUtf8(mixed, size), Utf8ToWCharOurs, Utf8ToWCharIcu);
      Register("Utf8ToUtf16" + suffix, MakeUtf8(mixed, size), Utf8ToUtf16Ours, Utf8ToUtf16Icu);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime ratios, ours / ICU (goal <= 1.1; fastest runs):\n");
  for (const Pair& pair : g_pairs) {
    const double ours = reporter.fastest(pair.ours), icu = reporter.fastest(pair.icu);
    if (ours > 0 && icu > 0) std::printf("%-28s %6.2f\n", pair.ours.c_str(), ours / icu);
  }
  benchmark::Shutdown();
  return 0;
}
