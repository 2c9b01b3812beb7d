// The external-source road with real host processes: the host program runs the graph connector
// (testing/graph_connector), which writes the master files' sources into the graph database,
// and answers the subset builder's affinity questions from its tables.
#include <sqlite3.h>

#include <algorithm>

#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/registry_services.h"
#include "client_fixture.h"
#include "external_source_registry.h"
#include "test_support/files.h"

namespace client_test {
namespace {

using HostRun = ExternalSourceTestRun;

class ExternalSourceHostsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    SetRegistryLogSink([this](RegistryLogSeverity severity, const Utf8String& text) {
      if (severity == RegistryLogSeverity::ERROR) m_errors.push_back(text);
    });
    KvFileName staging, db;
    staging.SetName(Win("").c_str());
    db.SetName(Win("registry.db").c_str());
    m_run = std::make_unique<HostRun>(staging, db);
    ASSERT_EQ(m_run->OpenOrCreateStateDb(), KvSQLite::KV_SQLITE_OK);
    m_run->m_settings.m_externalSourceMasterFilesFileName.SetName(Win("masters.json").c_str());
    m_run->m_settings.m_externalSourceSubsetsFileName.SetName(Win("subsets.json").c_str());
  }
  void TearDown() override {
    AffinityHostPool::CloseAll();
    m_run = nullptr;
    SetRegistryLogSink(nullptr);
    ClientTest::TearDown();
  }

  // A connector folder with the graph connector and the host program beside it, answering
  // affinities from `table`. The libraries the connector needs are linked in too, as the
  // connector finds them beside itself.
  void InstallGraphConnector(const std::string& name, const std::string& table) {
    fs::path folder = Host("conn/" + name);
    fs::create_directories(folder);
    fs::create_symlink(KOVRANE_GRAPH_CONNECTOR, folder / "TestGraphConnector.dll");
    for (const auto& entry :
         fs::directory_iterator(fs::path(KOVRANE_GRAPH_CONNECTOR).parent_path())) {
      const std::string file = entry.path().filename().string();
      if (file.size() > 7 && file.compare(file.size() - 7, 7, "R02.dll") == 0)
        fs::create_symlink(entry.path(), folder / file);
    }
    fs::create_symlink(KOVRANE_HOST_PROGRAM, folder / "TesmoBridgeGetAffinityHost.exe");
    WriteFile("conn/" + name + "/TestGraphConnector.dll.table", table);
    Install(name, W8("conn/" + name + "/TestGraphConnector.dll"));
  }
  void Install(const std::string& name, const std::string& library) {
    ASSERT_EQ(m_run->m_stateDb.ExecuteSql(
                  ("INSERT INTO fwk_InstalledBridges (Name,AffinityLibraryPath,IsObrenicBased) "
                   "VALUES('" +
                   name + "','" + library + "',0)")
                      .c_str()),
              KvSQLite::KV_SQLITE_OK);
  }
  std::string W8(const std::string& relative) const { return U8(Win(relative)); }
  std::string J(const std::string& relative) const {
    std::string out = "\"";
    for (char c : W8(relative)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
  }
  void WriteMasters(const std::vector<std::string>& relatives) {
    Json::Value masters(Json::arrayValue);
    for (const auto& relative : relatives) masters.append(W8(relative));
    WriteFile("masters.json", TesmoBridgeJson::ToCompactText(masters));
  }
  std::string Read(const std::string& relative) const {
    return test_support::ReadFile(Host(relative));
  }

  std::unique_ptr<HostRun> m_run;
  std::vector<std::string> m_errors;
};

TEST_F(ExternalSourceHostsTest, EachConnectorDisclosesEachMasterFileInItsOwnHost) {
  InstallGraphConnector("ConnA", "*.plx\t4\tConnA\n");
  InstallGraphConnector("ConnB", "*.kmx\t4\tConnB\n");
  Install("ConnC", W8("conn/C/Missing.dll"));  // the host cannot run it: exit code -1
  WriteFile("m/one.plx", "attach " + W8("m/ref.kmx") + "\nsheet S1\n");
  WriteFile("m/ref.kmx", "");
  WriteFile("m/two.plx", "fail ConnB 7\n");
  WriteMasters({"m/two.plx", "m/one.plx"});
  m_run->m_settings.m_externalSourceGraphDbName.SetName(Win("graph.kgx").c_str());

  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);

