// The external-source road over real files: the registry database, the master-files file, the
// graph database and the subsets file. Disclosures and affinity answers come from tables here;
// the road with the real host program and a graph connector is in external_source_hosts_test.cc.
#include <algorithm>
#include <functional>
#include <map>

#include <kovrane/base/file_system.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/external_source_road/external_sources.h"
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/registry_services.h"
#include "client_fixture.h"
#include "external_source_registry.h"
#include "test_support/files.h"

namespace client_test {
namespace {

// What one fake disclosure writes into the graph database.
using Disclosure = std::function<void(PlxDb& db, const SynchronizationConfigLink& config)>;

class ExternalSourceRun : public ExternalSourceTestRun {
 public:
  using ExternalSourceTestRun::ExternalSourceTestRun;

  // Answers in a fixed order: a planned exit code wins, then a planned disclosure runs, and a
  // master file in neither table succeeds with 0 without opening the graph. The codes 99 (graph
  // did not open) and 98 (save failed) differ from the codes the tests plan, so a broken fake
  // shows up in the failures list.
  int DiscloseExternalSources(const KvFileName& graphDb, const KvFileName& library,
                              const KvFileName& assetsDir, const KvFileName& masterFile,
                              const WString& connectorName) override {
    // Recorded before any table is looked up, so calls that go on to fail are in the list too.
    disclosed.push_back(U8(connectorName) + "|" + U8(library) + "|" + U8(assetsDir) + "|" +
                        U8(masterFile));
    // The platform is terminated in the program while a connector discloses.
    EXPECT_FALSE(PlxPlatformLib::IsInitialized());
    auto exit = exitCodes.find(U8(connectorName) + "|" + U8(masterFile));
    // A planned exit code returns before the graph is opened, so such a call writes nothing, even
    // if the master file also has an entry in disclosures.
    if (exit != exitCodes.end()) return exit->second;
    auto action = disclosures.find(U8(masterFile));
    if (action == disclosures.end()) return 0;
    // Declared before db so that it is destroyed after it: the database is released while the
    // platform is still up. Leaving the function then terminates the platform, which the
    // expectation above relies on at the next call.
    ScopedPlxHost host;
    RefCountedPtr<PlxDb> db = ExternalSourceGraphDomain::OpenDb(graphDb, false, nullptr);
    if (!db) return 99;
    action->second(*db, *ExternalSourceGraphDomain::GetSynchronizationConfigLink(*db));
    // The return value is worked out before db and host are destroyed, so the save happens on an
    // open database.
    return db->SaveChanges() == KvSQLite::KV_SQLITE_OK ? 0 : 98;
  }

  // Affinities by the document's extension: extension -> connector name (affinity 3) for the
  // library of that connector.
  platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                   const KvFileName& library,
                                                   const KvFileName& document,
                                                   const Utf8String&) override {
    auto answer = affinities.find(U8(document.GetExtension()));
    // The road asks one library at a time, so the answer must depend on the library as well. With
    // kmx mapped to ConnB, C:\lib\ConnA.dll fails because its path does not contain "ConnB", while
    // C:\bridge\ConnB.dll answers.
    if (answer == affinities.end() || U8(library).find(answer->second) == std::string::npos)
      return RoomFailure();
    // The result is written only on success; a failing call leaves the caller's object as it was.
    result.bridgeName.AssignUtf8(answer->second.c_str());
    result.affinity = 3;
    return platform::Status::Ok();
  }

