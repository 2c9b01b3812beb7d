// The registry's SQL against raw sqlite3 in the same run, two ways:
// - BM_BridgeAssignmentInserts: 100,000 fwk_BridgeAssignments inserts through the registry (cached
//   statement, bindings, step, one save at the end) against raw sqlite3 prepared inserts in one
//   transaction. Counters "registry_rows_per_s", "raw_rows_per_s" and "ratio" (registry speed
//   over raw speed; the registry is meant to keep at least 0.7).
// - BM_SearchSqlVsRaw: the search of 100,000 documents that three connectors answer in-process
//   (no host), each document assigned with its properties row, against raw sqlite3 running the
//   same six statements, prepared once, for each document, in one transaction, alternating.
//   Counter "search_vs_raw" is the fastest search's time over the fastest raw time (meant to stay
//   at most 1.3).
// KOVRANE_BENCH_SMOKE=1 takes 1,000 rows or documents.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_schema.h"

namespace {

// Does the same database work twice in one temporary folder, once through the registry and once
// through plain sqlite3 calls, and turns the two times into speed figures. The timing helpers
// return elapsed seconds, with 0 standing for a failure that the benchmarks report before they
// divide by it. Both sides must handle the same values in the same order and save once inside the
// timed part, or the ratio would compare different work. The search pair first fills one database
// per side with the same connectors, so neither meets rows the other wrote.
const char kInsert[] =
    "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)";

// The using-declarations republish the base's database handle and open call, because the free
// functions below fill, time and save the database directly.
class BenchRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

// The variable's value is not compared with anything: "0" is not treated as a request for the full
// run.
int RowCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 1000 : 100000; }

// Six padded digits keep each path distinct and equally long for the counts used here: 42 gives
// "file000042.plx", 41 characters in all, well inside the 64-byte buffer.
std::string SourceFile(int i) {
  char name[64];
  snprintf(name, sizeof(name), "C:\\projects\\site\\documents\\file%06d.plx", i);
  return name;
}

// Returns the seconds for the inserts and the final save, or 0 if the database does not open or a
// row is refused.
double RegistryInserts(const std::filesystem::path& folder, int rows) {
  KvFileName dir;
  dir.SetName(platform::FromHostPath(folder.string()).c_str());
  RefCountedPtr<BenchRegistry> registry =
      new BenchRegistry(dir, TesmoBridgeRegistryBase::MakeDbName(dir, "Bench"));
  // Creating the database comes before the clock starts, as it does on the raw side.
  if (registry->OpenOrCreateStateDb() != KvSQLite::KV_SQLITE_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    // Asking for the statement again on each row keeps the cache lookup in the measured cost; the
    // raw loop holds one statement throughout.
    auto stmt = GetCachedStatementOrNull(registry->m_stateDb, kInsert);
    // The string from SourceFile dies at the end of this line, before Step runs, so the statement
    // needs its own copy.
    stmt->BindText(1, SourceFile(i).c_str(), KvSQLite::Statement::MakeCopy::Yes);
    // Bridge runs through 1 to 7 and affinity through 0 to 5: row 13 gets bridge 7 and affinity 1.
    // RawInserts uses the same formulas.
    stmt->BindInt64(2, 1 + i % 7);
    stmt->BindInt(3, i % 6);
    if (stmt->Step() != KvSQLite::KV_SQLITE_DONE) return 0;
  }
  // The save belongs inside the timed part, since the raw side's COMMIT is timed too.
  registry->m_stateDb.SaveChanges();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RawInserts(const std::filesystem::path& folder, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open((folder / "raw.db").c_str(), &db);
  // The columns come from the registry's own schema text, so a change there reaches this table as
  // well.
  const std::string create = std::string("CREATE TABLE fwk_BridgeAssignments (") +
                             registry_schema::kBridgeAssignments.columns + ")";
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // Without an explicit transaction sqlite3 would commit after each insert, and the raw time would
  // mostly measure commits.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
  for (int i = 0; i < rows; ++i) {
    // SQLITE_TRANSIENT makes sqlite3 copy the text at once, which matches MakeCopy::Yes above and
    // is needed for the same reason.
    sqlite3_bind_text(stmt, 1, SourceFile(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 1 + i % 7);
    sqlite3_bind_int(stmt, 3, i % 6);
    if (sqlite3_step(stmt) != SQLITE_DONE) return 0;
    // A stepped statement must be reset before it takes new bindings; otherwise the next bind
    // calls fail with SQLITE_MISUSE.
    sqlite3_reset(stmt);
  }
  // The statement has to be finalized before sqlite3_close, which refuses to close a connection
  // that still has one.
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(db);
  return seconds;
}

void BM_BridgeAssignmentInserts(benchmark::State& state) {
  const int rows = RowCount();
  double registrySeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    // A random folder name keeps each iteration on new database files, so no earlier rows are met.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("sqlite_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    const double registry = RegistryInserts(folder, rows);
    const double raw = RawInserts(folder, rows);
    // Removing the folder before looking at the results cleans up after a failed run too.
    std::filesystem::remove_all(folder);
    if (registry <= 0 || raw <= 0) {
      state.SkipWithError("inserting failed");
      return;
    }
    registrySeconds += registry;
    rawSeconds += raw;
    // Only the registry's time is reported as the iteration's time; the raw run and the folder
    // work show up in the counters or not at all.
    state.SetIterationTime(registry);
  }
  const double iterations = static_cast<double>(state.iterations());
  // Rows of all iterations over their summed time: 3 iterations of 100,000 rows in 1.5 s give
  // 200,000 rows per second.
  state.counters["registry_rows_per_s"] = rows * iterations / registrySeconds;
  state.counters["raw_rows_per_s"] = rows * iterations / rawSeconds;
  // Both sides insert equally many rows, so the speed ratio is the inverted time ratio: 0.7 s raw
  // against 1.0 s for the registry gives 0.7.
  state.counters["ratio"] = rawSeconds / registrySeconds;
}
// UseManualTime is what makes the library take the value passed to SetIterationTime instead of
// timing the loop itself.
BENCHMARK(BM_BridgeAssignmentInserts)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Three installed connectors that answer every document at once, in this process: ConnA 2,
// ConnB 3, ConnC 4 (ConnC takes each document).
const char* const kConnectors[] = {"ConnA", "ConnB", "ConnC"};

// Replaces only the affinity question with an answer worked out from the library's path, so the
// search's time is not spent on loading connectors or starting a host.
class InProcessRegistry : public BenchRegistry {
 public:
  using BenchRegistry::BenchRegistry;

 protected:
  KovraneStatus ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                const KvFileName& library,
                                                const KvFileName&) override {
    // The libraries are "...\ConnA.dll" and so on: the letter before the extension tells.
    const size_t letter = library.size() - 5;
    // For "C:\connectors\ConnB.dll" the position is 23 - 5 = 18, the letter is B, the name becomes
    // "ConnB" and the affinity 2 + 1 = 3. The name must equal an installed one.
    result.bridgeName = WString(u"Conn") + library.substr(letter, 1);
    result.affinity = 2 + (library[letter] - u'A');
    return KovraneStatus::SUCCESS;
  }
};

