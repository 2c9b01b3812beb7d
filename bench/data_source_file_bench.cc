// Reading a whole object from a local file data source, and through a web account's "file:" URL,
// against read(2) of the same file into one buffer. The file is 256 MiB (4 MiB with
// KOVRANE_BENCH_SMOKE=1) and stays in the page cache, so the figures compare the copying and
// allocation of each road. Prints the throughput ratio (data source / read(2)) and the time
// ratio of the "file:" read (web account / read(2)).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_sources/data_source_manager.h"
#include "fastest_run_reporter.h"
#include "platform/paths.h"

namespace {

bool Smoke() { return std::getenv("KOVRANE_BENCH_SMOKE") != nullptr; }

size_t ObjectSize() { return Smoke() ? (size_t{4} << 20) : (size_t{256} << 20); }

struct Object {
  std::filesystem::path folder;
  std::filesystem::path file;
  Object() {
    folder = std::filesystem::temp_directory_path() /
             ("kv_ds_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    file = folder / "object.rmz";
    std::vector<char> chunk(1 << 20);
    std::mt19937 random(7);
    for (char& c : chunk) c = static_cast<char>(random());
    std::ofstream out(file, std::ios::binary);
    for (size_t written = 0; written < ObjectSize(); written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  ~Object() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Object& TheObject() {
  static Object object;
  return object;
}

void BM_ReadSyscall(benchmark::State& state) {
  const std::string path = TheObject().file.string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    size_t done = 0;
    while (done < static_cast<size_t>(size)) {
      const ssize_t got = ::read(fd, buffer.get() + done, size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
    if (done != ObjectSize()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize()));
}

void BM_ReadDataSource(benchmark::State& state) {
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceFile")
                     ->getOrCreateAccount(u"bench", u"", u"");
  std::u16string folder = platform::FromHostPath(TheObject().folder.string());
  account->setPrefixPath(DataSourceURL(folder));
  auto source = account->getOrCreateDataSource(u"bench-ds", DataSourceSession());
  for (auto _ : state) {
    auto buffer = std::make_shared<DataSourceBuffer>();
    if (!source->open(DataSourceURL(u"object.rmz"), DataSourceMode::Read).isOK() ||
        !source->read(buffer).isOK() || buffer->getBuffer()->size() != ObjectSize()) {
      state.SkipWithError("read failed");
    }
    source->close();
    benchmark::DoNotOptimize(buffer->getBuffer()->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize()));
}

// The web account's whole-object download of a "file:///C:/..." URL, which libcurl reads.
void BM_ReadWebAccountFile(benchmark::State& state) {
  auto account = DataSourceManager::Get()
                     .getService(u"DataSourceServiceCURL")
                     ->getOrCreateAccount(u"bench-file-url", u"", u"");
  std::u16string folder = platform::FromHostPath(TheObject().folder.string());
  for (char16_t& c : folder) {
    if (c == u'\\') c = u'/';
  }
  account->setPrefixPath(DataSourceURL(u"file:///" + folder));
  auto source = account->getOrCreateDataSource(u"bench-file-url-ds", DataSourceSession());
  for (auto _ : state) {
    auto buffer = std::make_shared<DataSourceBuffer>();
    if (!source->open(DataSourceURL(u"object.rmz"), DataSourceMode::Read).isOK() ||
        !source->read(buffer).isOK() || buffer->getBuffer()->size() != ObjectSize()) {
      state.SkipWithError("read failed");
    }
    source->close();
    benchmark::DoNotOptimize(buffer->getBuffer()->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ObjectSize()));
}

BENCHMARK(BM_ReadSyscall)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_ReadDataSource)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_ReadWebAccountFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double syscall = reporter.fastest("BM_ReadSyscall");
  const double dataSource = reporter.fastest("BM_ReadDataSource");
  if (syscall > 0 && dataSource > 0) {
    std::printf("throughput ratio data source / read(2): %.2f (fastest runs)\n", syscall / dataSource);
  }
  const double fileURL = reporter.fastest("BM_ReadWebAccountFile");
  if (syscall > 0 && fileURL > 0) {
    std::printf("time ratio web account \"file:\" read / read(2): %.2f (goal <= 1.2; fastest runs)\n",
                fileURL / syscall);
  }
  benchmark::Shutdown();
  return 0;
}
