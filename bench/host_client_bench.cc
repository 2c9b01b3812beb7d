// The cost of one affinity query (client, pipe, host program, connector and back) against a raw
// pipe round trip of the same request bytes to a trivial echo child, in the same run; the
// counter "query_vs_raw" is their ratio (asked for: at most 1.5). BM_Search reports the documents
// per second of a search over 10,000 documents with 3 installed connectors (100 with
// KOVRANE_BENCH_SMOKE=1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"

namespace {

namespace fs = std::filesystem;

// Only the presence of the variable counts, so a value of 0 also selects the short run.
bool Smoke() { return platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value(); }

// build/bin, where the programs and connector libraries are.
fs::path BinFolder() {
  // Goes up two levels from the running program, first to its folder and then to that folder's
  // parent: build/bench/x leads to build, then build/bin.
  return fs::path(platform::ToHostPath(platform::GetProgramFile())).parent_path().parent_path() /
         "bin";
}

// The affinity host, in its folder beside the programs. The benchmarks run from another folder
// than the programs, so their connectors get a copy of the host beside them.
fs::path HostProgram() {
  return BinFolder() / "TesmoBridgeGetAffinityHost" / "TesmoBridgeGetAffinityHost.exe";
}

WString Win(const fs::path& host) { return WString(platform::FromHostPath(host.string())); }

// Each iteration times one raw echo and one affinity query back to back, so both sides run under
// the same machine load. The totals are kept by hand because the library's own timing would cover
// the two together.
void BM_AffinityQueryVsRawPipe(benchmark::State& state) {
  const fs::path bin = BinFolder();
  // The random suffix keeps runs that overlap, or leftovers of an earlier one, from sharing a
  // folder.
  const fs::path folder =
      fs::temp_directory_path() / ("host_client_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  fs::copy_file(bin / "TestEchoConnector.dll", folder / "TestEchoConnector.dll");
  fs::copy_file(HostProgram(), folder / "TesmoBridgeGetAffinityHost.exe");
  const WString library = Win(folder / "TestEchoConnector.dll");
  const WString document = u"C:\\projects\\site\\plans\\level-01.plx";
  const WString child = Win(bin / "kovrane_test_child");
  const WChar* arguments[] = {child.c_str(), u"echo", nullptr};
  ChildProcess* echo = StartChildProcess(arguments, true, true, false);
  bridge_client::AffinityAnswer answer;
  // This first query is outside the timed loop, so its start-up cost is not counted. If the echo
  // child is null, the query isn't attempted, and the branch below ends the child only when there
  // is one.
  if (echo == nullptr || bridge_client::ComputeAffinityToDocument(answer, library, document) !=
                             KovraneStatus::SUCCESS) {
    state.SkipWithError("the echo child or the affinity host cannot be started");
    if (echo != nullptr) EndChildProcess(echo, false);
    fs::remove_all(folder);
    return;
  }
  // Builds the bytes for the echo child: the document path as UTF-8, quoted, then a newline.
  // ReadPipeLine waits for a whole line, so without the newline the echo would not complete one.
  Utf8String request;
  KvStringUtilities::WCharToUtf8(request, document.c_str());
  QuoteString(request);
  request.push_back('\n');

  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, query{};
  for (auto _ : state) {
    const auto start = Clock::now();
    Utf8String line;
    WritePipe(echo->GetStdin(), request.data(), request.size());
    ReadPipeLine(echo->GetStdout(), line);
    // One clock reading ends the raw trip and starts the query, so nothing falls between the two
    // intervals.
    const auto middle = Clock::now();
    bridge_client::ComputeAffinityToDocument(answer, library, document);
    const auto end = Clock::now();
    raw += middle - start;
    query += end - middle;
    benchmark::DoNotOptimize(line);
  }
  // The echo child and the pooled hosts are ended before the folder is removed, because Windows
  // does not delete the file of a running program.
  EndChildProcess(echo, false);
  AffinityHostPool::CloseAll();
  fs::remove_all(folder);
  // The first two counters are means per iteration, the third a ratio of totals. With 50
  // iterations, 10 ms raw and 14 ms of queries give 200 us, 280 us and 1.4.
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
  state.counters["query_us"] = std::chrono::duration<double, std::micro>(query).count() / n;
  state.counters["query_vs_raw"] =
      std::chrono::duration<double>(query).count() / std::chrono::duration<double>(raw).count();
}
// The count is fixed, so the library does not choose its own. Smoke() is evaluated here during
// static initialisation, before main.
BENCHMARK(BM_AffinityQueryVsRawPipe)->Iterations(Smoke() ? 50 : 5000);

// Republishes the state database and the method that opens it, so that BM_Search can set up the
// tables and insert connectors directly.
class BenchRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

void BM_Search(benchmark::State& state) {
  const size_t documents = Smoke() ? 100 : 10000;
  const fs::path root =
      fs::temp_directory_path() / ("host_client_bench_" + std::to_string(std::random_device{}()));
  const fs::path bin = BinFolder();
  // Drops the registry's messages so that printing them doesn't slow the search. The sink is reset
  // at the end of the benchmark.
  SetRegistryLogSink([](RegistryLogSeverity, const Utf8String&) {});
  KvFileName staging, db;
  staging.SetName(Win(root / "stage").c_str());
  db.SetName(Win(root / "registry.db").c_str());
  // Also creates root, the parent folder of registry.db, so it has to come before the database is
  // opened.
  fs::create_directories(root / "stage");
  RefCountedPtr<BenchRegistry> registry(new BenchRegistry(staging, db));
  // Has to run before the inserts below, which need the database open with its tables present.
  registry->OpenOrCreateStateDb();
  const char* names[] = {"ConnA", "ConnB", "ConnC"};
  // Each connector gets its own folder with a library, a host copy and a table file, because all
  // three libraries have the same file name.
  for (int i = 0; i < 3; ++i) {
    const fs::path folder = root / names[i];
    fs::create_directories(folder);
    fs::copy_file(bin / "TestTableConnector.dll", folder / "Conn.dll");
    fs::copy_file(HostProgram(), folder / "TesmoBridgeGetAffinityHost.exe");
    // The rows carry 2, 3 and 4 for ConnA, ConnB and ConnC. The temporary stream is destroyed at
    // the end of the statement, so the file is written and closed before a search can read it.
    std::ofstream(folder / "Conn.dll.table") << "*\t" << (i + 2) << "\t" << names[i] << "\n";
    const std::string sql =
        "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,IsObrenicBased) VALUES('" +
        std::string(names[i]) + "','" + platform::Utf16ToUtf8(Win(folder / "Conn.dll")) + "',0)";
    registry->m_stateDb.ExecuteSql(sql.c_str());
  }
  size_t searched = 0;
  for (auto _ : state) {
    // Clears the assignments at the start of an iteration, so that rows stored by an earlier one
    // can't stand in for a search.
    registry->m_stateDb.ExecuteSql("DELETE FROM fwk_BridgeAssignments");
    for (size_t i = 0; i < documents; ++i) {
      KvFileName document;
      // Each document has a different path, from doc0.plx upwards. Only the name is made; no such
      // file is written to the stage folder.
      document.SetName(Win(root / "stage" / ("doc" + std::to_string(i) + ".plx")).c_str());
      WString chosen;
      registry->SearchForBridgeToAssignToDocument(chosen, document, WString());
    }
    searched += documents;
  }
  // Order matters: hosts are closed and the registry reference dropped while the quiet sink is
  // still set, and the folder holding the database and libraries is removed last.
  AffinityHostPool::CloseAll();
  registry = nullptr;
  SetRegistryLogSink(nullptr);
  fs::remove_all(root);
  // kIsRate makes the library divide the count by the run's time: 10,000 documents in 4 seconds
  // show as 2,500.
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(searched), benchmark::Counter::kIsRate);
}
// One iteration is enough, since it already searches the whole set of documents.
BENCHMARK(BM_Search)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
