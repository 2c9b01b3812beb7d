/*
 * Drives the road from disclosure to stored assignments inside the test process, with lambdas in
 * m_run->fillers standing in for the connectors' hosts. A test installs connectors, gives them
 * fillers that write claims, models and attachments into the affinity database, and calls Run().
 * It then checks the registry's tables, the affinity database and the log. Tests that prepare the
 * affinity database themselves set m_affinity to null before running, which gives up the fixture's
 * reference to it. The later tests switch the same road to subtree assignments and supply answers
 * for its second search.
 */
#include <fstream>

#include "bridge_assign/affinity_db/affinity_json.h"
#include "roads_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

const char kMaster[] = "C:\\p\\Master.plx";

// Presets the input document and a full database path, so that a test only has to change what it
// is about.
class AffinityDbRoadTest : public RoadTest {
 protected:
  void SetUp() override {
    // The base set-up must come first: m_run and m_affinityPath are used right after it.
    RoadTest::SetUp();
    m_run->m_settings.m_inputFile = Name(kMaster);
    m_run->m_settings.m_affinityDbName = m_affinityPath;
  }

  KovraneStatus Run() {
    // Log and disclosures are emptied so that counts after a call concern that run alone. The
    // registry, the affinity database and the settings are kept, which lets tests run the road
    // repeatedly over its own results.
    m_log.clear();
    m_run->disclosures.clear();
    return ToKovraneStatus(m_run->Road().DiscloseFilesAndComputeAssignments());
  }
  // Installs connector `name` whose disclosure records the claims (file, level) given.
  void Discloses(const std::string& name, std::vector<std::pair<std::string, int>> claims) {
    // The lambda runs later, inside Run(), so it holds copies of the name and the claims.
    // Returning 0 reports success; another value marks the disclosure as failed. The connector's
    // row in fwk_InstalledBridges has to come from Install or Sql.
    m_run->fillers[name] = [name, claims](TesmoBridgeAffinityDb& db) {
      for (const auto& [file, level] : claims) Claim(db, File(db, file), name, level);
      return 0;
    };
  }
};

// One set of arguments the road must refuse. The stars stand for paths that are known only once
// the fixture has its folder. Severity is not looked at when message is empty.
struct RefusalCase {
  const char* title;
  const char* input;
  const char* dbName;       // "" for none; "*" for the test's full path
  const char* registryDir;  // "*" for the test folder
  Severity severity;
  std::string message;  // "" when nothing is logged
};

}  // namespace

// Bad arguments must be refused before a connector runs or a file is created; afterwards a bare
// name with a registry folder must work.
TEST_F(AffinityDbRoadTest, DatabaseNameAndRefusals) {
  Install({"A"});
  // A working connector is in place, so the empty list of disclosures below is due to the refusal
  // and not to a lack of connectors.
  Discloses("A", {{kMaster, 3}});
  const RefusalCase cases[] = {
      {"no input document", "", "*", "", Severity::TRACE, ""},
      {"no database name", kMaster, "", "", Severity::TRACE, ""},
      {"a bare name without registry folder", kMaster, "project.db", "", Severity::FATAL,
       "If you do not supply a full path to the --affinity-db-name, then you must supply a value "
       "for the --registry-dir argument."},
      {"a name the host would not read as an affinity database", kMaster, "*.sqlite", "*",
       Severity::FATAL,
       "The --affinity-db-name " + Utf8(Folder("project.sqlite")) + " must have the extension db."},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.title);
    m_run->m_settings.m_inputFile = Name(c.input);
    const std::string dbName = c.dbName;
    // "*.sqlite" is a full path whose extension alone is wrong; anything that is not a star form,
    // such as "project.db" or the empty name, is passed on unchanged.
    m_run->m_settings.m_affinityDbName = dbName == "*"          ? m_affinityPath
                                         : dbName == "*.sqlite" ? Folder("project.sqlite")
                                                                : Name(dbName);
    m_run->m_settings.m_registryDir = std::string(c.registryDir) == "*" ? Folder() : KvFileName();
    EXPECT_EQ(KovraneStatus::ERROR, Run());
    EXPECT_TRUE(m_run->disclosures.empty());
    if (c.message.empty()) {
      EXPECT_TRUE(m_log.empty());
    } else {
      // The refusal comes with one more log line, hence two. ASSERT is used so that a different
      // count ends the test at once.
      ASSERT_EQ(2u, m_log.size());
      EXPECT_TRUE(Logged(c.severity, c.message));
    }
  }
  // Neither name may exist afterwards, so no refusal came after the database had been created.
  EXPECT_FALSE(std::filesystem::exists(Host("project.db")));
  EXPECT_FALSE(std::filesystem::exists(Host("project.sqlite")));

  // A bare name with a registry folder lies in that folder; the extension may be in any case.
  m_run->m_settings.m_inputFile = Name(kMaster);
  m_run->m_settings.m_affinityDbName = Name("project.DB");
  m_run->m_settings.m_registryDir = Folder();
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  ASSERT_EQ(1u, m_run->disclosures.size());
  // The bare name is joined to the registry folder and keeps its capitals.
  EXPECT_EQ(Utf8(Folder("project.DB")), m_run->disclosures[0].affinityDb);
  EXPECT_TRUE(Logged(Severity::TRACE, "DiscloseFilesAndComputeAssignments C:\\p\\Master.plx"));
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|3"}), Assignments());
}

