/*
 * Tests the operations on an open registry: assigning files to bridges, querying and removing
 * assignments, document properties, recommendations, and the reading of installed connectors.
 * OperationsTest gives each test a fresh database with two installed bridges, whose row ids 1 and
 * 2 are what assignments refer to. Tests call RunDb, or change tables directly with SQL to force
 * failures, and then read the result through a second connection. That connection sees only saved
 * data, so Rows saves first, while a direct Query proves that an operation saved by itself.
 */
#include "bridge_assign/registry/registry_rows.h"
#include "registry_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

// Adds an open registry to the shared fixture. The row ids, stored paths and assets folder set up
// here appear as literals in the expectations below, so changing the inserted rows means changing
// those as well.
class OperationsTest : public RegistryTest {
 protected:
  void SetUp() override {
    // The base setup comes first, since it makes the folder that the path is built from and
    // installs the log sink and the clock.
    RegistryTest::SetUp();
    m_path = RunDb::MakeDbName(Folder(), "Plant");
    m_db = std::make_unique<RunDb>(m_path);
    ASSERT_EQ(KV_SQLITE_OK, m_db->OpenOrCreateStateDb());
    // In a new table the rows get ids in order, ABC 1 and Other 2. ABC has its own assets folder
    // and Other has NULL, which covers both cases for the connector tests.
    ASSERT_EQ(
        KV_SQLITE_OK,
        m_db->Connection().ExecuteSql(
            "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath,BridgeAssetsDir) "
            "VALUES('ABC','C:\\b\\abc.dll','C:\\b\\assets'), ('Other','C:\\b\\other.dll',NULL)"));
    // Drops the lines about creating the file, so tests can check for an empty log or for their
    // own lines.
    m_log.clear();
  }
  void TearDown() override {
    // The database is closed before the base class removes the folder it lies in.
    m_db = nullptr;
    RegistryTest::TearDown();
  }

  static KvFileName Name(const char16_t* text) {
    KvFileName name;
    name.SetName(text);
    return name;
  }
  std::vector<std::string> Rows(const std::string& sql) {
    // Query uses a connection of its own and would miss changes that are still pending in this
    // one.
    EXPECT_EQ(KV_SQLITE_OK, m_db->Connection().SaveChanges());
    return Query(Host("Plant.fwk-registry.db"), sql);
  }

  KvFileName m_path;
  std::unique_ptr<RunDb> m_db;
};

}  // namespace

TEST_F(OperationsTest, ExplicitAssignment) {
  const KvFileName doc = Name(u"C:\\docs\\a.plx");
  const KvGuid guid(0x0123456789ABCDEFull, 0x1111222233334444ull);
  // The name is given in lower case and still finds ABC, as names are compared without regard to
  // case. The log line repeats the name as the caller wrote it.
  ASSERT_EQ(KovraneStatus::SUCCESS, m_db->AssignFileToBridge(doc, u"abc", &guid));
  EXPECT_TRUE(Logged(Severity::TRACE, "File C:\\docs\\a.plx assigned to abc ."));
  // Saved at once: another connection sees it while the registry is still open.
  EXPECT_EQ((std::vector<std::string>{"C:\\docs\\a.plx|1|4"}),
            Query(Host("Plant.fwk-registry.db"),
                  "SELECT SourceFile, Bridge, Affinity FROM fwk_BridgeAssignments"));
  // The guid's two 64-bit halves become lower-case text, split 8-4-4 and 4-12. Query prints NULL
  // as the word, so the three blank fields at the end are stored empty strings.
  EXPECT_EQ((std::vector<std::string>{"C:\\docs\\a.plx|01234567-89ab-cdef-1111-222233334444|||"}),
            Query(Host("Plant.fwk-registry.db"),
                  "SELECT LocalFilePath, DocGuid, DesktopURN, WebURN, AttributesJSON FROM "
                  "DocumentProperties"));

  // A second assignment of the same file fails, even to the same connector.
  for (const char16_t* bridge : {u"ABC", u"Other"}) {
    // The first pass names the bridge the file already has and the second another one. Both are
    // refused alike, so reassigning takes a RemoveFileAssignment first.
    m_log.clear();
    EXPECT_EQ(KovraneStatus::ERROR, m_db->AssignFileToBridge(doc, bridge, nullptr));
    EXPECT_TRUE(Logged(Severity::ERROR, "File C:\\docs\\a.plx cannot be assigned to " +
                                            Utf8(bridge) +
                                            " . Since it already has an assignment"));
  }
  EXPECT_EQ(KovraneStatus::ERROR,
            m_db->AssignFileToBridge(Name(u"C:\\docs\\b.plx"), u"Missing", nullptr));
  EXPECT_TRUE(
      Logged(Severity::ERROR, "Bridge Missing cannot be found in the list of installed bridges."));
  EXPECT_EQ(KovraneStatus::ERROR,
            m_db->AssignFileToBridge(Name(u"C:\\docs\\b.plx"), nullptr, nullptr));

  // A missing guid or one with a zero half stores NULL and says so.
  const KvGuid halfZero(0, 5);
  int n = 0;
  // The cast gives both list elements the same pointer type, without which the loop's type could
  // not be deduced.
  for (const KvGuid* g : {static_cast<const KvGuid*>(nullptr), &halfZero}) {
    const KvFileName other = Name(n++ ? u"C:\\docs\\d.plx" : u"C:\\docs\\c.plx");
    m_log.clear();
    ASSERT_EQ(KovraneStatus::SUCCESS, m_db->AssignFileToBridge(other, u"Other", g));
    EXPECT_TRUE(Logged(Severity::TRACE, "no guid for " + Utf8(other)));
  }
  // Both files of the loop are stored with NULL, so a guid with one zero half counts as no guid at
  // all.
  EXPECT_EQ((std::vector<std::string>{"2"}),
            Rows("SELECT count(*) FROM DocumentProperties WHERE DocGuid IS NULL"));
}

