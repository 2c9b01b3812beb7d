// The road with its disclosures in real host processes.
#include <fstream>
#include <sstream>

#include "bridge_assign_client/affinity_hosts.h"
#include "platform/paths.h"
#include "roads_fixture.h"

#ifdef KOVRANE_HOST_PROGRAM
namespace {

class RoadHostTest : public RoadTest {
 protected:
  void TearDown() override {
    AffinityHostPool::CloseAll();
    RoadTest::TearDown();
  }
  static std::string Connector(const char* name) {
    return Utf8(WString(platform::FromHostPath(std::string(KOVRANE_CONNECTOR_DIR) + "/" + name + ".dll")));
  }
  static std::string FolderOf(const std::string& library) { return library.substr(0, library.rfind('\\')); }
};

}  // namespace

TEST_F(RoadHostTest, EveryConnectorDisclosesInItsOwnHost) {
  // The connector's exit code is its name read as a number. "5" runs the library named as its
  // affinity library; "Gone" has no host program beside its library.
  const std::string all = Connector("TestDiscloseConnector");
  const std::string only = Connector("TestDiscloseOnlyConnector");
  Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,AffinityLibraryPath) VALUES "
      "('0','" + all + "',NULL), ('5','C:\\nowhere\\five.dll','" + only + "'), "
      "('Gone','C:\\nowhere\\gone.dll',NULL)");
  m_registry->realHosts = true;
  m_registry->m_inputFile = Name("C:\\p\\Master.plx");
  m_registry->m_affinityDbName = m_affinityPath;

  EXPECT_EQ(KovraneStatus::SUCCESS, m_registry->DiscloseFilesAndComputeAssignments());
  ASSERT_EQ(3u, m_registry->disclosures.size());
  EXPECT_EQ((std::vector<std::string>{"5", "Gone"}), Rows("SELECT Bridge FROM DiscloseNotSupported ORDER BY Bridge"));

  // The last host's record: the affinity entry point, given the database the road created.
  std::ifstream in(Host("project.db.record"));
  std::stringstream record;
  record << in.rdbuf();
  EXPECT_NE(std::string::npos, record.str().find("function=TesmoBridge_discloseFilesAndAffinities\n"
                                                 "target=" + Utf8(m_affinityPath) + "\n"
                                                 "library=" + only + "\n"
                                                 "assets=" + FolderOf(only) + "\\Assets\n"
                                                 "input=C:\\p\\Master.plx\n"
                                                 "connector=5\n"))
      << record.str();
  EXPECT_TRUE(TesmoBridgeAffinityDb::Open(m_affinityPath));
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx"}), Rows("SELECT LocalFilePath FROM DocumentProperties"));
}
#endif