// The path must end in one distinguishing letter and a four-character extension, because
// InProcessRegistry reads the letter by its distance from the end.
std::string LibraryOf(const char* connector) {
  return std::string("C:\\connectors\\") + connector + ".dll";
}

// A new registry database in `folder` with the three connectors installed, saved; its path.
std::string MakeSearchDb(const std::filesystem::path& folder, const char* name) {
  KvFileName dir;
  dir.SetName(platform::FromHostPath(folder.string()).c_str());
  const KvFileName db = TesmoBridgeRegistryBase::MakeDbName(dir, name);
  RefCountedPtr<BenchRegistry> registry = new BenchRegistry(dir, db);
  if (registry->OpenOrCreateStateDb() != KvSQLite::KV_SQLITE_OK) return std::string();
  for (const char* connector : kConnectors) {
    // The names are joined straight into the SQL text, so an entry of kConnectors must not contain
    // a single quote.
    const std::string insert =
        "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,IsObrenicBased) VALUES('" +
        std::string(connector) + "','" + LibraryOf(connector) + "',0)";
    if (registry->m_stateDb.ExecuteSql(insert.c_str()) != KvSQLite::KV_SQLITE_OK)
      return std::string();
  }
  // The rows must be saved here, since the caller opens the same file again through another
  // connection.
  registry->m_stateDb.SaveChanges();
  // RawSearch opens this path with sqlite3 itself, so the suffix has to agree with the name
  // MakeDbName produces. An empty string means failure.
  return (folder / (std::string(name) + ".fwk-registry.db")).string();
}

