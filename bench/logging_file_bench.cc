// Messages per second through the file provider (flushed per line) against spdlog's basic file
// sink flushing every message, with the same text, in the same run; and the cost of a message
// below its threshold.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <kovrane/logging/logger.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/unicode.h>

using namespace NativeLogging;

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

const char kText[] = "Affinity of connector TesmoBridgeForQelt to document 4711 is 3";

std::string TempFile(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// The file provider, active for the whole process, with INFO passing for "Bench".
ILogger* FileLogger() {
  static ILogger* logger = [] {
    std::string path = TempFile("kovrane_logging_bench.log");
    std::remove(path.c_str());
    LoggingConfig::SetOption(u"OUTPUT_FILE", platform::Utf8ToUtf16(path).c_str());
    LoggingConfig::SetOption(u"DEFAULT_SEVERITY", u"INFO");
    if (LoggingConfig::ActivateProvider(SIMPLE_FILE_PROVIDER) != 0) std::abort();
    return LoggingManager::GetLogger("Bench");
  }();
  return logger;
}

std::shared_ptr<spdlog::logger> SpdLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    std::string path = TempFile("kovrane_logging_bench_spdlog.log");
    std::remove(path.c_str());
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto made = std::make_shared<spdlog::logger>("Bench", sink);
    // The same line as the file provider: severity and namespace in columns, then the text.
    made->set_pattern("%-8l %-20n %v");
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return logger;
}

// Both in one benchmark, timed alternately, so that they share the disk's state.
void BM_FileProviderAgainstSpdlog(benchmark::State& state) {
  ILogger* ours = FileLogger();
  auto theirs = SpdLogger();
  const int batch = Smoke() ? 20 : 2000;
  double oursSeconds = 0;
  double theirsSeconds = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) ours->Info(kText);
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) theirs->info(kText);
    auto end = std::chrono::steady_clock::now();
    oursSeconds += std::chrono::duration<double>(middle - start).count();
    theirsSeconds += std::chrono::duration<double>(end - middle).count();
    messages += batch;
  }
  state.counters["kovrane_msgs_per_s"] = messages / oursSeconds;
  state.counters["spdlog_msgs_per_s"] = messages / theirsSeconds;
  // At least 1 is asked for: a flushed line costs no more than through spdlog.
  state.counters["ratio"] = theirsSeconds / oursSeconds;
}
BENCHMARK(BM_FileProviderAgainstSpdlog)->Unit(benchmark::kMillisecond);

void BM_BelowThresholdPrintf(benchmark::State& state) {
  ILogger* logger = FileLogger();
  int i = 0;
  for (auto _ : state) logger->DebugPrintf("%d %s %ls", ++i, kText, u"wide");
}
BENCHMARK(BM_BelowThresholdPrintf);

void BM_BelowThresholdPlain(benchmark::State& state) {
  ILogger* logger = FileLogger();
  for (auto _ : state) logger->Trace(kText);
}
BENCHMARK(BM_BelowThresholdPlain);

}  // namespace

BENCHMARK_MAIN();