TEST_F(AffinityDbRoadTest, DisclosuresAndConnectorsThatCannotDisclose) {
  // The five rows cover the choice of library and assets folder: an affinity library beside a
  // bridge library, an assets folder of its own, no library at all, and an assets folder that is
  // NULL or empty. 'Missing' gets no filler, so its disclosure fails like that of 'Fails'.
  Sql("INSERT INTO fwk_InstalledBridges "
      "(Name,BridgeLibraryPath,AffinityLibraryPath,BridgeAssetsDir) VALUES "
      "('Aff','C:\\b\\aff_bridge.dll','C:\\b\\aff.dll',NULL),"
      "('Plain','C:\\b\\plain.dll',NULL,'D:\\assets'),"
      "('None',NULL,NULL,NULL),"
      "('Fails','C:\\b\\fails.dll',NULL,NULL),"
      "('Missing','C:\\c\\missing.dll',NULL,'')");
  Discloses("Aff", {{kMaster, 2}});
  Discloses("Plain", {{"C:\\p\\Ref.plx", 3}});
  m_run->fillers["Fails"] = [](TesmoBridgeAffinityDb&) { return 3; };

  // An existing database is used as it is: the connectors add to it.
  Claim(Db(), File(Db(), "C:\\p\\Earlier.plx"), "Plain", 1);
  // Gives up the fixture's reference after the claim for Earlier.plx, before the road works on the
  // same file.
  m_affinity = nullptr;

  // The second pass shows that repeating the run changes nothing: the same disclosures are made,
  // and the tables checked after the loop hold no duplicates.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(KovraneStatus::SUCCESS, Run());
    std::vector<std::string> disclosed;
    for (const auto& d : m_run->disclosures)
      disclosed.push_back(d.connector + "|" + d.library + "|" + d.assetsDir + "|" + d.inputFile);
    // 'None' does not appear, having no library to run. 'Aff' uses aff.dll rather than
    // aff_bridge.dll, and an empty assets folder counts like NULL: "C:\c\missing.dll" leads to
    // "C:\c\Assets".
    EXPECT_EQ(
        (std::vector<std::string>{"Aff|C:\\b\\aff.dll|C:\\b\\Assets|C:\\p\\Master.plx",
                                  "Plain|C:\\b\\plain.dll|D:\\assets|C:\\p\\Master.plx",
                                  "Fails|C:\\b\\fails.dll|C:\\b\\Assets|C:\\p\\Master.plx",
                                  "Missing|C:\\c\\missing.dll|C:\\c\\Assets|C:\\p\\Master.plx"}),
        disclosed);
    EXPECT_TRUE(Logged(Severity::TRACE, "Fails -> BridgeDoesNotDiscloseFiles"));
  }
  // 'None' is absent here too, as it was never asked. Two runs still leave one row for each failed
  // connector.
  EXPECT_EQ((std::vector<std::string>{"Fails", "Missing"}),
            Rows("SELECT Bridge FROM DiscloseNotSupported ORDER BY Bridge"));
  // Earlier.plx was claimed before the first run, so its assignment proves that the existing
  // database was not replaced.
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Earlier.plx|Plain|1", "C:\\p\\Master.plx|Aff|2",
                                      "C:\\p\\Ref.plx|Plain|3"}),
            Assignments());

  // With subtree assignments a failed disclosure leaves no trace.
  Sql("DELETE FROM DiscloseNotSupported");
  m_run->m_settings.m_subtreeAssignments = true;
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  // The four connectors are still asked; what changes with subtrees is that the failures are not
  // recorded.
  EXPECT_EQ(4u, m_run->disclosures.size());
  EXPECT_TRUE(Rows("SELECT Bridge FROM DiscloseNotSupported").empty());
}

TEST_F(AffinityDbRoadTest, DatabaseThatCannotBeOpened) {
  Install({"A"});
  Discloses("A", {{kMaster, 3}});
  // Plain text without an SQLite header, so the file exists but cannot be read as a database.
  std::ofstream(Host("project.db")) << "not a database";
  EXPECT_EQ(KovraneStatus::ERROR, Run());
  // The connector is run before the road opens the database to read it, so one disclosure is on
  // record even though the run fails.
  EXPECT_EQ(1u, m_run->disclosures.size());
  EXPECT_TRUE(
      Logged(Severity::ERROR, Utf8(m_affinityPath) + " - not found or could not be opened"));
  EXPECT_TRUE(Assignments().empty());
}

