// UTF-16 to UTF-8 and UTF-8 to UTF-16 of KvStringUtilities against ICU called directly, for
// ASCII and mixed text of 16 units, 1 Ki units and 16 Mi units (64 Ki with
// KOVRANE_BENCH_SMOKE=1). Our conversions take terminated text, as their callers hand it; ICU gets
// the length and an output sized once for the most the text can take. Prints each time ratio
// (ours / ICU).
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include "bench_support.h"

namespace {

// Only the pointer is passed, so the conversion has to find the terminating zero itself, and a
// zero unit inside `text` would end it early. The output is made anew in every pass, so its
// allocation is timed, as it is in the ICU counterpart.
void WCharToUtf8Ours(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    Utf8String out;
    KvStringUtilities::WCharToUtf8(out, text.c_str());
    benchmark::DoNotOptimize(out.data());
  }
}

void WCharToUtf8Icu(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    // One UTF-16 unit takes at most 3 UTF-8 bytes: a surrogate pair gives 4 bytes for 2 units, and
    // the substitute U+FFFD takes 3. 16 units thus get 48 bytes, and ICU cannot run out of room.
    std::string out(3 * text.size(), '\0');
    int32_t length = 0;
    // ICU returns at once when it is handed a failed code, so each pass starts from U_ZERO_ERROR.
    UErrorCode err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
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
    // No UTF-8 sequence gives more units than it has bytes (1 to 3 bytes give 1 unit, 4 bytes give
    // 2), so the byte count is room enough.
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
    // The extra unit leaves room for the terminating zero even when every byte gives a unit.
    std::vector<char16_t> out(text.size() + 1);
    int32_t length = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &err);
    // Keeps the zero after the text: 16 ASCII bytes give a length of 16 and a vector of 17 units.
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
  // Both lambdas share ownership of the text, because the benchmarks run after Register has
  // returned; the pair also reads one copy of a large text instead of two.
  auto shared = std::make_shared<Text>(std::move(text));
  const Pair pair{name, name + "_Icu"};
  benchmark::RegisterBenchmark(pair.ours.c_str(), [shared, ours](benchmark::State& s) {
    ours(s, *shared);
  })->Apply(bench_support::Repeated);
  benchmark::RegisterBenchmark(pair.icu.c_str(), [shared, icu](benchmark::State& s) {
    icu(s, *shared);
  })->Apply(bench_support::Repeated);
  g_pairs.push_back(pair);
}

// Three sizes, two kinds of text and three conversions make 18 pairs, named like
// "WCharToUtf8_Ascii/16" and "WCharToUtf8_Ascii/16_Icu". The size is part of the name, so a smoke
// run has other names for its largest texts.
void RegisterAll() {
  const size_t large = bench_support::Smoke() ? (size_t{64} << 10) : (size_t{16} << 20);
  for (size_t size : {size_t{16}, size_t{1024}, large}) {
    for (bool mixed : {false, true}) {
      const std::string suffix = std::string(mixed ? "_Mixed/" : "_Ascii/") + std::to_string(size);
      Register("WCharToUtf8" + suffix, bench_support::Utf16Text(mixed, size), WCharToUtf8Ours,
               WCharToUtf8Icu);
      Register("Utf8ToWChar" + suffix, bench_support::Utf8Text(mixed, size), Utf8ToWCharOurs,
               Utf8ToWCharIcu);
      Register("Utf8ToUtf16" + suffix, bench_support::Utf8Text(mixed, size), Utf8ToUtf16Ours,
               Utf8ToUtf16Icu);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the loop below, which reads the pairs that registration puts into g_pairs.
  RegisterAll();
  std::vector<bench_support::Ratio> ratios;
  for (const Pair& pair : g_pairs) ratios.push_back({pair.ours, pair.ours, pair.icu, "<= 1.1"});
  return bench_support::RunAndPrintRatios(argc, argv, "UTF conversions, ours / ICU", ratios);
}