  std::vector<std::string> disclosed;
  // The key joins connector and master file, so one connector can fail on a file that another one
  // handles.
  std::map<std::string, int> exitCodes;           // "connector|master" -> exit code
  // Keyed by master file alone: the same action runs for each connector that discloses the file,
  // so it has to be repeatable on one graph.
  std::map<std::string, Disclosure> disclosures;  // master -> what its disclosure writes
  std::map<std::string, std::string> affinities;  // extension -> connector
};

// Gives each test an opened registry database, a run whose settings name files in the test folder,
// and the log lines as text. A test installs connectors, writes the master list, fills the run's
// tables and then calls the road.
class ExternalSourceRoadTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    SetRegistryLogSink([this](RegistryLogSeverity severity, const Utf8String& text) {
      // The severities count down from 0, so the negated value is the index: ERROR is -1 and picks
      // names[1]. TRACE lines are dropped, which lets the tests compare m_lines as a whole.
      static const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
      if (severity != RegistryLogSeverity::TRACE)
        m_lines.push_back(std::string(names[-static_cast<int>(severity)]) + "|" + text);
    });
    m_run = std::make_unique<ExternalSourceRun>(Name(""), Name("registry.db"));
    ASSERT_EQ(m_run->OpenOrCreateStateDb(), KvSQLite::KV_SQLITE_OK);
    m_run->m_settings.m_externalSourceGraphDbName = Name("graph.kgx");
    m_run->m_settings.m_externalSourceMasterFilesFileName = Name("masters.json");
    m_run->m_settings.m_externalSourceSubsetsFileName = Name("subsets.json");
    // Drops what opening the registry database logged, so that m_lines starts with the road's own
    // lines.
    m_lines.clear();
  }
  // The sink is removed after the hosts and the run are gone, so anything they log on the way out
  // still reaches a live m_lines. It must be removed before the fixture is destroyed, because it
  // captures this.
  void TearDown() override {
    AffinityHostPool::CloseAll();
    m_run = nullptr;
    SetRegistryLogSink(nullptr);
    ClientTest::TearDown();
  }

  KvFileName Name(const std::string& relative) const {
    KvFileName name;
    name.SetName(Win(relative).c_str());
    return name;
  }
  // The Windows form as UTF-8, and the same as a JSON string.
  std::string W8(const std::string& relative) const { return U8(Win(relative)); }
  // Escapes backslashes only, which is enough for the paths used here: they hold no quotes or
  // control characters.
  std::string J(const std::string& relative) const {
    std::string out = "\"";
    for (char c : W8(relative)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
  }

  void Install(const std::string& name, const std::string& bridgeLibrary,
               const std::string& affinityLibrary, const std::string& assetsDir) {
    // An empty argument becomes SQL NULL rather than an empty string, so the road sees a connector
    // that has no such library or assets folder.
    auto text = [](const std::string& value) {
      return value.empty() ? std::string("NULL") : "'" + value + "'";
    };
    ASSERT_EQ(m_run->m_stateDb.ExecuteSql(
                  ("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,AffinityLibraryPath,"
                   "IsObrenicBased,BridgeAssetsDir) VALUES('" +
                   name + "'," + text(bridgeLibrary) + "," + text(affinityLibrary) + ",0," +
                   text(assetsDir) + ")")
                      .c_str()),
              KvSQLite::KV_SQLITE_OK);
  }
  void WriteMasters(const std::vector<std::string>& relatives) {
    // Created explicitly as an array, so an empty list is still written as a JSON array and not as
    // null.
    Json::Value masters(Json::arrayValue);
    for (const auto& relative : relatives) masters.append(W8(relative));
    // The list starts with a UTF-8 byte order mark, so tests using this helper also check that the
    // road accepts one. Tests that call WriteFile directly cover lists without it.
    WriteFile("masters.json", "\xEF\xBB\xBF" + TesmoBridgeJson::ToCompactText(masters));
  }
  std::string ReadSubsets() const { return test_connector_read(Host("subsets.json")); }
  static std::string test_connector_read(const fs::path& path) {
    return test_support::ReadFile(path);
  }

  // A disclosure of `master` as a root model that attaches the models of `attached` files and
  // the sheets named in `sheets`.
  Disclosure Root(const std::string& master, std::vector<std::string> attached,
                  std::vector<std::string> sheets = {}) {
    // The Windows paths are worked out now and captured by value, since the returned function runs
    // later, inside the road, when the arguments of this call are gone.
    std::string url = W8(master);
    std::vector<std::string> attachedUrls;
    for (const auto& a : attached) attachedUrls.push_back(W8(a));
    return [=](PlxDb& db, const SynchronizationConfigLink& config) {
      // FindOrInsert makes the disclosure repeatable: when the second connector discloses the same
      // master file, the existing elements are found again and no new ids are used.
      auto repo = RepositoryLink::FindOrInsert(db, url);
      auto model = ExternalSource::FindOrInsert(db, *repo, "model", "", ExternalSource::kKindModel);
      // Marks the model as a root; the attached models below are reachable from it but are not
      // roots themselves.
      config.AddRootSource(*model);
      for (const auto& a : attachedUrls) {
        // An attached file costs two elements, its repository link and its model. A sheet costs
        // one, because it hangs on the master file's own link; the ids expected in the tests
        // follow from this.
        auto other = ExternalSource::FindOrInsert(db, *RepositoryLink::FindOrInsert(db, a), "model",
                                                  "", ExternalSource::kKindModel);
        model->AddAttachment(*other);
      }
      for (const auto& s : sheets) {
        model->AddAttachment(
            *ExternalSource::FindOrInsert(db, *repo, s, s, ExternalSource::kKindSheet));
      }
    };
  }

  std::unique_ptr<ExternalSourceRun> m_run;
  std::vector<std::string> m_lines;
};