// A connector that writes its rows and then fails (a crash, a time-out, an error exit) adds
// nothing to the choice, with or without subtrees; the failure names the connector and the
// document.
TEST_F(AffinityDbRoadTest, RowsOfAFailedDisclosureAreLeftOut) {
  Install({"A", "Crashy"});
  Discloses("A", {{kMaster, 3}});
  // Writes to several tables before failing: claims on a shared file and on one of its own, a
  // model and a root model. Its level 5 would beat A's 3 if the rows stayed.
  m_run->fillers["Crashy"] = [](TesmoBridgeAffinityDb& db) {
    Claim(db, File(db, kMaster), "Crashy", 5);
    Claim(db, File(db, "C:\\p\\Only.plx"), "Crashy", 4);
    const int64_t m = Model(db, File(db, kMaster), "m", "M");
    db.SetRootModelForFile(File(db, kMaster), m);
    return -1;
  };
  // The order matters: the pass without subtrees records the failed connector, and the second pass
  // works on the same registry and affinity database.
  for (const bool subtrees : {false, true}) {
    SCOPED_TRACE(subtrees ? "subtrees" : "assignments");
    m_run->m_settings.m_subtreeAssignments = subtrees;
    m_run->answers["C:\\b\\A.dll?C:\\p\\Master.plx"] = {u"A", 3};
    EXPECT_EQ(KovraneStatus::SUCCESS, Run());
    EXPECT_TRUE(Logged(Severity::ERROR,
                       "Connector Crashy (C:\\b\\Crashy.dll) - DiscloseFilesAndAffinities "
                       "file = C:\\p\\Master.plx failed with status=0xffffffff"));
    EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|3"}), Assignments());
    EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx"}),
              Rows("SELECT LocalFilePath FROM DocumentProperties"));
    // In the second pass this is the row left by the first one, since the table is not cleared
    // between them and subtrees add nothing to it.
    EXPECT_EQ((std::vector<std::string>{"Crashy"}),
              Rows("SELECT Bridge FROM DiscloseNotSupported"));
    // The clean-up reaches the connector's own entry in Bridge as well as its claims.
    EXPECT_EQ((std::vector<std::string>{"A"}),
              Query(Host("project.db"), "SELECT Name FROM Bridge"));
    // Master.plx stays because A claims it too, while Only.plx, known from the failed connector
    // alone, is gone.
    EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx"}),
              Query(Host("project.db"), "SELECT Filename FROM File"));
    EXPECT_TRUE(Query(Host("project.db"), "SELECT * FROM Model").empty());
    EXPECT_TRUE(Query(Host("project.db"), "SELECT * FROM RootModel").empty());
  }
}

// Rows no connector can have meant are skipped with an error line: a level that is no whole
// number (which would otherwise win every choice, as SQLite orders text above numbers), one
// beyond the 32 bits of an affinity (which would win and be stored cut short) and a file without
// a name.
TEST_F(AffinityDbRoadTest, LevelsThatAreNoWholeNumberAndFilesWithoutAName) {
  Install({"A", "B"});
  // Both connectors succeed without writing anything, so the rows prepared below are the whole
  // input and no failed disclosure blurs the log or DiscloseNotSupported.
  for (const char* name : {"A", "B"})
    m_run->fillers[name] = [](TesmoBridgeAffinityDb&) { return 0; };
  // File is rebuilt with a Filename that may be NULL, which its second row needs. The ids follow
  // the order of insertion: files 1 to 4 are Master, the nameless one, Text and Wide, and bridges
  // 1 and 2 are A and B. 4294967299 is 2^32 + 3, so cut to 32 bits it would pass for a plausible
  // 3.
  ASSERT_EQ(KV_SQLITE_OK,
            Db().GetDb().ExecuteSql("DROP TABLE File; CREATE TABLE File (id INTEGER PRIMARY KEY "
                                    "AUTOINCREMENT, Filename TEXT, FromNonSpatial INT);"
                                    "INSERT INTO File (Filename) VALUES ('C:\\p\\Master.plx'), "
                                    "(NULL), ('C:\\p\\Text.plx'), ('C:\\p\\Wide.plx');"
                                    "INSERT INTO Bridge (Name) VALUES ('A'), ('B');"
                                    "INSERT INTO Affinity (File,Bridge,Level) VALUES (1,1,3), "
                                    "(1,2,'abc'), (2,1,4), (3,2,2.5), (3,1,1),"
                                    "(4,1,1), (4,2,4294967299)"));
  m_affinity = nullptr;
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  // In each named file B's row is the unusable one, so A wins with its lower level: 3 for Master,
  // 1 for Text and 1 for Wide.
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|3", "C:\\p\\Text.plx|A|1",
                                      "C:\\p\\Wide.plx|A|1"}),
            Assignments());
  // A text level is shown in quotes and a numeric one without, so the line tells the two apart.
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "\"C:\\p\\Master.plx\" - the affinity of B has the level 'abc', which is no "
                     "whole number: skipped"));
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "\"C:\\p\\Text.plx\" - the affinity of B has the level 2.5, which is no whole "
                     "number: skipped"));
  EXPECT_TRUE(
      Logged(Severity::ERROR,
             "\"C:\\p\\Wide.plx\" - the affinity of B has the level 4294967299, which is out "
             "of the range of an affinity: skipped"));
  EXPECT_TRUE(
      Logged(Severity::ERROR, "A disclosed file without a path cannot be assigned to A: skipped"));
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx", "C:\\p\\Text.plx", "C:\\p\\Wide.plx"}),
            Rows("SELECT LocalFilePath FROM DocumentProperties ORDER BY LocalFilePath"));
  // A skipped level takes no part in the comparison and therefore cannot form a tie.
  EXPECT_TRUE(Rows("SELECT * FROM EqualAffinities").empty());
  EXPECT_TRUE(Rows("SELECT * FROM DiscloseNotSupported").empty());
}

