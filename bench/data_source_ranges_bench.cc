// Ranged reads of 64 KiB from nginx on loopback: 1,000 ranges (160 with KOVRANE_BENCH_SMOKE=1)
// through a web data source, one a call (readRange) and 16 a call (readRanges), against libcurl
// used directly: one reused easy handle for one range at a time, and a multi handle with 16
// reused easy handles for 16 at a time. Prints the time ratios (ours / libcurl).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/data_sources/data_source_curl.h>
#include <kovrane/data_sources/data_source_manager.h>
#include "fastest_run_reporter.h"
#include "servers.h"

namespace {

// Times two pairs that ask one nginx object for the same offsets: BM_CurlEasyRange with
// BM_ReadRange, a range at a time, and BM_CurlMultiRanges with BM_ReadRanges, in batches of 16.
// OffsetOf picks the offsets, and within a pair the bytes land in buffers of the same layout.
// Handles, sources and buffers are made before the timed loops. main starts the server before the
// first run and releases it after the last.
bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }
constexpr size_t kRange = 64 * 1024;
constexpr size_t kObjectSize = size_t{64} << 20;
constexpr int kParallel = 16;
int RangeCount() { return Smoke() ? 160 : 1000; }
// The object holds 1024 slots of kRange bytes, and an odd factor modulo 1024 repeats no slot for i
// below 1024. Successive reads jump about: i = 1 gives slot 751 (7919 - 7 * 1024), offset
// 49217536, and i = 2 gives slot 478. Offsets are multiples of kRange, so a range never passes the
// end of the object.
uint64_t OffsetOf(int i) { return (static_cast<uint64_t>(i) * 7919 * kRange) % kObjectSize; }

// Stopped by its process id when the program ends.
std::unique_ptr<data_source_servers::NginxServer> g_server;

data_source_servers::NginxServer& Server() {
  static auto* server = [] {
    g_server = std::make_unique<data_source_servers::NginxServer>();
    std::string object(kObjectSize, '\0');
    std::mt19937 random(13);
    for (char& c : object) c = static_cast<char>(random());
    g_server->Put("files/ranges.rmz", object);
    return g_server.get();
  }();
  return *server;
}

std::string ObjectURL() { return Server().url() + "/files/ranges.rmz"; }

// Where one transfer writes: data is borrowed memory with room for kRange bytes, and size counts
// the bytes received so far, so it must start at 0 for each transfer.
struct Window {
  uint8_t* data;
  size_t size;
};

size_t WriteToWindow(char* data, size_t size, size_t count, void* user) {
  auto* window = static_cast<Window*>(user);
  const size_t n = size * count;
  // Returning fewer bytes than were handed over makes libcurl fail the transfer. A server that
  // ignored the range and sent the whole object would thus be stopped before it wrote past the
  // window.
  if (window->size + n > kRange) return 0;
  std::memcpy(window->data + window->size, data, n);
  window->size += n;
  return n;
}

// An HTTP range includes its last byte, hence the - 1: offset 65536 gives "65536-131071".
std::string RangeText(uint64_t offset) {
  return std::to_string(offset) + "-" + std::to_string(offset + kRange - 1);
}

void BM_CurlEasyRange(benchmark::State& state) {
  std::vector<uint8_t> memory(kRange);
  CURL* easy = curl_easy_init();
  const std::string url = ObjectURL();
  for (auto _ : state) {
    for (int i = 0; i < RangeCount(); ++i) {
      Window window{memory.data(), 0};
      const std::string range = RangeText(OffsetOf(i));
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteToWindow);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &window);
      // The size is checked too, since a response shorter than the range can still end with
      // CURLE_OK.
      if (curl_easy_perform(easy) != CURLE_OK || window.size != kRange) {
        state.SkipWithError("range failed");
      }
    }
    benchmark::DoNotOptimize(memory.data());
  }
  curl_easy_cleanup(easy);
}