  // Connector by connector, each connector's master files in set order.
  EXPECT_EQ(Read("graph.kgx.disclosures"), "ConnA|" + W8("m/one.plx") + "\nConnA|" +
                                               W8("m/two.plx") + "\nConnB|" + W8("m/one.plx") +
                                               "\nConnB|" + W8("m/two.plx") + "\n");
  // Elements: the configuration 1; one.plx 2-3, ref.kmx 4-5, S1 6; two.plx 7-8; the subsets of
  // one.plx 9 (with S1) and ref.kmx 10, of two.plx 11.
  EXPECT_EQ(Read("subsets.json"),
            "{\"failures\":["
            "{\"affinityLibrary\":" +
                J("conn/ConnB/TestGraphConnector.dll") +
                ",\"connector\":\"ConnB\",\"exitCode\":7,\"masterFile\":" + J("m/two.plx") +
                "},"
                "{\"affinityLibrary\":" +
                J("conn/C/Missing.dll") +
                ",\"connector\":\"ConnC\",\"exitCode\":-1,\"masterFile\":" + J("m/one.plx") +
                "},"
                "{\"affinityLibrary\":" +
                J("conn/C/Missing.dll") +
                ",\"connector\":\"ConnC\",\"exitCode\":-1,\"masterFile\":" + J("m/two.plx") +
                "}],"
                "\"subsets\":["
                "{\"connector\":\"ConnA\",\"files\":[" +
                J("m/one.plx") + "],\"id\":\"0x9\",\"masterFile\":" + J("m/one.plx") +
                "},"
                "{\"connector\":\"ConnB\",\"files\":[" +
                J("m/ref.kmx") + "],\"id\":\"0xa\",\"masterFile\":" + J("m/ref.kmx") +
                "},"
                "{\"connector\":\"ConnA\",\"files\":[" +
                J("m/two.plx") + "],\"id\":\"0xb\",\"masterFile\":" + J("m/two.plx") +
                "}],"
                "\"unassigned\":[]}\n");
  // The three failed disclosures; the sink gets the host's lines too: ConnC's host, asked about
  // one.plx, crashes, is restarted once and crashes again.
  size_t failed = 0;
  for (const std::string& line : m_errors) failed += line.rfind("Connector ", 0) == 0;
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(m_errors.size(), 6u);
}

// An assets folder that ends in a backslash, as the registry often gives it, reaches the host as
// one argument, and the logging configuration after the master file and name stays the sixth.
TEST_F(ExternalSourceHostsTest, AssetsFolderEndingInABackslashReachesTheHostWhole) {
  // TestDiscloseConnector records what it was given; the name "0" is its exit code.
  const std::string library = U8(WString(platform::FromHostPath(KOVRANE_DISCLOSE_CONNECTOR)));
  ASSERT_EQ(
      m_run->m_stateDb.ExecuteSql(("INSERT INTO fwk_InstalledBridges "
                                   "(Name,AffinityLibraryPath,IsObrenicBased,BridgeAssetsDir) "
                                   "VALUES('0','" +
                                   library + "',0,'C:\\Conn\\My Assets\\')")
                                      .c_str()),
      KvSQLite::KV_SQLITE_OK);
  WriteFile("m/one.plx", "");
  WriteMasters({"m/one.plx"});
  m_run->m_settings.m_externalSourceGraphDbName.SetName(Win("graph.kgx").c_str());
  m_run->m_settings.m_loggingConfigFile.SetName(Win("host logging.xml").c_str());

  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);
  const std::string record = Read("graph.kgx.record");
  EXPECT_NE(record.find("function=TesmoBridge_discloseExternalSources\n"
                        "target=" +
                        W8("graph.kgx") +
                        "\n"
                        "library=" +
                        library +
                        "\n"
                        "assets=C:\\Conn\\My Assets\\\n"
                        "input=" +
                        W8("m/one.plx") +
                        "\n"
                        "connector=0\n"
                        "logging=" +
                        W8("host logging.xml") + "\n"),
            std::string::npos)
      << record;
  EXPECT_EQ(Read("subsets.json").find("\"failures\":[]"), 1u) << Read("subsets.json");
}