// A database that lacks one of the seven tables is no affinity database: the road fails.
TEST_F(AffinityDbRoadTest, DatabaseThatLacksATable) {
  Install({"A"});
  Discloses("A", {{kMaster, 3}});
  // The other tables stay and A still makes a valid claim, so the missing table alone is what
  // stops the road. The message has to name it.
  ASSERT_EQ(KV_SQLITE_OK, Db().GetDb().ExecuteSql("DROP TABLE NonSpatialFileAttachment"));
  m_affinity = nullptr;
  EXPECT_EQ(KovraneStatus::ERROR, Run());
  EXPECT_TRUE(Logged(Severity::ERROR,
                     Utf8(m_affinityPath) +
                         " - no affinity database: the table NonSpatialFileAttachment is missing"));
  EXPECT_TRUE(Assignments().empty());
}

// One database with a file for each outcome of the choice: a clear winner, a tie, a tie with the
// built-in connector, claims by connectors that are not installed, an assignment that already
// exists, and level 0.
TEST_F(AffinityDbRoadTest, AssignmentsTiesAndRecommendations) {
  Install({"A", "B", "TesmoBridgeForQelt"});
  // X and Y are not installed. X's rows come first, so it is reported for its tie with B.
  m_run->fillers["A"] = [](TesmoBridgeAffinityDb& db) {
    // Entering X before any claim gives it the first row in Bridge, ahead of A, which is what puts
    // its rows first.
    db.FindOrInsertBridge("X");
    Claim(db, File(db, "C:\\p\\NotInstalled.plx"), "X", 4);
    Claim(db, File(db, "C:\\p\\Orphan.plx"), "Y", 5);
    Claim(db, File(db, kMaster), "A", 4);
    Claim(db, File(db, "C:\\p\\Tie.plx"), "A", 3);
    Claim(db, File(db, "C:\\p\\Qelt.plx"), "A", 3);
    Claim(db, File(db, "C:\\p\\Kept.plx"), "A", 5);
    Claim(db, File(db, "C:\\p\\Zero.plx"), "A", 0);
    return 0;
  };
  Discloses("B", {{kMaster, 2}, {"C:\\p\\Tie.plx", 3}, {"C:\\p\\NotInstalled.plx", 4}});
  Discloses("TesmoBridgeForQelt", {{"C:\\p\\Qelt.plx", 3}});
  // An assignment stored before the run, at level 1. A's claim of 5 on the same file must not
  // replace it.
  Assign("C:\\p\\Kept.plx", "B", 1);

  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  const std::vector<std::string> assignments = Assignments();
  ASSERT_EQ(6u, assignments.size());
  EXPECT_EQ("C:\\p\\Kept.plx|B|1", assignments[0]);
  EXPECT_EQ("C:\\p\\Master.plx|A|4", assignments[1]);
  // X and B tie at 4, but only an installed connector can be assigned, so B gets the file.
  EXPECT_EQ("C:\\p\\NotInstalled.plx|B|4", assignments[2]);
  // A also claims this file at 3; the tie goes to the built-in connector.
  EXPECT_EQ("C:\\p\\Qelt.plx|TesmoBridgeForQelt|3", assignments[3]);
  // Either connector is accepted, because nothing in the rules decides a tie between two ordinary
  // ones.
  EXPECT_TRUE(assignments[4] == "C:\\p\\Tie.plx|A|3" || assignments[4] == "C:\\p\\Tie.plx|B|3")
      << assignments[4];
  // A claim at level 0 is still assigned when there is no better one, although the file gets no
  // document properties below.
  EXPECT_EQ("C:\\p\\Zero.plx|A|0", assignments[5]);

  // Y is the only claimant of Orphan.plx and is not installed, so the file is recommended instead
  // of assigned.
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Orphan.plx|Y"}),
            Rows("SELECT LocalFilePath, Bridge FROM Recommendations"));
  EXPECT_TRUE(
      Logged(Severity::TRACE, "C:\\p\\Orphan.plx - no installed bridge can convert this document"));
  EXPECT_TRUE(Logged(Severity::TRACE, "C:\\p\\Master.plx := (A,4)"));

  // One row per connector of a tie, one warning per tie; the built-in connector's competitor
  // loses its affinity row.
  EXPECT_EQ(
      (std::vector<std::string>{"A|C:\\p\\Tie.plx|3", "B|C:\\p\\Tie.plx|3", "A|C:\\p\\Qelt.plx|3",
                                "TesmoBridgeForQelt|C:\\p\\Qelt.plx|3",
                                "B|C:\\p\\NotInstalled.plx|4", "X|C:\\p\\NotInstalled.plx|4"}),
      Rows("SELECT Bridge, LocalFilePath, Affinity FROM EqualAffinities ORDER BY LocalFilePath "
           "DESC, Bridge"));
  EXPECT_TRUE(
      Logged(Severity::WARNING, "EqualAffinities file=C:\\p\\Tie.plx, bridges=A, B, affinity=3"));
  // The three ties are Tie.plx, Qelt.plx and NotInstalled.plx. The last counts although one side
  // of it is not installed.
  EXPECT_EQ(3u, Count(Severity::WARNING, "EqualAffinities file="));
  // Opened afresh to read what the road changed in the affinity database, as opposed to the
  // registry.
  RefCountedPtr<TesmoBridgeAffinityDb> db = TesmoBridgeAffinityDb::Open(m_affinityPath);
  ASSERT_TRUE(db);
  EXPECT_EQ((std::vector<std::string>{"TesmoBridgeForQelt"}),
            RowsOf(db->GetDb(),
                   "SELECT b.Name FROM Affinity a, Bridge b, File f WHERE a.Bridge=b.id AND "
                   "a.File=f.id AND f.Filename='C:\\p\\Qelt.plx'"));

  // Document properties for every file claimed above level 0, and the input document.
  EXPECT_EQ(
      (std::vector<std::string>{"C:\\p\\Kept.plx", "C:\\p\\Master.plx", "C:\\p\\NotInstalled.plx",
                                "C:\\p\\Orphan.plx", "C:\\p\\Qelt.plx", "C:\\p\\Tie.plx"}),
      Rows("SELECT LocalFilePath FROM DocumentProperties ORDER BY LocalFilePath"));
}

