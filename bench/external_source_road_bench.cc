// The external-source road with 1,000, 2,500 and 5,000 master files (10, 25 and 50 with
// KOVRANE_BENCH_SMOKE=1) and one connector: each master file disclosed into the graph database as
// a root model, the subsets built from every root with the assignment search answering, the
// sources registered and the subsets file written. The disclosures run in this process, as the
// graph connector runs them in its host (open the database, insert, save), and the affinity
// answers come from here, so the figures are the road's own without the host processes.
// Counters: "masters", "peak_resident_MB" (the whole process's peak: run one
// case per process, --benchmark_filter, for its own figure).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/process_memory.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"

namespace {

namespace fs = std::filesystem;

bool Smoke() { return platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value(); }

KvFileName Win(const fs::path& host) {
  KvFileName name;
  name.SetName(platform::FromHostPath(host.string()).c_str());
  return name;
}

// Every disclosure makes the master file a root model of its own repository; every document is
// answered by ConnA at level 4.
class BenchRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::DiscloseExternalSourcesAndComputeSubsets;
  using TesmoBridgeRegistryBase::m_settings;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;

  int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName&, const KvFileName&,
                              const KvFileName& masterFile, const WString&) override {
    ScopedPlxHost host;
    RefCountedPtr<PlxDb> db = ExternalSourceGraphDomain::OpenDb(graphDb, false, nullptr);
    if (!db) return 2;
    auto config = ExternalSourceGraphDomain::GetSynchronizationConfigLink(*db);
    const Utf8String url = masterFile.GetNameUtf8();
    auto repository = RepositoryLink::FindOrInsert(*db, url);
    auto model = repository ? ExternalSource::FindOrInsert(*db, *repository, "model", url,
                                                           ExternalSource::kKindModel)
                            : nullptr;
    if (!config || !model) return 3;
    config->AddRootSource(*model);
    return db->SaveChanges() == KvSQLite::KV_SQLITE_OK ? 0 : 3;
  }
  KovraneStatus ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result, const KvFileName&,
                                                const KvFileName&) override {
    result.bridgeName = u"ConnA";
    result.affinity = 4;
    return KovraneStatus::SUCCESS;
  }
};

void BM_ExternalSourceRoad(benchmark::State& state) {
  const int masters = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() /
                        ("external_source_road_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "stage");
  SetRegistryLogSink([](RegistryLogSeverity, const Utf8String&) {});
  {
    std::ofstream list(root / "masters.json", std::ios::binary);
    list << "[";
    for (int i = 0; i < masters; ++i) {
      std::string path = platform::Utf16ToUtf8(
          platform::FromHostPath((root / "m" / ("master" + std::to_string(i) + ".plx")).string()));
      std::string escaped;
      for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      list << (i ? "," : "") << "\"" << escaped << "\"";
    }
    list << "]";
  }
  int run = 0;
  bool written = true;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = std::to_string(run++);
    RefCountedPtr<BenchRegistry> registry(
        new BenchRegistry(Win(root / "stage"), Win(root / ("registry" + name + ".db"))));
    registry->OpenOrCreateStateDb();
    registry->m_stateDb.ExecuteSql(
        "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,IsObrenicBased) "
        "VALUES('ConnA','C:\\b\\ConnA.dll',0)");
    registry->m_settings.m_externalSourceGraphDbName = Win(root / ("graph" + name + ".kgx"));
    registry->m_settings.m_externalSourceMasterFilesFileName = Win(root / "masters.json");
    registry->m_settings.m_externalSourceSubsetsFileName = Win(root / ("subsets" + name + ".json"));
    state.ResumeTiming();

    written =
        registry->DiscloseExternalSourcesAndComputeSubsets() == KovraneStatus::SUCCESS && written;

    state.PauseTiming();
    registry = nullptr;
    state.ResumeTiming();
  }
  SetRegistryLogSink(nullptr);
  fs::remove_all(root);
  if (!written) state.SkipWithError("the road failed");
  state.counters["masters"] = masters;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExternalSourceRoad)
    ->Arg(Smoke() ? 10 : 1000)
    ->Arg(Smoke() ? 25 : 2500)
    ->Arg(Smoke() ? 50 : 5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