// Each case must end in ERROR before a connector is asked, and must leave neither a graph database
// nor a subsets file behind.
TEST_F(ExternalSourceRoadTest, BadMasterFilesOrGraphNameStopBeforeAnyDisclosure) {
  Install("ConnA", "", "C:\\lib\\ConnA.dll", "");
  fs::create_directories(Host("folder.kgx"));
  const std::string masterFatal =
      "FATAL|--external-source-masterfiles must be a JSON file containing an array of filenames.";
  const std::string graphFatal =
      "FATAL|--external-source-graph-db-name must be a full path name of a file that is to be "
      "created.";
  // Kept in a variable of its own because the case table holds only a pointer to its characters.
  // With 100000 levels it is far beyond the limit of 1000 named in the expected line.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    const char* masters;  // null: no file
    // Empty keeps the usual graph.kgx, "-" clears the setting, and any other text replaces it as
    // it stands, which is how the relative name and the folder get in.
    std::u16string graphDb;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing", nullptr, u"", {"ERROR|" + W8("masters.json") + " - read failed", masterFatal}},
      {"object", "{\"a\":1}", u"", {masterFatal}},
      {"not JSON",
       "[\"a\"",
       u"",
       {"ERROR|" + W8("masters.json") +
            " - not JSON: Line 1, Column 5 Missing ',' or ']' in array declaration",
        masterFatal}},
      {"nested too deep",
       deep.c_str(),
       u"",
       {"ERROR|" + W8("masters.json") +
            " - not JSON: nested deeper than 1000 levels (Exceeded stackLimit in "
            "readValue().)",
        masterFatal}},
      {"entries that are no file names",
       "[17, {}, null, [[\"C:\\\\x.plx\"]], \"C:\\\\m.plx\", true]",
       u"",
       {"ERROR|--external-source-masterfiles element 0 is no file name (a JSON string): 17",
        "ERROR|--external-source-masterfiles element 1 is no file name (a JSON string): {}",
        "ERROR|--external-source-masterfiles element 2 is no file name (a JSON string): null",
        "ERROR|--external-source-masterfiles element 3 is no file name (a JSON string): "
        "[[\"C:\\\\x.plx\"]]",
        "ERROR|--external-source-masterfiles element 5 is no file name (a JSON string): true",
        masterFatal}},
      {"a name that holds a NUL, which would cut it",
       "[\"C:\\\\m.plx\\u0000.other.plx\", \"C:\\\\n.plx\"]",
       u"",
       {"ERROR|--external-source-masterfiles element 0 is no file name (it holds a NUL "
        "character): \"C:\\\\m.plx\\u0000.other.plx\"",
        masterFatal}},
      {"relative graph", "[]", u"graph.kgx", {graphFatal}},
      {"empty graph", "[]", u"-", {graphFatal}},
      {"folder graph", "[]", Win("folder.kgx"), {graphFatal}},
  };
  for (const Case& c : cases) {
    m_lines.clear();
    // Removes the previous case's list, so that the case without a list really has none; removing
    // a file that does not exist is no error.
    fs::remove(Host("masters.json"));
    if (c.masters != nullptr) WriteFile("masters.json", c.masters);
    // Set anew for each case, because an earlier one may have cleared or replaced it.
    m_run->m_settings.m_externalSourceGraphDbName = Name("graph.kgx");
    if (c.graphDb == u"-")
      m_run->m_settings.m_externalSourceGraphDbName.clear();
    else if (!c.graphDb.empty())
      m_run->m_settings.m_externalSourceGraphDbName.assign(c.graphDb);
    EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
              KovraneStatus::ERROR)
        << c.what;
    // Compares the full list, so an extra line fails as well. In the mixed array, elements 0 to 3
    // and 5 get a line each, the string at index 4 gets none, and one FATAL line closes the case.
    EXPECT_EQ(m_lines, c.lines) << c.what;
    EXPECT_TRUE(m_run->disclosed.empty()) << c.what;
    EXPECT_FALSE(fs::exists(Host("graph.kgx"))) << c.what;
    EXPECT_FALSE(fs::exists(Host("subsets.json"))) << c.what;
  }
}