TEST_F(AffinityDbRoadTest, ReferencesTakeTheParentsConnectorAndFormTheGraph) {
  // The last two get no filler, so their own disclosures fail. Their claims are written by A's
  // filler, and as the rows come from a successful disclosure, they stay.
  Install({"A", "PelmarBridge", "NusselBridge"});
  // Master -> Pelmar.plx -> (Master again, Loose.plx without properties); Master -> Nussel.plx.
  m_run->fillers["A"] = [](TesmoBridgeAffinityDb& db) {
    const int64_t master = File(db, kMaster);
    const int64_t pelmar = File(db, "C:\\p\\Pelmar.plx");
    const int64_t nussel = File(db, "C:\\p\\Nussel.plx");
    const int64_t loose = File(db, "C:\\p\\Loose.plx");
    const int64_t m = Model(db, master, "m", "M");
    const int64_t p = Model(db, pelmar, "p", "P");
    Attach(db, m, p, "to P");
    Attach(db, m, Model(db, nussel, "n", "N"), "to N");
    Attach(db, p, m, "back");
    Attach(db, p, Model(db, loose, "l", "L"), "to L");
    Claim(db, master, "A", 4);
    Claim(db, pelmar, "PelmarBridge", 3);
    Claim(db, nussel, "NusselBridge", 3);
    return 0;
  };

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(KovraneStatus::SUCCESS, Run());
    // Pelmar.plx is claimed by PelmarBridge alone, yet it takes A from its parent and keeps the
    // claimed level 3. Nussel.plx keeps its own connector in the same position. Loose.plx has no
    // claim and so no assignment.
    EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|4", "C:\\p\\Nussel.plx|NusselBridge|3",
                                        "C:\\p\\Pelmar.plx|A|3"}),
              Assignments());
    // The way back from Pelmar.plx to the input document is marked 1 as a cycle, and following it
    // does not loop. The reference to Loose.plx is left out, as that file has no document
    // properties.
    EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|C:\\p\\Nussel.plx|0",
                                        "C:\\p\\Master.plx|C:\\p\\Pelmar.plx|0",
                                        "C:\\p\\Pelmar.plx|C:\\p\\Master.plx|1"}),
              Rows("SELECT * FROM FileReferenceAttachments ORDER BY Parent, Child"));
    // A second run finds its pairs recorded: not an error. (The connectors without a disclosure
    // fail it, each with its line.)
    EXPECT_EQ(Count(Severity::ERROR, "Connector "), Count(Severity::ERROR, ""));
  }
}

