// The road with its disclosures in real host processes.
#include <fstream>
#include <sstream>

#include <kovrane/platform/paths.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "roads_fixture.h"

#ifdef KOVRANE_HOST_PROGRAM
namespace {

// Adds to the road fixture the helpers that point registry rows at real connector libraries and
// read back what a host was given. Tests here set realHosts before running the road, so the
// lambdas in m_run->fillers play no part.
class RoadHostTest : public RoadTest {
 protected:
  void TearDown() override {
    // Hosts are pooled beyond a single disclosure, so they are closed here, before the base
    // fixture takes down the state and folder they were started with.
    AffinityHostPool::CloseAll();
    RoadTest::TearDown();
  }
  static std::string Connector(const char* name) {
    // The host path is turned into the platform's form because the result goes into registry
    // columns and into FolderOf, which looks for backslashes.
    return Utf8(
        WString(platform::FromHostPath(std::string(KOVRANE_CONNECTOR_DIR) + "/" + name + ".dll")));
  }
  static std::string FolderOf(const std::string& library) {
    // Cuts at the last backslash, which is dropped too: "C:\b\five.dll" gives "C:\b". A name
    // without a backslash comes back whole, as rfind then gives npos.
    return library.substr(0, library.rfind('\\'));
  }
  // What the last disclose host was given, as TestDiscloseConnector records it.
  std::string Record() const {
    // The record lies beside the affinity database, named after it. If no host wrote one, the
    // stream yields nothing and the result is an empty string, so the find in a test fails and
    // prints an empty text.
    std::ifstream in(Host("project.db.record"));
    std::stringstream record;
    record << in.rdbuf();
    return record.str();
  }
};

}  // namespace

// Checks which library is run for a connector, how exit codes become DiscloseNotSupported rows,
// and the exact arguments a host receives.
TEST_F(RoadHostTest, EveryConnectorDisclosesInItsOwnHost) {
  // The connector's exit code is its name read as a number. "5" runs the library named as its
  // affinity library; "Gone" has no host program beside its library.
  const std::string all = Connector("TestDiscloseConnector");
  const std::string only = Connector("TestDiscloseOnlyConnector");
  // The bridge library of '5' does not exist, so a host for it can start only if
  // AffinityLibraryPath is preferred. 'Gone' has no such second path and must fail.
  Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,AffinityLibraryPath) VALUES "
      "('0','" +
      all + "',NULL), ('5','C:\\nowhere\\five.dll','" + only +
      "'), "
      "('Gone','C:\\nowhere\\gone.dll',NULL)");
  m_run->realHosts = true;
  m_run->m_settings.m_inputFile = Name("C:\\p\\Master.plx");
  m_run->m_settings.m_affinityDbName = m_affinityPath;

  // Two of the three connectors fail here, yet the road succeeds: a failed disclosure is noted and
  // does not end the run.
  EXPECT_EQ(KovraneStatus::SUCCESS,
            ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments()));
  // The disclosure of 'Gone' is counted as well, although no host could be started for it.
  ASSERT_EQ(3u, m_run->disclosures.size());
  // '0' exits with 0 and is absent; '5' exits with 5 and is listed beside the one that never
  // started.
  EXPECT_EQ((std::vector<std::string>{"5", "Gone"}),
            Rows("SELECT Bridge FROM DiscloseNotSupported ORDER BY Bridge"));

  // The last host's record: the affinity entry point, given the database the road created.
  const std::string record = Record();
  // The lines are searched as one string, so their order and the absence of other lines between
  // them are checked too. 'Gone' comes last but starts no host, so the record is still that of
  // '5'. Its row names no assets folder, hence the "Assets" folder beside the library.
  EXPECT_NE(std::string::npos, record.find("function=TesmoBridge_discloseFilesAndAffinities\n"
                                           "target=" +
                                           Utf8(m_affinityPath) +
                                           "\n"
                                           "library=" +
                                           only +
                                           "\n"
                                           "assets=" +
                                           FolderOf(only) +
                                           "\\Assets\n"
                                           "input=C:\\p\\Master.plx\n"
                                           "connector=5\n"))
      << record;
  EXPECT_TRUE(TesmoBridgeAffinityDb::Open(m_affinityPath));
  // The input document gets its properties row although neither test connector's claims are
  // checked here.
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx"}),
            Rows("SELECT LocalFilePath FROM DocumentProperties"));
}