TEST_F(OperationsTest, AssignmentFailures) {
  const KvFileName doc = Name(u"C:\\docs\\a.plx");
  // A table without the expected columns: the insert cannot be prepared.
  ASSERT_EQ(KV_SQLITE_OK, m_db->Connection().ExecuteSql(
                              "DROP TABLE fwk_BridgeAssignments; CREATE TABLE "
                              "fwk_BridgeAssignments (SourceFile TEXT, Bridge BIGINT)"));
  // The new table has no Affinity column, so the statement fails while it is being prepared. That
  // is reported as a problem of the database file and not of the document.
  EXPECT_EQ(KovraneStatus::ERROR, m_db->AssignFileToBridge(doc, u"ABC", nullptr));
  EXPECT_TRUE(Logged(Severity::ERROR, Utf8(m_path) + " - incompatible schema"));

  // The insert fails: nothing is assigned and no properties are written.
  ASSERT_EQ(KV_SQLITE_OK,
            m_db->Connection().ExecuteSql(
                "DROP TABLE fwk_BridgeAssignments; CREATE TABLE fwk_BridgeAssignments (SourceFile "
                "TEXT, Bridge BIGINT, Affinity INT); "
                "CREATE TRIGGER refuse BEFORE INSERT ON fwk_BridgeAssignments BEGIN SELECT "
                "RAISE(ABORT, 'refused'); END"));
  m_log.clear();
  // Here the table has the right columns and the statement can be prepared. The trigger makes it
  // fail when it runs, which leads to the other message.
  EXPECT_EQ(KovraneStatus::ERROR, m_db->AssignFileToBridge(doc, u"ABC", nullptr));
  EXPECT_TRUE(
      Logged(Severity::ERROR,
             "File C:\\docs\\a.plx cannot be assigned to ABC . Error inserting into the database"));
  // The properties are written only after a successful assignment, so neither failure leaves a row
  // behind.
  EXPECT_EQ((std::vector<std::string>{"0"}), Rows("SELECT count(*) FROM DocumentProperties"));
}