// A chain of references far longer than a call stack could walk file by file: both walks reach
// its end, the preferred connector is carried down the whole chain and each pair is recorded.
TEST_F(AffinityDbRoadTest, LongChainOfReferences) {
  Install({"A", "PelmarBridge"});
  // 40000 files make 39999 references in a single line, each one level deeper than the last.
  constexpr int kFiles = 40000;
  m_run->fillers["A"] = [](TesmoBridgeAffinityDb& db) {
    // File 1 is the master (A, 4); files 2.. are PelmarBridge's (3); model i in file i refers to
    // model i+1.
    const std::string n = std::to_string(kFiles);
    // Inserts the rows in bulk, as going through the helpers file by file would be slow. The CASE
    // and id+1 expressions rely on a fresh database in which files, models and bridges are
    // numbered from 1: id 1 is the master and bridge 1 is A. Model i is attached to i+1, and the
    // last has no successor.
    const std::string sql =
        "INSERT INTO File (Filename,FromNonSpatial) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
        "SELECT i+1 FROM n WHERE i<" +
        n + ") SELECT CASE i WHEN 1 THEN '" + std::string(kMaster) +
        "' ELSE printf('C:\\p\\f%05d.plx',i) END,0 FROM n;"
        "INSERT INTO Model (File,SourceIdentifier,Transform,Description) SELECT id,'m',"
        "'[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0]]','M'||id FROM File ORDER BY id;"
        "INSERT INTO Bridge (Name) VALUES('A'),('PelmarBridge');"
        "INSERT INTO Affinity (File,Bridge,Level) SELECT id,CASE id WHEN 1 THEN 1 ELSE 2 END,"
        "CASE id WHEN 1 THEN 4 ELSE 3 END FROM File;"
        "INSERT INTO Attachment (Parent,Child,Name) SELECT id,id+1,'next' FROM Model WHERE id<" +
        n + ";";
    EXPECT_EQ(KV_SQLITE_OK, db.GetDb().ExecuteSql(sql.c_str()));
    // The rows must be committed before the road reads the database; if that fails, the connector
    // reports an error instead of success.
    return db.GetDb().SaveChanges() == KV_SQLITE_OK ? 0 : 1;
  };
  ASSERT_EQ(KovraneStatus::SUCCESS, Run());
  // Both numbers are 40000: each file is assigned, and with A, although files 2 to 40000 were
  // claimed by PelmarBridge alone.
  EXPECT_EQ(
      (std::vector<std::string>{std::to_string(kFiles) + "|" + std::to_string(kFiles)}),
      Rows(
          "SELECT count(*), sum(b.Name = 'A') FROM fwk_BridgeAssignments a, fwk_InstalledBridges b "
          "WHERE b.ROWID = a.Bridge"));
  // One pair fewer than files and no cycle, because the chain never returns to the master.
  EXPECT_EQ((std::vector<std::string>{std::to_string(kFiles - 1) + "|0"}),
            Rows("SELECT count(*), sum(isCycleToMasterfile) FROM FileReferenceAttachments"));
  EXPECT_EQ(
      (std::vector<std::string>{"C:\\p\\f39999.plx|C:\\p\\f40000.plx"}),
      Rows("SELECT Parent, Child FROM FileReferenceAttachments WHERE Child = 'C:\\p\\f40000.plx'"));
}