TEST_F(ExternalSourceRoadTest, DisclosesEveryMasterFileWithEveryConnectorAndWritesTheSubsetsFile) {
  // Has both libraries, and the affinity library is the one used. Without an assets folder of its
  // own it is given Assets beside that library, C:\lib\Assets.
  Install("ConnA", "C:\\bridge\\A.dll", "C:\\lib\\ConnA.dll", "");
  Install("ConnNone", "", "", "");  // no library: skipped
  // Without an affinity library the bridge library takes its place, and the installed assets
  // folder is passed on unchanged.
  Install("ConnB", "C:\\bridge\\ConnB.dll", "", "C:\\assets\\B");
  // Set order: letter case counts, duplicates go.
  WriteMasters({"m/b.plx", "m/a.plx", "m/b.plx", "m/B.plx", "m/none.plx"});
  // Covers three kinds of attachment: ref.kmx belongs to another connector, lost.xyz has an
  // extension no connector answers for, and sheet1 lies in the master file itself.
  m_run->disclosures[W8("m/a.plx")] = Root("m/a.plx", {"m/ref.kmx", "m/lost.xyz"}, {"sheet1"});
  m_run->disclosures[W8("m/b.plx")] = Root("m/b.plx", {});
  // B.plx discloses a root that is no master file.
  m_run->disclosures[W8("m/B.plx")] = Root("m/other.plx", {});
  // The two codes show both forms in the log: 7 is printed as 0x7, and -1 as the unsigned
  // 0xffffffff. The subsets file keeps them as signed numbers.
  m_run->exitCodes["ConnB|" + W8("m/none.plx")] = -1;
  m_run->exitCodes["ConnA|" + W8("m/none.plx")] = 7;
  m_run->affinities = {{"plx", "ConnA"}, {"kmx", "ConnB"}};

  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);

  std::vector<std::string> expected;
  for (const auto& connector : {std::string("ConnA|C:\\lib\\ConnA.dll|C:\\lib\\Assets"),
                                std::string("ConnB|C:\\bridge\\ConnB.dll|C:\\assets\\B")}) {
    // Five names were written and four remain: the second b.plx is dropped, and B.plx comes first
    // because upper-case letters sort before lower-case ones. Two connectors make eight calls.
    for (const char* master : {"m/B.plx", "m/a.plx", "m/b.plx", "m/none.plx"})
      expected.push_back(connector + "|" + W8(master));
  }
  EXPECT_EQ(m_run->disclosed, expected);
  // The unexpected root other.plx is reported once, although both connectors disclosed it, and the
  // report does not fail the road.
  EXPECT_EQ(m_lines,
            (std::vector<std::string>{
                "ERROR|Connector ConnA (C:\\lib\\ConnA.dll) - DiscloseExternalSources file = " +
                    W8("m/none.plx") + " failed with status=0x7",
                "ERROR|Connector ConnB (C:\\bridge\\ConnB.dll) - DiscloseExternalSources file = " +
                    W8("m/none.plx") + " failed with status=0xffffffff",
                "ERROR|" + W8("m/other.plx") +
                    " was disclosed as a masterfile, but it is not among the masterfiles "
                    "mapped by the user."}));

  // Element ids, in disclosure order (the second connector adds none): the configuration 1,
  // other.plx 2-3, a.plx 4-5, ref.kmx 6-7, lost.xyz 8-9, sheet1 10, b.plx 11-12; the subsets
  // follow from 13, root by root. sheet1 joins the subset of a.plx.
  std::string subsets = ReadSubsets();
  // The file lists other.plx with a subset although it is no master file. The unassigned files got
  // there in three ways: B.plx never entered the graph under its own name, lost.xyz found no
  // connector, and none.plx failed to disclose. The ids 0xd to 0x10 are 13 to 16.
  EXPECT_EQ(
      subsets,
      "{\"failures\":["
      "{\"affinityLibrary\":\"C:\\\\lib\\\\ConnA.dll\",\"connector\":\"ConnA\",\"exitCode\":7,"
      "\"masterFile\":" +
          J("m/none.plx") +
          "},"
          "{\"affinityLibrary\":\"C:\\\\bridge\\\\ConnB.dll\",\"connector\":\"ConnB\",\"exitCode\":"
          "-1,"
          "\"masterFile\":" +
          J("m/none.plx") +
          "}],"
          "\"subsets\":["
          "{\"connector\":\"ConnA\",\"files\":[" +
          J("m/other.plx") + "],\"id\":\"0xd\",\"masterFile\":" + J("m/other.plx") +
          "},"
          "{\"connector\":\"ConnA\",\"files\":[" +
          J("m/a.plx") + "],\"id\":\"0xe\",\"masterFile\":" + J("m/a.plx") +
          "},"
          "{\"connector\":\"ConnB\",\"files\":[" +
          J("m/ref.kmx") + "],\"id\":\"0xf\",\"masterFile\":" + J("m/ref.kmx") +
          "},"
          "{\"connector\":\"ConnA\",\"files\":[" +
          J("m/b.plx") + "],\"id\":\"0x10\",\"masterFile\":" + J("m/b.plx") +
          "}],"
          "\"unassigned\":[" +
          J("m/B.plx") + "," + J("m/lost.xyz") + "," + J("m/none.plx") + "]}\n");
  // The searches recorded their assignments in the registry database.
  TesmoBridgeWithAffinity assignment;
  EXPECT_EQ(m_run->m_runDb.QueryFileAssignment(&assignment, Name("m/ref.kmx")),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(assignment.bridgeName), "ConnB");
}