// An assets folder that ends in a backslash, as the registry often gives it, reaches the host as
// one argument: the quote after it closes the argument instead of standing for a literal quote.
TEST_F(RoadHostTest, AssetsFolderEndingInABackslashReachesTheHostWhole) {
  const std::string all = Connector("TestDiscloseConnector");
  // The space in the folder makes quotes necessary, and the final backslash then stands directly
  // before the closing quote, the one place where Windows argument parsing would take the quote
  // literally.
  Sql("INSERT INTO fwk_InstalledBridges "
      "(Name,BridgeLibraryPath,AffinityLibraryPath,BridgeAssetsDir) VALUES "
      "('0','" +
      all + "',NULL,'C:\\Conn\\My Assets\\')");
  m_run->realHosts = true;
  m_run->m_settings.m_inputFile = Name("C:\\p\\Master.plx");
  m_run->m_settings.m_affinityDbName = m_affinityPath;

  EXPECT_EQ(KovraneStatus::SUCCESS,
            ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments()));
  ASSERT_EQ(1u, m_run->disclosures.size());
  EXPECT_TRUE(Rows("SELECT Bridge FROM DiscloseNotSupported").empty());
  const std::string record = Record();
  // The input line must follow directly after the assets line. Had the closing quote been taken as
  // text, the following arguments would have run into the assets value.
  EXPECT_NE(std::string::npos, record.find("function=TesmoBridge_discloseFilesAndAffinities\n"
                                           "target=" +
                                           Utf8(m_affinityPath) +
                                           "\n"
                                           "library=" +
                                           all +
                                           "\n"
                                           "assets=C:\\Conn\\My Assets\\\n"
                                           "input=C:\\p\\Master.plx\n"
                                           "connector=0\n"))
      << record;
}

// TestAffinityDbConnector fills the database from inside its hosts (documents written as its
// text form): the whole road over what the connectors really disclosed.
TEST_F(RoadHostTest, ConnectorsFillTheDatabaseTheRoadReads) {
  // An ofstream does not create missing folders, so refs must exist before child.plx is written.
  std::filesystem::create_directories(Host("refs"));
  // Each stream is a temporary that closes at the end of its statement, so the documents are
  // complete on disk before a host reads them. Master and child attach each other, which gives the
  // cycle checked below; sheet is reached only through the child's "refers" line.
  std::ofstream(Host("master.plx")) << "model root 0 0 0 Master root\n"
                                       "affinity Alpha 4\n"
                                       "affinity Beta 2\n"
                                       "attach root refs/child.plx m1 the child\n";
  std::ofstream(Host("refs/child.plx")) << "model m1 10 0 0\n"
                                           "affinity Beta 5 {\"mode\":\"full\"}\n"
                                           "attach m1 ../master.plx root back\n"
                                           "refers ../sheet.plx\n";
  std::ofstream(Host("sheet.plx")) << "sheet\naffinity Alpha 1\n";
  const std::string master = Utf8(RegistryTest::Folder("master.plx"));
  const std::string child = Utf8(RegistryTest::Folder("refs/child.plx"));
  const std::string sheet = Utf8(RegistryTest::Folder("sheet.plx"));

  const std::string library = Utf8(WString(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR)));
  // Both connectors share one library, Alpha through its bridge path and Beta through its affinity
  // path, so the library must tell them apart by the connector name it is given.
  Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,AffinityLibraryPath) VALUES "
      "('Alpha','" +
      library + "',NULL), ('Beta','C:\\nowhere\\beta.dll','" + library + "')");
  m_run->realHosts = true;
  m_run->m_settings.m_inputFile = Name(master);
  m_run->m_settings.m_affinityDbName = m_affinityPath;

  EXPECT_EQ(KovraneStatus::SUCCESS,
            ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments()));
  EXPECT_TRUE(Rows("SELECT * FROM DiscloseNotSupported").empty());
  // Master has two claims, Alpha 4 and Beta 2, and the higher one wins. Child and sheet have one
  // claim each. Ordering by ROWID also fixes the order of writing: master, child, sheet.
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4", child + "|Beta|5", sheet + "|Alpha|1"}),
            Rows("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                 "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.ROWID"));
  // The third column is 0 for the way down and 1 for the child's reference back to the master. The
  // sheet gets no pair, as "refers" is not an attachment.
  EXPECT_EQ((std::vector<std::string>{master + "|" + child + "|0", child + "|" + master + "|1"}),
            Rows("SELECT * FROM FileReferenceAttachments ORDER BY isCycleToMasterfile"));

  // The same project with subtree assignments. The re-search asks the connector's library, which
  // answers as the disclosures did.
  m_run->m_settings.m_subtreeAssignments = true;
  // The keys are library, question mark, document. As the library is shared, it is the answer that
  // names the connector.
  m_run->answers[library + "?" + master] = {u"Alpha", 4};
  m_run->answers[library + "?" + child] = {u"Beta", 5};
  m_run->answers[library + "?" + sheet] = {u"Alpha", 1};
  EXPECT_EQ(KovraneStatus::SUCCESS,
            ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments()));
  std::vector<std::string> subtrees;
  for (const std::string& row :
       Rows("SELECT Bridge, Affinity, TesmoBridgeSourceSubset FROM SubTreeAssignment")) {
    // The columns come joined with '|' and the JSON is last, so the first brace starts it. The
    // part before it, such as "Alpha|4|", is kept as it is and the JSON is flattened into root,
    // parent file, path, parameters and files.
    const size_t json = row.find('{');
    TesmoBridgeSourceSubset subset(TesmoBridgeJson::ParseJson(row.substr(json)));
    std::string text =
        row.substr(0, json) + U8(subset.GetRoot()) + "|" + U8(subset.GetParentFile()) + "|";
    for (const Utf8String& name : subset.GetPath()) text += name + "/";
    text += "|" + TesmoBridgeJson::ToCompactText(subset.GetBridgeParams()) + "|";
    for (const KvFileName& file : subset.GetAllFiles()) text += U8(file) + ";";
    subtrees.push_back(text);
  }
  // The child's subtree names master as its parent file and the path from the root model down the
  // attachment. The sheet is listed with Alpha, the connector it was assigned to, although the
  // child is the one that refers to it.
  EXPECT_EQ((std::vector<std::string>{
                "Alpha|4|" + master + "||Master root/||" + master + ";" + sheet + ";",
                "Beta|5|" + child + "|" + master + "|Master root/the child/|{\"mode\":\"full\"}|" +
                    child + ";"}),
            subtrees);
}