// Makes three kinds of insert fail in one run and checks that the road goes on, logs them and
// counts them.
TEST_F(AffinityDbRoadTest, FailedInsertsAreLoggedAndNotReportedAsMade) {
  Install({"A", "B"});
  Discloses("A", {{kMaster, 3}, {"C:\\p\\Doc.plx", 3}, {"C:\\p\\Ref.plx", 2}});
  Discloses("B", {{kMaster, 3}});
  // Extends B's filler with a reference. The capture copies the old function before the new one
  // takes its place, so inner is the earlier filler and the call does not come back to itself.
  m_run->fillers["B"] = [inner = m_run->fillers["B"]](TesmoBridgeAffinityDb& db) {
    const int64_t m = Model(db, File(db, kMaster), "m", "M");
    Attach(db, m, Model(db, File(db, "C:\\p\\Ref.plx"), "r", "R"), "to R");
    return inner(db);
  };
  // Doc.plx is stored with a connector that is no longer installed: it cannot be assigned again.
  Sql("INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) "
      "VALUES('C:\\p\\Doc.plx',99,1)");
  // The new CHECK refuses affinities from 3 upwards, and the tie of A and B on the master is at 3,
  // so both of its rows are rejected.
  Sql("DROP TABLE EqualAffinities; CREATE TABLE EqualAffinities (Bridge TEXT NOT NULL, "
      "LocalFilePath TEXT NOT NULL, Affinity BIGINT CHECK(Affinity < 3))");
  // A trigger that refuses every insert lets the table be read as usual while no pair can be
  // stored.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON FileReferenceAttachments BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");

  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  // 1555 is SQLite's extended code for a primary key conflict, here with the stored row of
  // Doc.plx.
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "C:\\p\\Doc.plx - the assignment to A could not be written: constraint failed "
                     "(result 1555)"));
  // The trace line for an assignment may appear only once the row is really written.
  EXPECT_EQ(0u, Count(Severity::TRACE, "C:\\p\\Doc.plx := "));
  EXPECT_EQ(2u, Count(Severity::ERROR, "Insert EqualAffinities "));
  EXPECT_EQ(
      1u,
      Count(Severity::ERROR,
            "Insert FileReferenceAttachments C:\\p\\Master.plx -> C:\\p\\Ref.plx failed with "));
  EXPECT_TRUE(Rows("SELECT * FROM EqualAffinities").empty());
  // Each row that could not be written counts, so that the run can tell.
  EXPECT_EQ(4u, m_run->FailedWrites());
}

// The assets folder beside a library whose folder is too long for the parts of a file name is
// still the folder beside the library, never "Assets" in the working folder.
TEST_F(AffinityDbRoadTest, AssetsFolderBesideALibraryInALongFolder) {
  // 1100 characters in a single folder name are far beyond the usual Windows path limit of 260.
  const std::string folder = "C:\\" + std::string(1100, 'l');
  Sql("INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) VALUES ('Long','" + folder +
      "\\long.dll')");
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  ASSERT_EQ(1u, m_run->disclosures.size());
  // The folder comes back with the long-path prefix that Windows uses beyond its usual limit. The
  // library has no filler and fails, but its arguments are recorded all the same.
  EXPECT_EQ("\\\\?\\" + folder + "\\Assets", m_run->disclosures[0].assetsDir);
}

// Runs the road with subtree assignments for two installed connectors. Tests add their own fillers
// but need not install anything.
class SubtreeRoadTest : public AffinityDbRoadTest {
 protected:
  void SetUp() override {
    AffinityDbRoadTest::SetUp();
    Install({"A", "B"});
    m_run->m_settings.m_subtreeAssignments = true;
    // The re-search of every document asks the connectors' libraries.
    m_run->answers["C:\\b\\A.dll?C:\\p\\Master.plx"] = {u"A", 4};
    m_run->answers["C:\\b\\B.dll?C:\\p\\G.plx"] = {u"B", 4};
  }
};

// Without a root model there is nothing to cut into subtrees, so the road has to end with the
// plain assignments.
TEST_F(SubtreeRoadTest, InputWithoutModels) {
  Discloses("A", {{kMaster, 4}});
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  // The search has been switched to updating assignments that already exist, even though no
  // subtree came of it.
  EXPECT_TRUE(m_run->m_search.m_updateAssignments);
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|4"}), Assignments());
  // The table is not even created when there is no subtree to write.
  EXPECT_FALSE(m_run->m_stateDb.TableExists("SubTreeAssignment"));
  // Only B, which does not disclose, fails.
  EXPECT_EQ(1u, Count(Severity::ERROR, ""));
  EXPECT_EQ(1u, Count(Severity::ERROR,
                      "Connector B (C:\\b\\B.dll) - DiscloseFilesAndAffinities file = "));
}

