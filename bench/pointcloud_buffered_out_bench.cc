// BufferedOutStream over a stored file against fwrite of the same bytes: 1 GiB in 64 KiB pieces
// through a 4 MiB buffer (a few MiB with KOVRANE_BENCH_SMOKE=1). The counter "speed_vs_fwrite"
// is fwrite's time divided by the stream's time (1.0 = as fast as fwrite).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>

using halvorn_system_io::BufferedOutStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ABuffer;
using halvorn_system_storage::CppFS;

namespace {

constexpr int kPiece = 64 * 1024;
constexpr int kBufferSize = 4 * 1024 * 1024;

int64_t totalBytes() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? (8LL << 20) : (1LL << 30); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BufferedOutStreamVsFwrite(benchmark::State& state) {
  platform::Env* env = platform::Env::Default();
  std::u16string folder;
  env->GetTempFolder(&folder);
  const std::u16string streamFile = folder + u"pc_bench_stream.bin";
  const std::u16string fwriteFile = folder + u"pc_bench_fwrite.bin";
  ABuffer piece(kPiece);
  for (int i = 0; i < kPiece; ++i) piece.set(i, i * 31 + 7);
  const int64_t total = totalBytes();
  double streamSeconds = 0, fwriteSeconds = 0;

  auto writeStream = [&] {
    CppFS fs;
    auto start = std::chrono::steady_clock::now();
    OutStream* out = new BufferedOutStream(fs.createOutputStream(streamFile, false), kBufferSize);
    for (int64_t done = 0; done < total; done += kPiece) out->writeRange(&piece, 0, kPiece);
    out->close();
    delete out;
    return secondsSince(start);
  };
  auto writeFwrite = [&] {
    auto start = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(platform::ToHostPath(fwriteFile).c_str(), "wb");
    for (int64_t done = 0; done < total; done += kPiece) std::fwrite(piece.data(), 1, kPiece, f);
    std::fclose(f);
    return secondsSince(start);
  };
  auto removeBoth = [&] {
    env->DeleteFile(streamFile);
    env->DeleteFile(fwriteFile);
  };

  // The first large write of a process pays for growing the page cache; neither side is timed
  // with that cost.
  writeStream();
  writeFwrite();
  removeBoth();
  int round = 0;
  for (auto _ : state) {
    // Alternate which side writes first.
    if (round++ % 2 == 0) {
      streamSeconds += writeStream();
      fwriteSeconds += writeFwrite();
    } else {
      fwriteSeconds += writeFwrite();
      streamSeconds += writeStream();
    }
    removeBoth();
  }
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["speed_vs_fwrite"] = fwriteSeconds / streamSeconds;
}

}  // namespace

BENCHMARK(BM_BufferedOutStreamVsFwrite)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_MAIN();