TEST_F(OperationsTest, QueriesOfAssignments) {
  const KvFileName a = Name(u"C:\\docs\\a.plx");
  const KvFileName b = Name(u"C:\\docs\\b.plx");
  // The second value is the bridge's row id and the third the affinity, so a.plx and b.plx belong
  // to ABC and c.plx to Other.
  ASSERT_EQ(KV_SQLITE_OK, m_db->Connection().ExecuteSql(
                              "INSERT INTO fwk_BridgeAssignments VALUES('C:\\docs\\a.plx',1,3), "
                              "('C:\\docs\\b.plx',1,2), ('C:\\docs\\c.plx',2,1)"));

  TesmoBridgeWithAffinity found;
  // The path differs from the stored one only in case and must still match, as on Windows.
  ASSERT_EQ(KovraneStatus::SUCCESS, m_db->QueryFileAssignment(&found, Name(u"c:\\DOCS\\A.PLX")));
  EXPECT_EQ(WString(u"ABC"), found.bridgeName);
  EXPECT_EQ(3, found.affinity);
  // A null result pointer is allowed, for callers that only ask whether an assignment exists.
  EXPECT_EQ(KovraneStatus::SUCCESS, m_db->QueryFileAssignment(nullptr, b));
  // On failure the caller's values stay as they were, so callers must look at the status and not
  // at the contents.
  TesmoBridgeWithAffinity untouched{u"keep", 9};
  EXPECT_EQ(KovraneStatus::ERROR,
            m_db->QueryFileAssignment(&untouched, Name(u"C:\\docs\\none.plx")));
  EXPECT_EQ(WString(u"keep"), untouched.bridgeName);
  EXPECT_EQ(9, untouched.affinity);

  EXPECT_TRUE(m_db->IsFileAssignedToBridge(a, u"abc"));
  EXPECT_FALSE(m_db->IsFileAssignedToBridge(a, u"Other"));

  // The list starts with an entry to show that results are appended and earlier ones kept. The
  // c.plx of the other bridge must not appear.
  std::vector<KvFileName> files{Name(u"C:\\first")};
  m_db->QueryAllFilesAssignedToBridge(files, u"aBc");
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ(WString(u"C:\\first"), WString(files[0]));
  EXPECT_EQ(WString(a), WString(files[1]));
  EXPECT_EQ(WString(b), WString(files[2]));

  int64_t rowId = 0;
  EXPECT_EQ(WString(u"C:\\b\\abc.dll"), WString(m_db->FindInstalledBridge(&rowId, u"abc")));
  EXPECT_EQ(1, rowId);
  // A bridge that is not found gives an empty path and leaves the row id alone, so 77 stays.
  rowId = 77;
  EXPECT_TRUE(m_db->FindInstalledBridge(&rowId, u"nobody").empty());
  EXPECT_EQ(77, rowId);
  EXPECT_TRUE(m_db->FindInstalledBridge(nullptr, u"OTHER") == Name(u"C:\\b\\other.dll"));

  const auto definition = m_db->GetBridgeDefinition("abc");
  // The definition carries the name as it was asked for, "abc", and not the stored "ABC".
  EXPECT_EQ(WString(u"abc"), definition.name);
  EXPECT_EQ(WString(u"C:\\b\\abc.dll"), WString(definition.libraryPath));
  EXPECT_EQ(WString(u"C:\\b\\assets"), WString(definition.assetsDir));
  const auto none = m_db->GetBridgeDefinition("nobody");
  EXPECT_TRUE(none.name.empty() && none.libraryPath.empty() && none.assetsDir.empty());
}

TEST_F(OperationsTest, RemoveFileAssignment) {
  const KvFileName a = Name(u"C:\\docs\\a.plx");
  // Removing an assignment that does not exist counts as success, so callers need not check first.
  EXPECT_EQ(KovraneStatus::SUCCESS, m_db->RemoveFileAssignment(a));  // nothing there
  ASSERT_EQ(KovraneStatus::SUCCESS, m_db->AssignFileToBridge(a, u"ABC", nullptr));
  EXPECT_EQ(KovraneStatus::SUCCESS, m_db->RemoveFileAssignment(a));
  // Assigning wrote a row to each table, and removing has to clear both.
  EXPECT_EQ((std::vector<std::string>{"0|0"}),
            Rows("SELECT (SELECT count(*) FROM fwk_BridgeAssignments), (SELECT count(*) FROM "
                 "DocumentProperties)"));
}