TEST_F(ExternalSourceRoadTest, EmptyArrayWritesWhatTheDatabaseHadAndNoNameWritesNoFile) {
  Install("ConnA", "", "C:\\lib\\ConnA.dll", "");
  WriteMasters({"m/a.plx"});
  m_run->disclosures[W8("m/a.plx")] = Root("m/a.plx", {});
  m_run->affinities = {{"plx", "ConnA"}};
  // Clearing the name turns off only the subsets file; the road still discloses, builds the
  // subsets and succeeds.
  m_run->m_settings.m_externalSourceSubsetsFileName.clear();
  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);
  EXPECT_FALSE(fs::exists(Host("subsets.json")));

  // A second run without master files builds the saved root's subset again (subset 4 becomes 5)
  // and lists it.
  m_run->disclosed.clear();
  // An empty array is a valid list: no connector is called, but the graph saved by the first run
  // is opened and processed again.
  WriteFile("masters.json", "[]");
  m_run->m_settings.m_externalSourceSubsetsFileName = Name("subsets.json");
  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::SUCCESS);
  EXPECT_TRUE(m_run->disclosed.empty());
  // In the first run the configuration is element 1, a.plx takes 2 and 3, and its subset 4. The
  // new subset gets 5, so the old id is not used again.
  EXPECT_EQ(ReadSubsets(), "{\"failures\":[],\"subsets\":[{\"connector\":\"ConnA\",\"files\":[" +
                               J("m/a.plx") + "],\"id\":\"0x5\",\"masterFile\":" + J("m/a.plx") +
                               "}],\"unassigned\":[]}\n");
}