TEST_F(ExternalSourceHostsTest, GraphDatabaseNamedDbRunsTheAffinityDatabaseEntryPoint) {
  InstallGraphConnector("ConnA", "*.plx\t4\tConnA\n");
  WriteFile("m/one.plx", "");
  WriteMasters({"m/one.plx"});
  m_run->m_settings.m_externalSourceGraphDbName.SetName(Win("graph.db").c_str());

  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);
  // The graph connector has no TesmoBridge_discloseFilesAndAffinities: the host ends with -1.
  EXPECT_FALSE(fs::exists(Host("graph.db.disclosures")));
  EXPECT_EQ(Read("subsets.json"),
            "{\"failures\":[{\"affinityLibrary\":" + J("conn/ConnA/TestGraphConnector.dll") +
                ",\"connector\":\"ConnA\",\"exitCode\":-1,\"masterFile\":" + J("m/one.plx") +
                "}],\"subsets\":[],\"unassigned\":[" + J("m/one.plx") + "]}\n");
}

// A host that writes the master file's sources and then dies, or hangs past the disclose
// time-out, adds nothing to the graph: its master file gets no subset and is left unassigned.
TEST_F(ExternalSourceHostsTest, HostsThatFailAfterWritingAddNothing) {
  // Long enough for the hosts that work, in a sanitizer build on a busy machine.
  AffinityHostPool::Get().SetTimeouts(bridge_client::kDefaultReplyTimeoutMs, 10000);
  InstallGraphConnector("ConnA", "*.plx\t4\tConnA\n");
  WriteFile("m/one.plx", "sheet S1\n");
  WriteFile("m/two.plx", "attach " + W8("m/ref.plx") + "\ncrash ConnA\n");
  WriteFile("m/ref.plx", "");
  WriteFile("m/three.plx", "hang ConnA\n");
  WriteMasters({"m/one.plx", "m/two.plx", "m/three.plx"});
  m_run->m_settings.m_externalSourceGraphDbName.SetName(Win("graph.kgx").c_str());

  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);
  const Json::Value subsets = TesmoBridgeJson::ParseJson(Read("subsets.json"));
  ASSERT_EQ(subsets["subsets"].size(), 1u) << Read("subsets.json");
  EXPECT_EQ(subsets["subsets"][0]["masterFile"].asString(), W8("m/one.plx"));
  EXPECT_EQ(TesmoBridgeJson::ToCompactText(subsets["unassigned"]),
            "[" + J("m/three.plx") + "," + J("m/two.plx") + "]");
  ASSERT_EQ(subsets["failures"].size(), 2u);
  for (const Json::Value& failure : subsets["failures"]) EXPECT_EQ(failure["exitCode"].asInt(), -1);
  for (const char* master : {"m/two.plx", "m/three.plx"}) {
    const std::string line = "Connector ConnA (" + W8("conn/ConnA/TestGraphConnector.dll") +
                             ") - DiscloseExternalSources file = " + W8(master) +
                             " failed with status=0xffffffff";
    EXPECT_NE(std::find(m_errors.begin(), m_errors.end(), line), m_errors.end()) << line;
  }
  // Nothing of the two failed disclosures is left in the graph database.
  sqlite3* graph = nullptr;
  ASSERT_EQ(sqlite3_open(Host("graph.kgx").c_str(), &graph), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(graph,
                         "SELECT count(*) FROM plx_Element WHERE Url LIKE '%two.plx' OR Url LIKE "
                         "'%three.plx' OR Url LIKE '%ref.plx'",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(graph);
}

}  // namespace
}  // namespace client_test
