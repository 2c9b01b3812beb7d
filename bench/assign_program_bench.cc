// The whole assignment program, TesmoBridgeAssign.exe, over a staging folder of 50,000 ".plx"
// documents with 3 installed connectors (copies of the test name connector, each in its pooled
// host), against the bare round trips of the same requests: three echo children, started once
// and kept running, asked in turn about each document and read through a buffer. The benchmark
// and everything it starts run on three CPUs. Program and anchor alternate, in the same run.
// Counters: "program_s" and "children_s" per run, "program_vs_children" (the fastest program run
// over the fastest anchor run, meant to stay at most 2.5), and "program_vs_children_at_once"
// against the three children asked about a document at once (all three requests written, then
// the three replies read). With KOVRANE_BENCH_SMOKE=1: 500 documents, one run.
//
// The second benchmark runs the program with 200 installed connectors over 300 documents, once
// as it is and once under a limit of 256 open descriptors (prlimit --nofile=256, soft and hard),
// which does not leave room for 200 hosts with two pipe ends each. Counters: "free_s" and
// "limited_s" per run, and "limited_vs_free", the fastest limited run over the fastest free run,
// meant to stay at most 2. With KOVRANE_BENCH_SMOKE=1: 5 documents, one run.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/hosts/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Smoke() { return platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value(); }

// build/bin, where the programs and connector libraries are.
fs::path BinFolder() {
  return fs::path(platform::ToHostPath(platform::GetProgramFile())).parent_path().parent_path() /
         "bin";
}

WString Win(const fs::path& path) { return WString(platform::FromHostPath(path.string())); }

// Keeps this process, and what it starts from now on, to the first three CPUs it may use.
bool UseThreeCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t three;
  CPU_ZERO(&three);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &three);
      ++taken;
    }
  }
  return taken == 3 && sched_setaffinity(0, sizeof three, &three) == 0;
}

// The staging folder, the connectors and the registry file that names them.
struct Setup {
  fs::path root;
  std::vector<std::string> documents;  // UTF-8, Windows form, as the program asks about them