void BM_CurlMultiRanges(benchmark::State& state) {
  std::vector<uint8_t> memory(kRange * kParallel);
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies(kParallel);
  for (CURL*& easy : easies) easy = curl_easy_init();
  const std::string url = ObjectURL();
  for (auto _ : state) {
    // With 1,000 ranges the last batch starts at 992 and runs to 1007, so 63 batches read 1,008
    // ranges. BM_ReadRanges steps the same way, which keeps the work of the pair equal.
    for (int first = 0; first < RangeCount(); first += kParallel) {
      // libcurl holds the addresses of these windows while the transfers run, so they must outlive
      // the poll loop below.
      Window windows[kParallel];
      std::string ranges[kParallel];
      for (int j = 0; j < kParallel; ++j) {
        windows[j] = Window{memory.data() + j * kRange, 0};
        ranges[j] = RangeText(OffsetOf(first + j));
        curl_easy_setopt(easies[j], CURLOPT_URL, url.c_str());
        curl_easy_setopt(easies[j], CURLOPT_RANGE, ranges[j].c_str());
        curl_easy_setopt(easies[j], CURLOPT_WRITEFUNCTION, WriteToWindow);
        curl_easy_setopt(easies[j], CURLOPT_WRITEDATA, &windows[j]);
        curl_multi_add_handle(multi, easies[j]);
      }
      int running = 1;
      while (running != 0) {
        curl_multi_perform(multi, &running);
        // Sleeps until a socket is ready, for at most a second, instead of spinning on
        // curl_multi_perform.
        if (running != 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      int left = 0;
      // curl_multi_perform does not report the failure of a single transfer; that arrives only in
      // these messages.
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
          state.SkipWithError("range failed");
        }
      }
      for (int j = 0; j < kParallel; ++j) {
        // A finished handle must leave the multi handle before it can be added again for the next
        // batch. The connections stay in the multi handle's pool, so the next batch can reuse
        // them.
        curl_multi_remove_handle(multi, easies[j]);
        if (windows[j].size != kRange) state.SkipWithError("short range");
      }
    }
    benchmark::DoNotOptimize(memory.data());
  }
  for (CURL* easy : easies) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

std::shared_ptr<DataSource> OpenSource() {
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceCURL")
                     ->getOrCreateAccount(u"bench-ranges", u"", u"");
  const std::string url = Server().url();
  account->setPrefixPath(DataSourceURL(std::u16string(url.begin(), url.end())));
  auto source = account->getOrCreateDataSource(u"bench-ranges-ds", DataSourceSession());
  source->open(DataSourceURL(u"files/ranges.rmz"), DataSourceMode::Read);
  return source;
}

void BM_ReadRange(benchmark::State& state) {
  auto source = OpenSource();
  std::vector<uint8_t> memory(kRange);
  for (auto _ : state) {
    for (int i = 0; i < RangeCount(); ++i) {
      DataSourceRange range(OffsetOf(i), kRange, DataSourceBufferRaw(memory.data(), kRange));
      if (!source->readRange(range).isOK()) state.SkipWithError("range failed");
    }
    benchmark::DoNotOptimize(memory.data());
  }
}

void BM_ReadRanges(benchmark::State& state) {
  auto source = OpenSource();
  std::vector<uint8_t> memory(kRange * kParallel);
  for (auto _ : state) {
    for (int first = 0; first < RangeCount(); first += kParallel) {
      // Built within the timed loop, as the range texts and windows of BM_CurlMultiRanges are, so
      // both sides pay for preparing their requests.
      std::vector<DataSourceRange> ranges;
      for (int j = 0; j < kParallel; ++j) {
        ranges.emplace_back(OffsetOf(first + j), kRange,
                            DataSourceBufferRaw(memory.data() + j * kRange, kRange));
      }
      if (!source->readRanges(ranges).isOK()) state.SkipWithError("ranges failed");
    }
    benchmark::DoNotOptimize(memory.data());
  }
}

BENCHMARK(BM_CurlEasyRange)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_CurlMultiRanges)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadRanges)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Done before the server starts and before any handle is made, so that global set-up does not
  // fall to the first curl_easy_init.
  curl_global_init(CURL_GLOBAL_ALL);
  if (!Server().ok()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const char* ours, const char* anchor) {
    // A benchmark that was filtered out or failed has the time 0, and its ratio is then left out
    // rather than divided by zero. Otherwise 110 ms of ours against 100 ms prints 1.10.
    const double a = reporter.fastest(ours), b = reporter.fastest(anchor);
    if (a > 0 && b > 0) std::printf("%-48s %.2f (goal <= 1.1; fastest runs)\n", label, a / b);
  };
  ratio("time ratio readRange / libcurl reused easy handle", "BM_ReadRange", "BM_CurlEasyRange");
  ratio("time ratio readRanges / libcurl multi, 16 handles", "BM_ReadRanges", "BM_CurlMultiRanges");
  benchmark::Shutdown();
  // Comes after the last run; the pointer kept inside Server() is no longer valid from here on.
  g_server.reset();
  return 0;
}