TEST_F(SubtreeRoadTest, SubtreesReplaceEarlierRunsAndFailuresRollBack) {
  // The smallest project with two subtrees: the master's root model for A and one attached model
  // in G.plx, which B claims.
  m_run->fillers["A"] = [](TesmoBridgeAffinityDb& db) {
    const int64_t master = File(db, kMaster);
    const int64_t g = File(db, "C:\\p\\G.plx");
    const int64_t r = Model(db, master, "r", "Root");
    db.SetRootModelForFile(master, r);
    Attach(db, r, Model(db, g, "s", "S"), "to S");
    Claim(db, master, "A", 4);
    return 0;
  };
  Discloses("B", {{"C:\\p\\G.plx", 4}});

  // Reduces each row to connector, level, root and parent file. The JSON starts at the first
  // brace, after the joined columns, and its other members are left out of the comparison.
  auto subtreeRows = [this] {
    std::vector<std::string> rows;
    for (const std::string& row :
         Rows("SELECT Bridge, Affinity, TesmoBridgeSourceSubset FROM SubTreeAssignment")) {
      const size_t json = row.find('{');
      const Json::Value subset = TesmoBridgeJson::ParseJson(row.substr(json));
      rows.push_back(row.substr(0, json) + subset["root"].asString() + "|" +
                     subset["parentFile"].asString());
    }
    return rows;
  };
  // The master's subtree has no parent file, so its row ends in an empty field; that of G.plx
  // names the master.
  const std::vector<std::string> expected{"A|4|C:\\p\\Master.plx|",
                                          "B|4|C:\\p\\G.plx|C:\\p\\Master.plx"};
  // After the second pass there are still two rows, not four: a run replaces the subtrees of the
  // one before it.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(KovraneStatus::SUCCESS, Run());
    EXPECT_EQ(expected, subtreeRows());
    EXPECT_EQ(1u, Count(Severity::TRACE, "(A,4) -subTree-> "));
    EXPECT_EQ(1u, Count(Severity::TRACE, "(B,4) -subTree-> "));
  }
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\G.plx|B|4", "C:\\p\\Master.plx|A|4"}), Assignments());
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|C:\\p\\G.plx|0"}),
            Rows("SELECT * FROM FileReferenceAttachments"));

  // The second row cannot be written: the run's rows are taken back, the earlier run's stay, and
  // the road falls back on the plain assignments.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON SubTreeAssignment WHEN NEW.Bridge='B' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Failing to write subtrees does not fail the road, since the plain assignments are still
  // usable.
  EXPECT_EQ(KovraneStatus::SUCCESS, Run());
  EXPECT_EQ(1u, Count(Severity::ERROR, "WriteSubtreeAssignmentRecord(B,4,"));
  EXPECT_EQ(1u, Count(Severity::ERROR, "Failed to write subtrees with status="));
  // The insert's own result (a trigger's constraint), not a code of the road's.
  EXPECT_TRUE(
      Logged(Severity::ERROR,
             "Failed to write subtrees with status=1811. Falling back on old assignments."));
  EXPECT_EQ(expected, subtreeRows());
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\G.plx|B|4", "C:\\p\\Master.plx|A|4"}), Assignments());
  // Saves and then reads the registry file by its path, which shows that the earlier rows are kept
  // in the saved state as well as in the open transaction.
  EXPECT_EQ(KV_SQLITE_OK, m_run->m_stateDb.SaveChanges());
  EXPECT_EQ(expected.size(),
            Query(Host("Plant.fwk-registry.db"), "SELECT * FROM SubTreeAssignment").size());
}

// Connector parameters nested too deep for JSON to be read stop the subtrees with an error
// line, where they would have ended the process; what the road assigned stays.
TEST_F(SubtreeRoadTest, ParametersNestedTooDeepFailTheRoad) {
  m_run->fillers["A"] = [](TesmoBridgeAffinityDb& db) {
    const int64_t master = File(db, kMaster);
    db.SetRootModelForFile(master, Model(db, master, "r", "Root"));
    Claim(db, master, "A", 4);
    return 0;
  };
  // 100000 nested arrays, a hundred times the limit of 1000 levels named in the message below.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  m_run->fillers["B"] = [deep](TesmoBridgeAffinityDb& db) {
    const int64_t master = File(db, kMaster);
    Claim(db, master, "B", 2);
    // Level 2 picks out B's row, as A's claim on the same file is at 4. The parameters are put in
    // by SQL, so they reach the column as raw text.
    return db.GetDb().ExecuteSql(
               ("UPDATE Affinity SET JsonData='" + deep + "' WHERE Level=2").c_str()) ==
                   KV_SQLITE_OK
               ? 0
               : 1;
  };
  // Unlike a refused subtree row, unreadable parameters make the whole road report an error.
  EXPECT_EQ(KovraneStatus::ERROR, Run());
  // B is not the chosen connector for this document, yet its parameters are read and reported, and
  // only once.
  EXPECT_EQ(1u, Count(Severity::ERROR,
                      "\"C:\\p\\Master.plx\" - the parameters of B cannot be read: nested deeper "
                      "than 1000 levels"));
  EXPECT_TRUE(Logged(Severity::FATAL,
                     Utf8(m_affinityPath) +
                         " - the subtrees cannot be made: connector parameters cannot be read"));
  EXPECT_FALSE(m_run->m_stateDb.TableExists("SubTreeAssignment"));
  // The plain assignment was made before the subtrees were attempted and is not taken back.
  EXPECT_EQ((std::vector<std::string>{"C:\\p\\Master.plx|A|4"}), Assignments());
}