TEST_F(ExternalSourceRoadTest, GraphDatabaseThatDoesNotOpenEndsTheRoadWithoutSubsetsFile) {
  WriteMasters({"m/a.plx"});
  // The file exists but holds no SQLite header, so opening it fails. No connector is installed, so
  // nothing else can add a log line.
  WriteFile("graph.kgx", "not a database");
  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::ERROR);
  EXPECT_EQ(m_lines, std::vector<std::string>{"ERROR|" + W8("graph.kgx") +
                                              " - not found or could not be opened"});
  EXPECT_FALSE(fs::exists(Host("subsets.json")));
  // The platform must be down again on this early way out too.
  EXPECT_FALSE(PlxPlatformLib::IsInitialized());
}

TEST_F(ExternalSourceRoadTest, SubsetsFileThatCannotBeWrittenFailsTheRoad) {
  WriteMasters({});
  // The folder does not exist, so the write at the very end of the road is the step that fails.
  m_run->m_settings.m_externalSourceSubsetsFileName = Name("no/such/folder/subsets.json");
  EXPECT_EQ(ToKovraneStatus(m_run->Road().DiscloseExternalSourcesAndComputeSubsets()),
            KovraneStatus::ERROR);
  EXPECT_EQ(m_lines, std::vector<std::string>{"ERROR|" + W8("no/such/folder/subsets.json") +
                                              " - write failed"});
  // The database work was saved all the same.
  EXPECT_TRUE(fs::exists(Host("graph.kgx")));
}

TEST_F(ExternalSourceRoadTest, PlatformHostOfTheProgram) {
  {
    // The inner block ends the host's life before the last check, which expects its destructor to
    // have terminated the platform.
    ScopedPlxHost host;
    ASSERT_EQ(PlxPlatformLib::GetHost(), &host);
    EXPECT_EQ(host.GetProductName(), "TesmoBridgeAssign");
    const auto* admin = host.GetKnownLocationsAdmin();
    ASSERT_NE(admin, nullptr);
    KvFileName temp;
    Desktop::FileSystem::KvGetTempPath(temp);
    EXPECT_EQ(admin->_GetLocalTempDirectoryBaseName(), temp);
    KvFileName assets = Desktop::FileSystem::GetExecutableDir(nullptr);
    assets.AppendToPath(u"Assets");
    EXPECT_EQ(admin->_GetAssetsDirectory(), assets);
    EXPECT_EQ(admin->_GetGeoCoordinateDataDirectory(), assets);
    KvFileName folder;
    // This host knows no extra folders, so a lookup by name is answered with an error.
    EXPECT_EQ(admin->_GetKnownFolder(folder, u"Fonts"), KovraneStatus::ERROR);
    EXPECT_TRUE(host.GetSuppliedPaths().m_fontsDirectory.empty());
    EXPECT_TRUE(host.GetSuppliedPaths().m_localizationDirectory.empty());
    EXPECT_TRUE(host.GetSuppliedPaths().m_dataDirectory.empty());
  }
  EXPECT_FALSE(PlxPlatformLib::IsInitialized());
}