// A connector whose host writes its rows (level 9) and then dies, hangs past the disclose
// time-out or exits with an error adds nothing to the choice, with or without subtrees.
TEST_F(RoadHostTest, HostsThatFailAfterWritingAddNothing) {
  std::ofstream(Host("master.plx")) << "model root 0 0 0 Master root\naffinity Alpha 4\n";
  const std::string master = Utf8(RegistryTest::Folder("master.plx"));
  const std::string alpha = Utf8(WString(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR)));
  const std::string failing = Connector("TestFailingDiscloseConnector");
  // Long enough for the hosts that work, in a sanitizer build on a busy machine.
  AffinityHostPool::Get().SetTimeouts(bridge_client::kDefaultReplyTimeoutMs, 10000);
  m_run->realHosts = true;
  m_run->m_settings.m_inputFile = Name(master);
  // Only the cases with subtrees search again. The answer repeats Alpha's claim of 4, so both
  // kinds of case expect the same assignment.
  m_run->answers[alpha + "?" + master] = {u"Alpha", 4};
  // The status is the logged form of the disclosure's result: a crash and a time-out both give -1,
  // shown as 0xffffffff, while an error exit keeps its own code, here 3.
  struct Case {
    const char* connector;
    bool subtrees;
    const char* status;
  } cases[] = {
      {"Crashy", false, "0xffffffff"},
      {"Crashy", true, "0xffffffff"},
      {"Hangy", false, "0xffffffff"},
      {"Failing", true, "0x3"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connector) + (c.subtrees ? " with subtrees" : ""));
    // The registry is shared by the cases, so their rows are removed here. SubTreeAssignment is
    // left alone, because a run with subtrees replaces the rows of the one before.
    Sql("DELETE FROM fwk_BridgeAssignments; DELETE FROM DiscloseNotSupported; DELETE FROM "
        "fwk_InstalledBridges");
    Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) VALUES ('Alpha','" + alpha +
        "'), ('" + c.connector + "','" + failing + "')");
    // Each case gets a new affinity database, so that rows found in it can only come from this
    // case's connectors.
    const std::string db = "project" + std::to_string(++run) + ".db";
    m_run->m_settings.m_affinityDbName = RegistryTest::Folder(db);
    m_run->m_settings.m_subtreeAssignments = c.subtrees;
    m_log.clear();

    EXPECT_EQ(KovraneStatus::SUCCESS,
              ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments()));
    EXPECT_TRUE(Logged(RegistryLogSeverity::ERROR,
                       std::string("Connector ") + c.connector + " (" + failing +
                           ") - DiscloseFilesAndAffinities file = " + master +
                           " failed with status=" + c.status));
    EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4"}),
              Rows("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                   "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge"));
    // Reads the affinity database itself: the failed connector's rows are removed from it, not
    // merely passed over in the choice. Its level 9 would otherwise have beaten Alpha's 4.
    EXPECT_EQ((std::vector<std::string>{"Alpha"}), Query(Host(db), "SELECT Name FROM Bridge"));
    EXPECT_EQ((std::vector<std::string>{"4"}), Query(Host(db), "SELECT Level FROM Affinity"));
    // A failed connector is recorded only in a run without subtrees.
    EXPECT_EQ(c.subtrees ? std::vector<std::string>{} : std::vector<std::string>{c.connector},
              Rows("SELECT Bridge FROM DiscloseNotSupported"));
    if (c.subtrees) {
      // One row for Alpha and one row in total together show that the failing connector got no
      // subtree.
      EXPECT_EQ(1u, Rows("SELECT * FROM SubTreeAssignment WHERE Bridge='Alpha'").size());
      EXPECT_EQ(1u, Rows("SELECT * FROM SubTreeAssignment").size());
    }
  }
}
#endif