TEST_F(OperationsTest, DocumentProperties) {
  const KvFileName a = Name(u"C:\\docs\\a.plx");
  const KvFileName b = Name(u"C:\\docs\\b.plx");
  TesmoBridgeDocumentProperties props;
  // No properties exist yet, and that is an error and not an empty result.
  EXPECT_EQ(KovraneStatus::ERROR, m_db->GetDocumentProperties(props, a));

  m_db->EnsureDocumentProperties(a, nullptr);
  m_db->EnsureDocumentProperties(a, nullptr);  // a row exists: nothing happens
  EXPECT_EQ((std::vector<std::string>{"1"}), Rows("SELECT count(*) FROM DocumentProperties"));

  TesmoBridgeDocumentProperties set;
  set.docGuid = "";
  set.webURN = "web";
  set.desktopURN = "desk";
  set.attributesJSON = "{\"a\":1}";
  set.spatialRootTransformJSON = "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]";
  set.changeHistoryJSON = "{\"h\":[1]}";
  m_db->SetDocumentProperties(set, a);
  m_db->SetDocumentProperties(set, b);  // the second empty guid replaces no other row
  // Reading both files back shows that each kept its own row and that every JSON text comes back
  // unchanged.
  for (const KvFileName* file : {&a, &b}) {
    ASSERT_EQ(KovraneStatus::SUCCESS, m_db->GetDocumentProperties(props, *file));
    EXPECT_EQ("", props.docGuid);
    EXPECT_EQ("web", props.webURN);
    EXPECT_EQ("desk", props.desktopURN);
    EXPECT_EQ(set.attributesJSON, props.attributesJSON);
    EXPECT_EQ(set.spatialRootTransformJSON, props.spatialRootTransformJSON);
    EXPECT_EQ(set.changeHistoryJSON, props.changeHistoryJSON);
  }

  // By guid: stored in upper case, found by the lower-cased text, reported in the guid's own text.
  const KvGuid guid(0xABCDEF0123456789ull, 0x0FEDCBA987654321ull);
  // The row is inserted with SQL to get the upper-case guid, since assigning a file stores it in
  // lower case.
  ASSERT_EQ(KV_SQLITE_OK,
            m_db->Connection().ExecuteSql(
                "INSERT INTO DocumentProperties (LocalFilePath,DocGuid,WebURN,ChangeHistoryJSON) "
                "VALUES('C:\\docs\\g.plx','ABCDEF01-2345-6789-0FED-CBA987654321','w',NULL)"));
  KvFileName file;
  ASSERT_EQ(KovraneStatus::SUCCESS, m_db->GetDocumentPropertiesByGuid(props, file, guid));
  EXPECT_EQ(WString(u"C:\\docs\\g.plx"), WString(file));
  EXPECT_EQ(guid.ToString(), props.docGuid);
  EXPECT_EQ("w", props.webURN);
  // A NULL column is read as an empty string, which also replaces the history left in props by the
  // loop above.
  EXPECT_EQ("", props.changeHistoryJSON);
  EXPECT_EQ(KovraneStatus::ERROR, m_db->GetDocumentPropertiesByGuid(props, file, KvGuid(1, 1)));

  // With the table gone the queries cannot run, and callers get the same ERROR as for a missing
  // row.
  ASSERT_EQ(KV_SQLITE_OK, m_db->Connection().ExecuteSql("DROP TABLE DocumentProperties"));
  EXPECT_EQ(KovraneStatus::ERROR, m_db->GetDocumentProperties(props, a));
  EXPECT_EQ(KovraneStatus::ERROR, m_db->GetDocumentPropertiesByGuid(props, file, guid));
}

