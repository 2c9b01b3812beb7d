// Assembly of a TZV container from its part files against copies of the same bytes: four small
// parts and sixteen of 64 MiB, 1 GiB in all (four of 2 MiB with KOVRANE_BENCH_SMOKE=1), copied
// through the writer's 4 MiB buffers, with the part files deleted as they are copied, as the TZV
// writer does (deleteParts:1), and kept (deleteParts:0: the copy alone, as cp and dd do it).
//
// Counters: "speed_vs_cp" is the time of `cp` copying the finished container divided by the
// writer's time (1.0 = as fast as cp), "speed_vs_dd" the same for `dd bs=4M` (a plain read and
// write copy through a 4 MiB buffer). Each is the fastest of five runs, the sides alternating,
// every target a new file: the page cache and other work on the machine make single runs vary
// widely. Where cp copies inside the kernel (copy_file_range) it touches the bytes once, a
// read-and-write copy twice.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/strings.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include "halvorn_pointcloud_format_tzv/container_file_writer.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::Strings;
using halvorn_system_storage::CppFS;

namespace {

constexpr int kPiece = 1 << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeBytes(CppFS& fs, const String& name, int64_t size, int seed) {
  ABuffer piece(kPiece);
  for (int i = 0; i < kPiece; ++i) piece.set(i, i * 31 + seed);
  std::unique_ptr<halvorn_system_io::OutStream> out(fs.createOutputStream(name, false));
  for (int64_t done = 0; done < size; done += kPiece) {
    const int n = size - done < kPiece ? static_cast<int>(size - done) : kPiece;
    if (n == kPiece) {
      out->writeRange(&piece, 0, n);
    } else {
      for (int i = 0; i < n; ++i) out->write(piece.get(i));
    }
  }
  out->close();
}

// Runs a program (host paths in its arguments) and returns its time, or -1 when it failed.
double timeProgram(platform::Env* env, const std::vector<std::u16string>& arguments) {
  platform::ProcessOptions options;
  options.arguments = arguments;
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<platform::Process> process;
  if (!env->StartProcess(options, &process) || process->Wait(-1) != platform::WaitResult::kExited ||
      process->ExitCode() != 0) {
    return -1;
  }
  return secondsSince(start);
}

void BM_ContainerAssemblyVsCp(benchmark::State& state) {
  const bool deleteParts = state.range(0) != 0;
  platform::Env* env = platform::Env::Default();
  String folder;
  env->GetTempFolder(&folder);
  const bool smoke = platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value();
  const int bigParts = smoke ? 4 : 16;
  const int64_t bigSize = smoke ? (2LL << 20) : (64LL << 20);
  const int64_t total = bigParts * bigSize;
  const String target = folder + u"tzv_bench_container.tzv";
  const String copy = folder + u"tzv_bench_copy.tzv";
  const String hostTarget = Strings::fromUtf8(platform::ToHostPath(target));
  const String hostCopy = Strings::fromUtf8(platform::ToHostPath(copy));
  CppFS fs;

  AList<String> files;
  AList<String> names;
  for (int i = 0; i < 4 + bigParts; ++i) {
    files.add(folder + u"tzv_bench_part." + Strings::fromInt(i));
    names.add(Strings::fromInt(i) + (i < 4 ? u".directory" : u".geometry.data"));
  }
  auto makeParts = [&] {
    for (int i = 0; i < files.size(); ++i)
      writeBytes(fs, files.get(i), i >= 4 ? bigSize : 100 + i, i);
  };
  auto assemble = [&] {
    env->DeleteFile(target);
    auto start = std::chrono::steady_clock::now();
    ContainerFileWriter::write(&fs, &files, &names, deleteParts, target, u"TZV3", nullptr);
    return secondsSince(start);
  };
  auto cp = [&] {
    env->DeleteFile(copy);
    return timeProgram(env, {u"\\usr\\bin\\cp", hostTarget, hostCopy});
  };
  auto dd = [&] {
    env->DeleteFile(copy);
    return timeProgram(
        env, {u"\\usr\\bin\\dd", u"if=" + hostTarget, u"of=" + hostCopy, u"bs=4M", u"status=none"});
  };

  // The first large writes of a process pay for growing the page cache; no side is timed with
  // that cost.
  makeParts();
  assemble();
  cp();
  dd();
  double writerSeconds = 1e30, cpSeconds = 1e30, ddSeconds = 1e30;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    makeParts();
    state.ResumeTiming();
    // The container must exist before the copies run; they copy the one of the round before
    // when they go first.
    const bool writerFirst = round++ % 2 == 0;
    if (writerFirst) writerSeconds = std::min(writerSeconds, assemble());
    const double c = cp(), d = dd();
    if (c < 0 || d < 0) {
      state.SkipWithError("cp or dd failed");
      break;
    }
    cpSeconds = std::min(cpSeconds, c);
    ddSeconds = std::min(ddSeconds, d);
    if (!writerFirst) writerSeconds = std::min(writerSeconds, assemble());
  }
  env->DeleteFile(target);
  env->DeleteFile(copy);
  const double mib = static_cast<double>(total) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * total);
  state.counters["speed_vs_cp"] = cpSeconds / writerSeconds;
  state.counters["speed_vs_dd"] = ddSeconds / writerSeconds;
  state.counters["writer_MiB_per_s"] = mib / writerSeconds;
  state.counters["cp_MiB_per_s"] = mib / cpSeconds;
  state.counters["dd_MiB_per_s"] = mib / ddSeconds;
}

}  // namespace

BENCHMARK(BM_ContainerAssemblyVsCp)
    ->ArgName("deleteParts")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_MAIN();
