// Reading a whole object from a local file data source, and through a web account's "file:" URL,
// against read(2) of the same file into one buffer. The file is 256 MiB (4 MiB with
// KOVRANE_BENCH_SMOKE=1) and stays in the page cache, so the figures compare the copying and
// allocation of each road. Prints the time ratios (data source / read(2), web account's "file:"
// read / read(2)).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kovrane/data_sources/data_source_manager.h>
#include <kovrane/platform/paths.h>
#include "bench_support.h"
#include "test_support/temp_folder.h"

namespace {

size_t ObjectSize() { return bench_support::Smoke() ? (size_t{4} << 20) : (size_t{256} << 20); }

struct Object {
  test_support::TempFolder folder{"kv_ds_bench_"};
  std::filesystem::path file = folder / "object.rmz";
  Object() {
    std::vector<char> chunk(1 << 20);
    std::mt19937 random(7);
    for (char& c : chunk) c = static_cast<char>(random());
    std::ofstream out(file, std::ios::binary);
    for (size_t written = 0; written < ObjectSize(); written += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
};

void BM_ReadSyscall(benchmark::State& state) {
  const std::string path = bench_support::Shared<Object>().file.string();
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

// Whole reads of the object through a data source of the account `service`/`account`, whose
// prefix path is `prefix` (followed by the object's folder).
void ReadThrough(benchmark::State& state, const char16_t* service, const char16_t* account,
                 const std::u16string& prefix) {
  auto made = DataSourceManager::Get().getService(service)->getOrCreateAccount(account, u"", u"");
  made->setPrefixPath(DataSourceURL(prefix));
  auto source = made->getOrCreateDataSource(std::u16string(account) + u"-ds", DataSourceSession());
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

void BM_ReadDataSource(benchmark::State& state) {
  ReadThrough(state, u"DataSourceServiceFile", u"bench",
              platform::FromHostPath(bench_support::Shared<Object>().folder.path().string()));
}

// The web account's whole-object download of a "file:///C:/..." URL, which libcurl reads.
void BM_ReadWebAccountFile(benchmark::State& state) {
  std::u16string folder =
      platform::FromHostPath(bench_support::Shared<Object>().folder.path().string());
  for (char16_t& c : folder) {
    if (c == u'\\') c = u'/';
  }
  ReadThrough(state, u"DataSourceServiceCURL", u"bench-file-url", u"file:///" + folder);
}

void Runs(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  bench_support::RepeatedRuns(b, 5);
}
BENCHMARK(BM_ReadSyscall)->Apply(Runs);
BENCHMARK(BM_ReadDataSource)->Apply(Runs);
BENCHMARK(BM_ReadWebAccountFile)->Apply(Runs);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunAndPrintRatios(
      argc, argv, "Whole reads of a file",
      {{"file data source / read(2)", "BM_ReadDataSource", "BM_ReadSyscall", ""},
       {"web account \"file:\" read / read(2)", "BM_ReadWebAccountFile", "BM_ReadSyscall",
        "<= 1.2"}});
}
