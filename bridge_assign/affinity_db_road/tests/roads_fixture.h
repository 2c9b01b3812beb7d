// Shared by the road tests: the run's objects with disclosures and affinity queries that run in
// this process against a real affinity database, and helpers that fill that database through its
// class.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge_assign/affinity_db/affinity_db.h"
#include "bridge_assign/affinity_db_road/affinity_db_road.h"
#include "bridge_assign/affinity_db_road/subtrees.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/room_status.h"
#include "registry_fixture.h"
#include "run_under_test.h"

inline std::string U8(const WString& text) {
  Utf8String out;
  KvStringUtilities::WCharToUtf8(out, text.c_str());
  return out;
}

// The run's objects and the affinity-database road over them, with connectors that the test
// answers in this process against a real affinity database.
class RoadRun : public RunUnderTest {
 public:
  using RunUnderTest::RunUnderTest;
  // The road over this run's objects.
  AffinityDbRoad Road() { return AffinityDbRoad(m_runDb, m_settings, m_search, *this); }

  // One disclosure: what the host was given. Unless `realHosts`, the connector's filler (when it
  // has one) writes into the database and gives the exit code; a connector without one exits
  // with -1.
  struct Disclosure {
    std::string affinityDb, library, assetsDir, inputFile, connector;
  };
  using Filler = std::function<int(TesmoBridgeAffinityDb&)>;

  int DiscloseFilesAndAffinities(const KvFileName& affinityDb, const KvFileName& library,
                                 const KvFileName& assetsDir, const KvFileName& inputFile,
                                 const WString& connectorName) override {
    disclosures.push_back({affinityDb.GetNameUtf8(), library.GetNameUtf8(), assetsDir.GetNameUtf8(),
                           inputFile.GetNameUtf8(), U8(connectorName)});
    if (realHosts)
      return bridge_client::DiscloseFilesAndAffinitiesInHost(affinityDb, library, assetsDir,
                                                             inputFile, connectorName);
    auto filler = fillers.find(U8(connectorName));
    if (filler == fillers.end()) return -1;
    RefCountedPtr<TesmoBridgeAffinityDb> db = TesmoBridgeAffinityDb::Open(affinityDb);
    if (!db) return -1;
    return filler->second(*db);
  }
  // This road asks for no external-source disclosure.
  int DiscloseExternalSources(const KvFileName&, const KvFileName&, const KvFileName&,
                              const KvFileName&, const WString&) override {
    return -1;
  }

  // Affinity answers of the re-search, by connector library (UTF-8) and document (UTF-8).
  platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                   const KvFileName& library,
                                                   const KvFileName& document,
                                                   const Utf8String&) override {
    auto answer = answers.find(library.GetNameUtf8() + "?" + document.GetNameUtf8());
    if (answer == answers.end()) return RoomFailure();
    result = answer->second;
    return platform::Status::Ok();
  }

  bool realHosts = false;  // disclosures in real host processes
  std::map<std::string, Filler> fillers;
  std::vector<Disclosure> disclosures;
  std::map<std::string, TesmoBridgeWithAffinity> answers;
};

class RoadTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    m_run = std::make_unique<RoadRun>(Folder(), Folder("Plant.fwk-registry.db"));
    ASSERT_EQ(KvSQLite::KV_SQLITE_OK, m_run->OpenOrCreateStateDb());
    m_affinityPath = Folder("project.db");
  }
  void TearDown() override {
    m_affinity = nullptr;
    m_run = nullptr;
    RegistryTest::TearDown();
  }

  static KvFileName Name(const std::string& utf8) {
    KvFileName name;
    name.SetNameUtf8(utf8.c_str());
    return name;
  }

  // Installs connectors "name" with the libraries C:\b\<name>.dll.
  void Install(std::initializer_list<std::string> names) {
    for (const std::string& name : names)
      Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) VALUES('" + name +
          "','C:\\b\\" + name + ".dll')");
  }
  void Assign(const std::string& file, const std::string& bridge, int affinity) {
    Sql("INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) VALUES('" + file +
        "',(SELECT ROWID FROM fwk_InstalledBridges WHERE Name='" + bridge + "')," +
        std::to_string(affinity) + ")");
    m_run->m_runDb.EnsureDocumentProperties(Name(file), nullptr);
  }
  void Sql(const std::string& sql) {
    ASSERT_EQ(KvSQLite::KV_SQLITE_OK, m_run->m_stateDb.ExecuteSql(sql.c_str())) << sql;
  }
  // Rows of the registry database as "a|b" lines, NULL as "NULL".
  std::vector<std::string> Rows(const std::string& sql) { return RowsOf(m_run->m_stateDb, sql); }
  static std::vector<std::string> RowsOf(const KvSQLite::Db& db, const std::string& sql) {
    std::vector<std::string> rows;
    KvSQLite::Statement stmt;
    EXPECT_EQ(KvSQLite::KV_SQLITE_OK, stmt.Prepare(db, sql.c_str())) << sql;
    while (stmt.Step() == KvSQLite::KV_SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < stmt.GetColumnCount(); ++i)
        row += (i ? "|" : "") + std::string(stmt.IsColumnNull(i) ? "NULL" : stmt.GetValueText(i));
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> Assignments() {
    return Rows(
        "SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a "
        "LEFT JOIN fwk_InstalledBridges b ON b.ROWID = a.Bridge ORDER BY a.SourceFile");
  }
  size_t Count(RegistryLogSeverity severity, const std::string& prefix) const {
    size_t n = 0;
    for (const LogLine& line : m_log)
      n += line.severity == severity && line.text.rfind(prefix, 0) == 0;
    return n;
  }

  // The affinity database of the test, created on first use.
  TesmoBridgeAffinityDb& Db() {
    if (!m_affinity) m_affinity = TesmoBridgeAffinityDb::Create(m_affinityPath);
    EXPECT_TRUE(m_affinity);
    return *m_affinity;
  }

  // Filling helpers over any affinity database.
  static int64_t File(TesmoBridgeAffinityDb& db, const std::string& path, bool sheet = false) {
    return db.FindOrInsertFile(Name(path), sheet);
  }
  static int64_t Model(TesmoBridgeAffinityDb& db, int64_t file, const std::string& id,
                       const std::string& description, double x = 0.0) {
    return db.FindOrInsertModel(file, id, Transform::From(x, 0.0, 0.0), description, nullptr);
  }
  static void Attach(TesmoBridgeAffinityDb& db, int64_t parent, int64_t child,
                     const std::string& name) {
    EXPECT_EQ(KovraneStatus::SUCCESS, db.FindOrInsertAttachment(parent, child, name, nullptr));
  }
  static void Claim(TesmoBridgeAffinityDb& db, int64_t file, const std::string& bridge, int level,
                    const Json::Value* params = nullptr) {
    EXPECT_EQ(KovraneStatus::SUCCESS,
              db.FindOrInsertAffinity(file, db.FindOrInsertBridge(bridge), level, params));
  }

  std::unique_ptr<RoadRun> m_run;
  RefCountedPtr<TesmoBridgeAffinityDb> m_affinity;
  KvFileName m_affinityPath;
};