TEST_F(ExternalSourceRoadTest, SubsetWithoutSourcesHasAnEmptyFilesArray) {
  // Must outlive db, which needs the platform; being declared first, it is destroyed last.
  ScopedPlxHost host;
  RefCountedPtr<PlxDb> db = ExternalSourceGraphDomain::CreateDb(Name("graph.kgx"), Name(""));
  ASSERT_TRUE(db);
  // The new database already uses id 1, so the 30 subsets get 2 to 31, that is 0x2 to 0x1f. None
  // has a source, which leaves connector, files and masterFile empty.
  for (int i = 0; i < 30; ++i)
    db->Elements().InsertElement(ExternalSourceGraphClasses::kSubset, PlxElementProps());
  std::set<KvFileName> unassigned{Name("u.plx")};
  EXPECT_EQ(ToKovraneStatus(ExternalSourceRoad::WriteSubsetsJsonFile(Name("subsets.json"), *db,
                                                                     unassigned, {})),
            KovraneStatus::SUCCESS);
  std::string text = ReadSubsets();
  // 97 is the length of the expected text, which runs just into the second subset; a changed
  // literal needs a changed length.
  EXPECT_EQ(text.substr(0, 97),
            "{\"failures\":[],\"subsets\":[{\"connector\":\"\",\"files\":[],\"id\":\"0x2\","
            "\"masterFile\":\"\"},{\"connector\":\"\",")
      << text;
  EXPECT_NE(text.find("\"id\":\"0x1f\""), std::string::npos) << text;
  const std::string tail = "}],\"unassigned\":[" + J("u.plx") + "]}\n";
  // Stops the test before the subtraction below, which would wrap around for a text shorter than
  // the tail.
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The tail ends in a newline, so a count of one means that the rest of the JSON is on a single
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The host runner, with shell scripts standing in for the host program beside the library.
TEST_F(ExternalSourceRoadTest, HostGetsTheDiscloseArgumentsAndGivesItsExitCode) {
  WriteFile("lib/Conn.dll", "");
  // The script writes each argument on its own line into a file named after itself. Names with
  // spaces, such as "g raph.kgx" and "Conn A", would cover two lines if they were split on the
  // way. Exit code 3 must come back unchanged.
  WriteFile("lib/TesmoBridgeGetAffinityHost.exe",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexit 3\n");
  // The script has to be executable to be started as the host.
  fs::permissions(Host("lib/TesmoBridgeGetAffinityHost.exe"), fs::perms::owner_all);
  // Without a logging configuration the host must get five arguments, not a sixth empty one, which
  // would show as an extra blank line. The second pass overwrites the first one's argument file.
  for (const std::string logging : {"", "C:\\log config.xml"}) {
    KvFileName config;
    config.SetNameUtf8(logging.c_str());
    EXPECT_EQ(ExternalSourceRoad::DiscloseExternalSourcesInHost(
                  Name("g raph.kgx"), Name("lib/Conn.dll"), Name("lib/Assets"), Name("m/a b.plx"),
                  u"Conn A", config),
              3);
    std::string expected = W8("g raph.kgx") + "\n" + W8("lib/Conn.dll") + "\n" + W8("lib/Assets") +
                           "\n" + W8("m/a b.plx") + "\nConn A\n" +
                           (logging.empty() ? "" : logging + "\n");
    EXPECT_EQ(test_connector_read(Host("lib/TesmoBridgeGetAffinityHost.exe.args")), expected)
        << logging;
  }
}

}  // namespace
}  // namespace client_test