// Fills the database first, then opens it through InProcessRegistry and times one search per
// document plus the save; 0 means failure.
double RegistrySearch(const std::filesystem::path& folder,
                      const std::vector<KvFileName>& documents) {
  if (MakeSearchDb(folder, "Search").empty()) return 0;
  KvFileName dir;
  dir.SetName(platform::FromHostPath(folder.string()).c_str());
  RefCountedPtr<InProcessRegistry> registry =
      new InProcessRegistry(dir, TesmoBridgeRegistryBase::MakeDbName(dir, "Search"));
  if (registry->OpenOrCreateStateDb() != KvSQLite::KV_SQLITE_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (const KvFileName& document : documents) {
    WString chosen;
    if (registry->SearchForBridgeToAssignToDocument(chosen, document, WString()) !=
        KovraneStatus::SUCCESS)
      return 0;
  }
  if (registry->m_stateDb.SaveChanges() != KvSQLite::KV_SQLITE_OK) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The six statements of one document's search, as the registry runs them.
const char* const kSearchStatements[] = {
    "SELECT b.Name, a.Affinity FROM fwk_BridgeAssignments a, fwk_InstalledBridges b WHERE "
    "(a.SourceFile=?) AND (b.ROWID = a.Bridge)",
    "SELECT BridgeLibraryPath, AffinityLibraryPath, bridgeAssetsDir, Name, IsObrenicBased FROM "
    "fwk_InstalledBridges",
    "SELECT ROWID FROM fwk_InstalledBridges WHERE Name=?",
    "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)",
    "SELECT docGuid, DesktopURN, WebURN, AttributesJSON, SpatialRootTransformJSON, "
    "ChangeHistoryJSON FROM DocumentProperties WHERE (LocalFilePath=?)",
    "INSERT INTO DocumentProperties "
    "(LocalFilePath,DocGuid,DesktopURN,WebURN,AttributesJSON,SpatialRootTransformJSON) "
    "VALUES(?,?,'', '', '', '')",
};

// Plays the registry's statements by hand on its own copy of the filled database. The time covers
// preparing, stepping, committing and finalizing, but not opening or closing.
double RawSearch(const std::filesystem::path& folder, const std::vector<std::string>& paths) {
  const std::string file = MakeSearchDb(folder, "Raw");
  if (file.empty()) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* stmts[6] = {};
  // The array's order matters: the loop below addresses the statements by index, 0 to 5, in the
  // order of kSearchStatements.
  for (int i = 0; i < 6; ++i)
    sqlite3_prepare_v3(db, kSearchStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts[i], nullptr);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  bool ok = true;
  size_t seen = 0;
  for (const std::string& path : paths) {
    // SQLITE_STATIC avoids a copy; it is allowed because `paths` outlives the loop and the
    // bindings are cleared at the end of each pass.
    sqlite3_bind_text(stmts[0], 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    // No row is the expected answer: the paths are distinct and the database is new, so the
    // document has no assignment yet.
    ok &= sqlite3_step(stmts[0]) == SQLITE_DONE;
    // Each column is read and summed, so that the raw side also pays for fetching the values of
    // the three connectors.
    while (sqlite3_step(stmts[1]) == SQLITE_ROW) {
      for (int column = 0; column < 4; ++column)
        seen += sqlite3_column_bytes(stmts[1], column) +
                (sqlite3_column_text(stmts[1], column) != nullptr);
      seen += sqlite3_column_int(stmts[1], 4);
    }
    // The winner is written in rather than worked out: ConnC's affinity of 4 beats 2 and 3.
    // Changing the affinities in InProcessRegistry means changing this name and the 4 bound below.
    sqlite3_bind_text(stmts[2], 1, "ConnC", -1, SQLITE_STATIC);
    ok &= sqlite3_step(stmts[2]) == SQLITE_ROW;
    // The row id must be taken while the statement still stands on its row, so before the reset
    // below.
    const sqlite3_int64 rowId = sqlite3_column_int64(stmts[2], 0);
    sqlite3_bind_text(stmts[3], 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmts[3], 2, rowId);
    sqlite3_bind_int(stmts[3], 3, 4);
    ok &= sqlite3_step(stmts[3]) == SQLITE_DONE;
    sqlite3_bind_text(stmts[4], 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    ok &= sqlite3_step(stmts[4]) == SQLITE_DONE;
    sqlite3_bind_text(stmts[5], 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_null(stmts[5], 2);
    ok &= sqlite3_step(stmts[5]) == SQLITE_DONE;
    // Statement 2 stopped on a row and stays active until it is reset. Resetting keeps the
    // bindings, so they are cleared separately.
    for (sqlite3_stmt* stmt : stmts) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
  ok &= sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(db);
  benchmark::DoNotOptimize(seen);
  // One unexpected step result in any pass voids the whole run.
  return ok ? seconds : 0;
}

void BM_SearchSqlVsRaw(benchmark::State& state) {
  const int count = RowCount();
  std::vector<KvFileName> documents(count);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    paths.push_back(SourceFile(i));
    documents[i].SetNameUtf8(paths.back().c_str());
    paths.back() = std::string(documents[i].GetNameUtf8());  // as the registry stores it
  }
  double searchSeconds = 0;
  double rawSeconds = 0;
  double fastestSearch = 0;
  double fastestRaw = 0;
  for (auto _ : state) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("sqlite_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    const double search = RegistrySearch(folder, documents);
    const double raw = RawSearch(folder, paths);
    std::filesystem::remove_all(folder);
    if (search <= 0 || raw <= 0) {
      state.SkipWithError("the search or the raw statements failed");
      return;
    }
    searchSeconds += search;
    rawSeconds += raw;
    // Zero means no run recorded yet; a real time cannot be zero here, because such a result has
    // already left the function.
    if (fastestSearch == 0 || search < fastestSearch) fastestSearch = search;
    if (fastestRaw == 0 || raw < fastestRaw) fastestRaw = raw;
    state.SetIterationTime(search);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["search_docs_per_s"] = count * iterations / searchSeconds;
  state.counters["raw_docs_per_s"] = count * iterations / rawSeconds;
  // The fastest run of each is the one least disturbed by other work on the machine.
  state.counters["search_vs_raw"] = fastestSearch / fastestRaw;
}
BENCHMARK(BM_SearchSqlVsRaw)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