  bool Make(size_t count,
            const std::vector<std::string>& connectors = {"PlxA", "PlxBb", "PlxCcc"}) {
    root = fs::temp_directory_path() /
           ("assign_program_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "stage" / "site");
    fs::create_directories(root / "connectors");
    std::string reg = "Windows Registry Editor Version 5.00\r\n";
    for (const std::string& name : connectors) {
      const fs::path library = root / "connectors" / (std::string(name) + ".dll");
      fs::copy_file(BinFolder() / "TestNameConnector.dll", library);
      reg += "\r\n[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\" + std::string(name) +
             "]\r\n\"BridgeLibraryPath\"=\"" + library.string() + "\"\r\n";
    }
    std::ofstream(root / "registry.reg", std::ios::binary) << reg;
    fs::permissions(root / "registry.reg", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
    for (size_t i = 0; i < count; ++i) {
      const fs::path document = root / "stage" / "site" / ("level-" + std::to_string(i) + ".plx");
      std::ofstream(document, std::ios::binary) << "document\n";
      documents.push_back(platform::Utf16ToUtf8(Win(document)));
    }
    return true;
  }
  ~Setup() {
    if (!root.empty()) fs::remove_all(root);
  }
};

// One run of the program over the staging folder into a new registry folder; its seconds, or 0
// when it did not complete. `prefix` goes before the program (a limit to run it under).
double RunProgram(const Setup& setup, int run, const std::string& prefix = std::string()) {
  const fs::path registry = setup.root / ("registry" + std::to_string(run));
  fs::create_directories(registry);
  const std::string command =
      "KOVRANE_REGISTRY_FILE='" + (setup.root / "registry.reg").string() + "' " + prefix + "'" +
      (BinFolder() / "TesmoBridgeAssign.exe").string() + "' --fwk-staging-dir '" +
      (setup.root / "stage").string() + "' --server-repository Bench --registry-dir '" +
      registry.string() + "' --fwk-search-in-staging-dir > '" + (registry / "assign.log").string() +
      "' 2>&1 < /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove_all(registry);
  return status == 0 ? seconds : 0;
}

// A reply line of an echo child read through a buffer of 4 KiB: one wait for the pipe, then one
// read takes what it holds.
class EchoReader {
 public:
  bool ReadLine(PipeHandle pipe, Utf8String& line) {
    for (;;) {
      for (; m_begin < m_end; ++m_begin) {
        if (m_buffer[m_begin] == '\n') {
          ++m_begin;
          return true;
        }
        line.push_back(m_buffer[m_begin]);
      }
      m_begin = m_end = 0;
      if (!pipe->WaitReadable(-1).ok() ||
          !pipe->ReadWithin(m_buffer, sizeof m_buffer, &m_end, 0).ok() || m_end == 0)
        return false;
    }
  }

 private:
  char m_buffer[4096];
  size_t m_begin = 0;
  size_t m_end = 0;
};

// The anchor: three echo children started, every document's request sent to each and its reply
// line read, the children ended. `atOnce` writes the three requests before reading the replies.
double RunChildren(const Setup& setup, bool atOnce) {
  const WString child = Win(BinFolder() / "kovrane_test_child");
  const WChar* arguments[] = {child.c_str(), u"echo", nullptr};
  const auto start = Clock::now();
  ChildProcess* children[3] = {};
  EchoReader readers[3];
  bool ok = true;
  for (ChildProcess*& echo : children) {
    echo = StartChildProcess(arguments, true, true, false);
    ok &= echo != nullptr;
  }
  Utf8String request;
  Utf8String line;
  auto ask = [&](int c) {
    ok &= WritePipe(children[c]->GetStdin(), request.data(), request.size());
  };
  auto answer = [&](int c) {
    line.clear();
    ok &= readers[c].ReadLine(children[c]->GetStdout(), line);
  };
  for (size_t i = 0; ok && i < setup.documents.size(); ++i) {
    request = setup.documents[i];
    QuoteString(request);
    request.push_back('\n');
    if (atOnce) {
      for (int c = 0; c < 3; ++c) ask(c);
      for (int c = 0; c < 3; ++c) answer(c);
    } else {
      for (int c = 0; c < 3; ++c) {
        ask(c);
        answer(c);
      }
    }
  }
  for (ChildProcess* echo : children) {
    if (echo != nullptr) EndChildProcess(echo, true);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return ok ? seconds : 0;
}

void BM_AssignProgramVsChildren(benchmark::State& state) {
  if (!UseThreeCpus()) {
    state.SkipWithError("three CPUs cannot be had");
    return;
  }
  Setup setup;
  if (!setup.Make(Smoke() ? 500 : 50000)) {
    state.SkipWithError("the staging folder cannot be made");
    return;
  }
  double program = 0, children = 0, atOnce = 0;
  double fastestProgram = 0, fastestChildren = 0, fastestAtOnce = 0;
  auto faster = [](double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
  };
  int run = 0;
  for (auto _ : state) {
    const double c = RunChildren(setup, false);
    const double p = RunProgram(setup, run++);
    const double o = RunChildren(setup, true);
    if (c <= 0 || p <= 0 || o <= 0) {
      state.SkipWithError("the program or the echo children failed");
      return;
    }
    children += c;
    program += p;
    atOnce += o;
    faster(fastestChildren, c);
    faster(fastestProgram, p);
    faster(fastestAtOnce, o);
    state.SetIterationTime(p);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["program_s"] = program / n;
  state.counters["children_s"] = children / n;
  // The fastest run of each is the one least disturbed by other work on the machine.
  state.counters["program_vs_children"] = fastestProgram / fastestChildren;
  state.counters["program_vs_children_at_once"] = fastestProgram / fastestAtOnce;
}
BENCHMARK(BM_AssignProgramVsChildren)
    ->UseManualTime()
    ->Iterations(Smoke() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);

// 200 connectors under 256 descriptors against the same run without the limit.
void BM_AssignUnderDescriptorLimit(benchmark::State& state) {
  if (!UseThreeCpus()) {
    state.SkipWithError("three CPUs cannot be had");
    return;
  }
  std::vector<std::string> connectors;
  for (int i = 0; i < 200; ++i) connectors.push_back("Plx" + std::to_string(i));
  Setup setup;
  if (!setup.Make(Smoke() ? 5 : 300, connectors)) {
    state.SkipWithError("the staging folder cannot be made");
    return;
  }
  double free = 0, limited = 0, fastestFree = 0, fastestLimited = 0;
  auto faster = [](double& fastest, double seconds) {
    if (fastest == 0 || seconds < fastest) fastest = seconds;
  };
  int run = 0;
  for (auto _ : state) {
    const double f = RunProgram(setup, run++);
    const double l = RunProgram(setup, run++, "prlimit --nofile=256 -- ");
    if (f <= 0 || l <= 0) {
      state.SkipWithError("the program failed");
      return;
    }
    free += f;
    limited += l;
    faster(fastestFree, f);
    faster(fastestLimited, l);
    state.SetIterationTime(l);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["free_s"] = free / n;
  state.counters["limited_s"] = limited / n;
  state.counters["limited_vs_free"] = fastestLimited / fastestFree;
}
BENCHMARK(BM_AssignUnderDescriptorLimit)
    ->UseManualTime()
    ->Iterations(Smoke() ? 1 : 3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
