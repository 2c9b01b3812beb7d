// 100,000 fwk_BridgeAssignments inserts through the registry (cached statement, bindings, step,
// one save at the end) against raw sqlite3 prepared inserts in one transaction, in the same run.
// Counters: "registry_rows_per_s", "raw_rows_per_s" and "ratio" (registry speed over raw speed;
// the registry is meant to keep at least 0.7). KOVRANE_BENCH_SMOKE=1 inserts 1,000 rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "bridge_assign/registry.h"
#include "bridge_assign/registry_schema.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace {

const char kInsert[] = "INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES(?,?,?)";

class BenchRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

int RowCount() {
  return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 1000 : 100000;
}

std::string SourceFile(int i) {
  char name[64];
  snprintf(name, sizeof(name), "C:\\projects\\site\\documents\\file%06d.plx", i);
  return name;
}

double RegistryInserts(const std::filesystem::path& folder, int rows) {
  KvFileName dir;
  dir.SetName(platform::FromHostPath(folder.string()).c_str());
  RefCountedPtr<BenchRegistry> registry =
      new BenchRegistry(dir, TesmoBridgeRegistryBase::MakeDbName(dir, "Bench"));
  if (registry->OpenOrCreateStateDb() != KvSQLite::KV_SQLITE_OK) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rows; ++i) {
    auto stmt = GetCachedStatementOrNull(registry->m_stateDb, kInsert);
    stmt->BindText(1, SourceFile(i).c_str(), KvSQLite::Statement::MakeCopy::Yes);
    stmt->BindInt64(2, 1 + i % 7);
    stmt->BindInt(3, i % 6);
    if (stmt->Step() != KvSQLite::KV_SQLITE_DONE) return 0;
  }
  registry->m_stateDb.SaveChanges();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RawInserts(const std::filesystem::path& folder, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open((folder / "raw.db").c_str(), &db);
  const std::string create = std::string("CREATE TABLE fwk_BridgeAssignments (") +
                             registry_schema::kBridgeAssignments.columns + ")";
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_text(stmt, 1, SourceFile(i).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 1 + i % 7);
    sqlite3_bind_int(stmt, 3, i % 6);
    if (sqlite3_step(stmt) != SQLITE_DONE) return 0;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(db);
  return seconds;
}

void BM_BridgeAssignmentInserts(benchmark::State& state) {
  const int rows = RowCount();
  double registrySeconds = 0;
  double rawSeconds = 0;
  for (auto _ : state) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("sqlite_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    const double registry = RegistryInserts(folder, rows);
    const double raw = RawInserts(folder, rows);
    std::filesystem::remove_all(folder);
    if (registry <= 0 || raw <= 0) {
      state.SkipWithError("inserting failed");
      return;
    }
    registrySeconds += registry;
    rawSeconds += raw;
    state.SetIterationTime(registry);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["registry_rows_per_s"] = rows * iterations / registrySeconds;
  state.counters["raw_rows_per_s"] = rows * iterations / rawSeconds;
  state.counters["ratio"] = rawSeconds / registrySeconds;
}
BENCHMARK(BM_BridgeAssignmentInserts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
