// The road chooser of the registry class: the walk or road a run's settings pick, and the hosts
// of a walk ended after it.
#include <string>
#include <vector>

#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"
#include "client_fixture.h"

namespace client_test {
namespace {

class ChooserRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_settings;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
  using TesmoBridgeRegistryBase::SearchForBridgesToAssignToDocuments;
};

class RoadChooserTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The sink captures this fixture and keeps trace lines only. TearDown has to take it out
    // again, or later log lines would be written into a destroyed object.
    SetRegistryLogSink([this](RegistryLogSeverity severity, const Utf8String& text) {
      if (severity == RegistryLogSeverity::TRACE) m_trace.push_back(text);
    });
    KvFileName staging, db;
    staging.SetName(Win("stage").c_str());
    db.SetName(Win("registry.db").c_str());
    WriteFile("stage/s/a.plx", "");
    m_registry = new ChooserRegistry(staging, db);
    ASSERT_EQ(m_registry->OpenOrCreateStateDb(), KvSQLite::KV_SQLITE_OK);
    // One connector, whose host (a fake one) takes every document with affinity 2.
    WriteFile("lib/ConnA/ConnA.dll", "");
    // The fake host answers every line it reads with two lines, the affinity 2 and the connector
    // name ConnA. It keeps running until its input ends, so a walk has a live host to close.
    WriteFile("lib/ConnA/TesmoBridgeGetAffinityHost.exe",
              "#!/bin/sh\nwhile read -r l; do printf '2\\nConnA\\n'; done\n");
    // The script is started as a program and so needs the execute permission.
    fs::permissions(Host("lib/ConnA/TesmoBridgeGetAffinityHost.exe"), fs::perms::owner_all);
    Sql("INSERT INTO fwk_InstalledBridges "
        "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased) VALUES('ConnA','" +
        U8(Win("lib/ConnA/ConnA.dll")) + "',NULL,0)");
  }
  // Hosts still running after a failed test are closed first, then the registry is released while
  // the sink can still take its log lines, and the sink goes before the members it writes to.
  void TearDown() override {
    AffinityHostPool::CloseAll();
    m_registry = nullptr;
    SetRegistryLogSink(nullptr);
    ClientTest::TearDown();
  }
  void Sql(const std::string& sql) {
    // A failed assertion here leaves this helper only; the calling test goes on and is marked as
    // failed.
    ASSERT_EQ(m_registry->m_stateDb.ExecuteSql(sql.c_str()), KvSQLite::KV_SQLITE_OK) << sql;
  }
  size_t TraceCount(const std::string& line) const {
    size_t n = 0;
    // The comparison adds one for each trace line equal to the whole text, so a line that merely
    // contains it is not counted.
    for (const std::string& trace : m_trace) n += trace == line;
    return n;
  }

  RefCountedPtr<ChooserRegistry> m_registry;
  std::vector<std::string> m_trace;
};

TEST_F(RoadChooserTest, SettingsPickTheWalkAndItsHostsEndAfterIt) {
  struct Case {
    const char* what;
    bool inputFile;
    bool searchInStagingDir;
    std::string trace;  // the walk's first line
  };
  const std::string document = U8(Win("stage/s/a.plx"));
  const Case cases[] = {
      {"the input document and its references", true, false,
       "SearchForBridgesToAssignToDocuments - file=" + document},
      {"the staging folder", false, true,
       "SearchForBridgesToAssignToDocuments - search in " + U8(Win("stage"))},
      {"below the staging folder", false, false,
       "SearchForBridgesToAssignToDocuments - search below " + U8(Win("stage"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one registry, so the assignments of the previous walk are removed; each walk
    // has to assign the document itself.
    Sql("DELETE FROM fwk_BridgeAssignments");
    m_trace.clear();
    // Clears the input file left by the first case, as the later ones are told apart by the folder
    // flag alone.
    m_registry->m_settings.m_inputFile.clear();
    if (c.inputFile) m_registry->m_settings.m_inputFile.SetName(Win("stage/s/a.plx").c_str());
    m_registry->m_settings.m_searchInStagingDir = c.searchInStagingDir;
    EXPECT_EQ(m_registry->SearchForBridgesToAssignToDocuments(), KovraneStatus::SUCCESS);
    // The first trace line tells which walk ran, because all three reach the same document and end
    // in the same assignment.
    EXPECT_EQ(TraceCount(c.trace), 1u);
    // The 2 and ConnA are the two lines of the fake host's answer, so this shows that the host was
    // really asked, and once.
    EXPECT_EQ(TraceCount(document + " := (ConnA,2)"), 1u);
    // The walk's hosts are ended after it.
    EXPECT_EQ(AffinityHostPool::Get().size(), 0u);
  }
}

}  // namespace
}  // namespace client_test
