// The subtree branch of the affinity-database road (--subtree-assignments) over a prepared
// affinity database: every document searched again, the model graph cut into subtrees, the
// sheet pass and the SubTreeAssignment rows. One connector claims every file, so each graph
// gives one subtree holding all files. Graphs: a ladder of 30 diamonds (91 files; edges i->i+1,
// i->i+2, i+1->i+3, i+2->i+3) and chains of 2,000, 4,000 and 8,000 files (100, 200 and 400 with
// KOVRANE_BENCH_SMOKE=1). The disclosures and affinity answers come from this process, so the
// figures are the road's own. Counters: "files", "peak_resident_MB" (the whole process's peak:
// run one case per process, --benchmark_filter, for its own figure).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/process_memory.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/affinity_db/affinity_db.h"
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

// The road with its disclosures done beforehand (the database is filled before the run) and
// every document answered by ConnA at level 3.
class BenchRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::DiscloseFilesAndComputeAssignments;
  using TesmoBridgeRegistryBase::m_settings;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;

  int DiscloseFilesAndAffinities(const KvFileName&, const KvFileName&, const KvFileName&,
                                 const KvFileName&, const WString&) override {
    return 0;
  }
  KovraneStatus ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result, const KvFileName&,
                                                const KvFileName&) override {
    result.bridgeName = u"ConnA";
    result.affinity = 3;
    return KovraneStatus::SUCCESS;
  }
};

enum class Graph { kLadder, kChain };

// An affinity database of `files` files with one model each (model i in file i), ConnA's
// affinity 3 to each, file 1's model as its root and the attachments of the graph.
bool FillAffinityDb(const fs::path& file, Graph graph, int files) {
  RefCountedPtr<TesmoBridgeAffinityDb> db = TesmoBridgeAffinityDb::Create(Win(file));
  if (!db) return false;
  const std::string n = std::to_string(files);
  const std::string folder =
      platform::Utf16ToUtf8(platform::FromHostPath((file.parent_path() / "p").string()));
  std::string sql =
      "INSERT INTO File (Filename,FromNonSpatial) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i+1 FROM n WHERE i<" +
      n + ") SELECT printf('" + folder +
      "\\f%05d.kmx',i),0 FROM n;"
      "INSERT INTO Model (File,SourceIdentifier,Transform,Description) SELECT id,'m',"
      "'[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0]]','M'||id FROM File ORDER BY id;"
      "INSERT INTO Bridge (Name) VALUES('ConnA');"
      "INSERT INTO Affinity (File,Bridge,Level) SELECT id,1,3 FROM File;"
      "INSERT INTO RootModel (File,Model) VALUES(1,1);";
  if (graph == Graph::kChain) {
    sql += "INSERT INTO Attachment (Parent,Child,Name) SELECT id,id+1,'next' FROM Model WHERE id<" +
           n + ";";
  } else {
    // Rungs start at models 1, 4, 7, ...: k->k+1, k->k+2, k+1->k+3, k+2->k+3.
    const std::string rungs = "FROM Model WHERE (id-1)%3=0 AND id+3<=" + n;
    sql += "INSERT INTO Attachment (Parent,Child,Name) SELECT id,id+1,'a' " + rungs +
           ";"
           "INSERT INTO Attachment (Parent,Child,Name) SELECT id,id+2,'b' " +
           rungs +
           ";"
           "INSERT INTO Attachment (Parent,Child,Name) SELECT id+1,id+3,'c' " +
           rungs +
           ";"
           "INSERT INTO Attachment (Parent,Child,Name) SELECT id+2,id+3,'d' " +
           rungs + ";";
  }
  return db->GetDb().ExecuteSql(sql.c_str()) == KvSQLite::KV_SQLITE_OK &&
         db->GetDb().SaveChanges() == KvSQLite::KV_SQLITE_OK;
}

void BM_SubtreeAssignments(benchmark::State& state, Graph graph) {
  const int files = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() /
                        ("subtree_assignment_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(root / "stage");
  SetRegistryLogSink([](RegistryLogSeverity, const Utf8String&) {});
  if (!FillAffinityDb(root / "project.db", graph, files)) {
    state.SkipWithError("the affinity database cannot be made");
    SetRegistryLogSink(nullptr);
    fs::remove_all(root);
    return;
  }
  int run = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RefCountedPtr<BenchRegistry> registry(new BenchRegistry(
        Win(root / "stage"), Win(root / ("registry" + std::to_string(run++) + ".db"))));
    registry->OpenOrCreateStateDb();
    registry->m_stateDb.ExecuteSql(
        "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,IsObrenicBased) "
        "VALUES('ConnA','C:\\b\\ConnA.dll',0)");
    registry->m_settings.m_affinityDbName = Win(root / "project.db");
    registry->m_settings.m_inputFile = Win(root / "p" / "f00001.kmx");
    registry->m_settings.m_subtreeAssignments = true;
    state.ResumeTiming();

    registry->DiscloseFilesAndComputeAssignments();

    state.PauseTiming();
    KvSQLite::Statement count;
    if (count.Prepare(registry->m_stateDb, "SELECT count(*) FROM SubTreeAssignment") ==
            KvSQLite::KV_SQLITE_OK &&
        count.Step() == KvSQLite::KV_SQLITE_ROW)
      rows = count.GetValueInt64(0);
    count.Finalize();
    registry = nullptr;
    state.ResumeTiming();
  }
  SetRegistryLogSink(nullptr);
  fs::remove_all(root);
  if (rows != 1) state.SkipWithError("the graph did not give one subtree");
  state.counters["files"] = files;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
}

void Ladder(benchmark::State& state) { BM_SubtreeAssignments(state, Graph::kLadder); }
void Chain(benchmark::State& state) { BM_SubtreeAssignments(state, Graph::kChain); }

BENCHMARK(Ladder)
    ->Name("BM_SubtreeAssignments/ladder")
    ->Arg(91)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Chain)
    ->Name("BM_SubtreeAssignments/chain")
    ->Args({Smoke() ? 100 : 2000})
    ->Args({Smoke() ? 200 : 4000})
    ->Args({Smoke() ? 400 : 8000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