TEST_F(OperationsTest, WriteRecommendations) {
  const KvFileName a = Name(u"C:\\docs\\a.plx");
  // Each call appends its names in order and keeps duplicates, so three names in two rounds give
  // six rows. The call also empties the caller's list, which is why it is built anew in each
  // round.
  for (int round = 0; round < 2; ++round) {
    std::vector<WString> names{u"X", u"Y", u"X"};
    m_db->WriteRecommendations(a, names);
    EXPECT_TRUE(names.empty());
  }
  EXPECT_EQ(
      (std::vector<std::string>{"C:\\docs\\a.plx|X", "C:\\docs\\a.plx|Y", "C:\\docs\\a.plx|X",
                                "C:\\docs\\a.plx|X", "C:\\docs\\a.plx|Y", "C:\\docs\\a.plx|X"}),
      Rows("SELECT LocalFilePath, Bridge FROM Recommendations ORDER BY ROWID"));

  // Without the table the recommendations are dropped and nothing is logged, yet the list is still
  // emptied.
  ASSERT_EQ(KV_SQLITE_OK, m_db->Connection().ExecuteSql("DROP TABLE Recommendations"));
  std::vector<WString> names{u"Z"};
  m_db->WriteRecommendations(a, names);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(m_log.empty());

  // A failing insert is logged and the loop goes on.
  ASSERT_EQ(KV_SQLITE_OK,
            m_db->Connection().ExecuteSql("CREATE TABLE Recommendations (LocalFilePath TEXT NOT "
                                          "NULL, Bridge TEXT NOT NULL CHECK(Bridge <> 'bad'))"));
  names = {u"bad", u"good"};
  m_db->WriteRecommendations(a, names);
  // The code is printed in hexadecimal: 113 is 275, or 256 + 19, SQLite's extended result for a
  // failed CHECK constraint.
  EXPECT_TRUE(
      Logged(Severity::ERROR, "Insert recommendation bad -> C:\\docs\\a.plx failed with 113"));
  // The good name comes after the failing one, so its row proves that the loop went on.
  EXPECT_EQ((std::vector<std::string>{"good"}), Rows("SELECT Bridge FROM Recommendations"));
}

TEST_F(OperationsTest, HostedConnectorsFailedRowsAndFirstInstalled) {
  ASSERT_EQ(KV_SQLITE_OK,
            m_db->Connection().ExecuteSql(
                "INSERT INTO fwk_InstalledBridges "
                "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased,BridgeAssetsDir) "
                "VALUES('Aff','C:\\c\\aff.dll','C:\\c\\aff-affinity.dll',1,NULL), "
                "('NoLib',NULL,NULL,NULL,NULL), "
                "('EmptyAff','C:\\e\\e.dll','',0,'')"));
  // The affinity library when one is stored, else the connector library; the stored assets
  // folder, else "Assets" beside the library; rows without a library are left out.
  std::vector<std::string> read;
  for (const HostedConnector& connector : ReadHostedConnectors(m_db->Connection())) {
    read.push_back(connector.name + "|" + Utf8(connector.library) + "|" +
                   Utf8(AssetsFolderOf(connector)) + "|" + (connector.isObrenicBased ? "1" : "0"));
  }
  // EmptyAff shows that empty strings count as not stored, both for the affinity library and for
  // the assets folder. NoLib is missing from the list, and a NULL IsObrenicBased reads as false.
  EXPECT_EQ(
      (std::vector<std::string>{
          "ABC|C:\\b\\abc.dll|C:\\b\\assets|0", "Other|C:\\b\\other.dll|C:\\b\\Assets|0",
          "Aff|C:\\c\\aff-affinity.dll|C:\\c\\Assets|1", "EmptyAff|C:\\e\\e.dll|C:\\e\\Assets|0"}),
      read);

  struct Case {
    std::vector<WString> names;
    int expected;
    int64_t rowId;
  };
  // The result is an index into the given names, whose order decides: "other" wins at index 1 with
  // row id 2, although ABC has the lower row id. With no match or no names it is -1 and the row id
  // keeps its 77.
  const Case cases[] = {{{u"Missing", u"other", u"ABC"}, 1, 2},
                        {{u"ABC"}, 0, 1},
                        {{u"x", u"y"}, -1, 77},
                        {{}, -1, 77}};
  for (const Case& c : cases) {
    int64_t rowId = 77;
    EXPECT_EQ(c.expected, FirstInstalled(*m_db, rowId, c.names));
    EXPECT_EQ(c.rowId, rowId);
  }

  uint32_t failed = 0;
  NoteFailedWrite(failed, "%ls - row %d", u"C:\\docs\\a.plx", 3);
  NoteFailedWrite(failed, "Insert %s failed with %x", "x", 19u);
  // Each call adds one to the caller's counter and logs its line as an ERROR.
  EXPECT_EQ(2u, failed);
  EXPECT_TRUE(Logged(Severity::ERROR, "C:\\docs\\a.plx - row 3"));
  // The value 19 is printed with %x and so appears as 13.
  EXPECT_TRUE(Logged(Severity::ERROR, "Insert x failed with 13"));
}
