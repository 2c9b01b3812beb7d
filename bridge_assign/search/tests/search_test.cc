/*
 * Tests the search that picks a connector for a document, from one document up to the walks over a
 * staging folder and over references. The fixture opens a registry database for a run, installs
 * connector rows and feeds the search answers, either from a table or from shell scripts that act
 * as host processes. Results are read back three ways: from the database tables, from the log
 * lines caught by a sink, and from the list of questions asked. A callback run at each question
 * lets a test change rows, move the clock or request a stop in the middle of a search.
 */
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <kovrane/platform/process_services.h>
#include "bridge_assign/hosts/affinity_hosts.h"
#include "bridge_assign/registry/registry_services.h"
#include "bridge_assign/registry/room_status.h"
#include "bridge_assign/search/search_run.h"
#include "client_fixture.h"
#include "run_under_test.h"
#include "test_support/clock.h"

namespace client_test {
namespace {

// The run's objects with connectors that the test answers. Unless `realHosts`, affinity answers
// come from a table (library -> document -> answer) instead of host processes.
class SearchRunUnderTest : public RunUnderTest {
 public:
  using RunUnderTest::RunUnderTest;

  platform::Status ComputeBridgeAffinityToDocument(TesmoBridgeWithAffinity& result,
                                                   const KvFileName& library,
                                                   const KvFileName& document,
                                                   const Utf8String& documentUtf8) override {
    // In this mode `asked` is not filled, so tests with real hosts count questions through `onAsk`
    // or read what the hosts themselves write.
    if (realHosts) {
      bridge_client::AffinityAnswer answer;
      const KovraneStatus status =
          bridge_client::ComputeAffinityToDocument(answer, library, document, documentUtf8);
      // The result is set on success alone, so a failed host leaves the caller's value as it was;
      // `onAsk` runs in either case.
      if (status == KovraneStatus::SUCCESS) result = {answer.connectorName, answer.affinity};
      if (onAsk) onAsk();
      return StatusOf(status);
    }
    // Recorded before `onAsk` runs, so a callback that sees `asked.size() == 1` knows it stands in
    // the first question, with the answer not yet given.
    asked.push_back(U8(library) + "?" + U8(document));
    if (onAsk) onAsk();
    auto byLibrary = answers.find(U8(library));
    if (byLibrary == answers.end()) return RoomFailure();
    // The entry under "*" serves whatever document is asked about. A library that has no entry
    // fails the way a connector without an answer does, which some tests use on purpose.
    auto answer = byLibrary->second.find("*");
    if (answer == byLibrary->second.end()) return RoomFailure();
    result = answer->second;
    return platform::Status::Ok();
  }
  // The search asks for no disclosure.
  int DiscloseFilesAndAffinities(const KvFileName&, const KvFileName&, const KvFileName&,
                                 const KvFileName&, const WString&) override {
    return -1;
  }
  int DiscloseExternalSources(const KvFileName&, const KvFileName&, const KvFileName&,
                              const KvFileName&, const WString&) override {
    return -1;
  }

  // To be set before the first search of a test, as it decides where each answer comes from.
  bool realHosts = false;
  std::function<void()> onAsk;  // called after each question is recorded, or answered by a host
  // The outer key must equal the library path the search takes from the installed row, spelled the
  // same way, or the question fails.
  std::map<std::string, std::map<std::string, TesmoBridgeWithAffinity>> answers;
  // Each entry is "library?document" in the order asked, so one comparison checks who was asked,
  // about what and in which sequence.
  std::vector<std::string> asked;
};

// Gives each test a run over its own database, with the trace and error lines kept apart. Other
// severities are dropped by the sink, so a test that needs them installs its own.
class SearchTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // SetUp can run more than once on the same fixture object, as the tie test does for each of
    // its cases, so lines of an earlier round must go.
    m_trace.clear();
    m_errors.clear();
    // Installed before the run is built, so an error logged while the database opens would also
    // land in `m_errors` and show up in tests that compare the whole list.
    SetRegistryLogSink([this](RegistryLogSeverity severity, const Utf8String& text) {
      if (severity == RegistryLogSeverity::TRACE)
        m_trace.push_back(text);
      else if (severity == RegistryLogSeverity::ERROR)
        m_errors.push_back(text);
    });
    // Names handed to the program are built with Win(), while those for the file system calls of
    // the test go through Host(); the two forms must not be mixed.
    KvFileName staging, db;
    staging.SetName(Win("stage").c_str());
    db.SetName(Win("registry.db").c_str());
    fs::create_directories(Host("stage"));
    m_run = std::make_unique<SearchRunUnderTest>(staging, db);
    ASSERT_EQ(m_run->OpenOrCreateStateDb(), KvSQLite::KV_SQLITE_OK);
  }
  void TearDown() override {
    // Order matters: host processes end first, then the run goes, and the sink is removed last.
    // The sink holds `this`, so it must be gone before the fixture is, yet it can still take lines
    // logged while the run is torn down.
    AffinityHostPool::CloseAll();
    m_run = nullptr;
    SetRegistryLogSink(nullptr);
    ClientTest::TearDown();
  }

  // Installs a connector whose affinity library is "C:\lib\<name>.dll" and answers `answer`.
  void Install(const std::string& name, const std::u16string& answerName, int affinity) {
    // This path goes both into the row and into the answer table, which ties the two together.
    // `answerName` may differ from `name`: a connector can then answer with a name that is not
    // installed. The name is pasted into the SQL text, so it must hold no single quote.
    const std::string library = "C:\\lib\\" + name + ".dll";
    Sql("INSERT INTO fwk_InstalledBridges "
        "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased) "
        "VALUES('" +
        name + "','C:\\bridge\\" + name + ".dll','" + library + "',0)");
    m_run->answers[library]["*"] = TesmoBridgeWithAffinity{answerName, affinity};
  }
  // A failing ASSERT leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  void Sql(const std::string& sql) {
    ASSERT_EQ(m_run->m_stateDb.ExecuteSql(sql.c_str()), KvSQLite::KV_SQLITE_OK) << sql;
  }
  // Returns one string per row with the columns joined by "|" and a null column written as NULL,
  // so a row of x and null reads "x|NULL".
  std::vector<std::string> Rows(const char* sql) {
    std::vector<std::string> rows;
    KvSQLite::Statement stmt;
    EXPECT_EQ(stmt.Prepare(m_run->m_stateDb, sql), KvSQLite::KV_SQLITE_OK) << sql;
    while (stmt.Step() == KvSQLite::KV_SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < stmt.GetColumnCount(); ++i) {
        const char* text = stmt.GetValueText(i);
        row += (i ? "|" : "") + std::string(text != nullptr ? text : "NULL");
      }
      rows.push_back(row);
    }
    return rows;
  }
  // The join drops an assignment whose connector row has since been deleted. Rows come sorted by
  // path, not by the time they were written, so expected lists must be in path order too.
  std::vector<std::string> Assignments() {
    return Rows(
        "SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
        "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.SourceFile");
  }
  // `rfind` with position 0 looks at the start of the line and nowhere else, which makes it a
  // prefix test; each match adds 1.
  size_t TraceCount(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : m_trace) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  // The search of one document and the reference walk, their results as the registry class
  // gives them.
  KovraneStatus Search(WString& bridgeName, const KvFileName& document,
                       const WString& preferredBridge) {
    return ToKovraneStatus(
        m_run->m_search.SearchForBridgeToAssignToDocument(bridgeName, document, preferredBridge));
  }
  // `visited` belongs to the caller and is carried through the walk. Tests that start a separate
  // walk pass a fresh set.
  KovraneStatus WalkReferences(const KvFileName& document, const WString& preferredBridge,
                               std::set<KvFileName>& visited) {
    return ToKovraneStatus(m_run->m_search.SearchForBridgesToAssignToDocumentAndReferences(
        document, preferredBridge, visited));
  }
  // Builds a name without creating the file. The search of a single document gets by with that,
  // while the walks over folders need real files from WriteFile().
  KvFileName Doc(const std::string& relative) {
    KvFileName name;
    name.SetName(Win(relative).c_str());
    return name;
  }

  // Held by pointer so that SetUp can replace the whole run, database connection included.
  std::unique_ptr<SearchRunUnderTest> m_run;
  std::vector<std::string> m_trace;
  std::vector<std::string> m_errors;
};

// One row of the tie table. `recommendations` holds bare connector names, to which the test adds
// the document path, and `tieLines` is the number of trace lines that report equal affinities.
struct TieCase {
  const char* title;
  std::vector<std::tuple<std::string, std::u16string, int>> connectors;  // name, answer
  std::u16string preferred;
  KovraneStatus result;
  std::string assigned;  // "Name|affinity", or "" for none
  std::vector<std::string> recommendations;
  size_t tieLines;
};

// The best answer so far starts out empty with affinity 0, and a tie line is logged each time an
// answer equals the current best. So 3, 5, 5 gives one line, for the second 5, and two answers of
// 0 give two lines and no winner. A winner that is not installed can be replaced from the
// connectors it tied with; without a tie the search fails and the answers become recommendations.
TEST_F(SearchTest, TieBreaksAndPreferredConnectorRules) {
  const TieCase cases[] = {
      {"earlier row wins a tie",
       {{"ConnA", u"ConnA", 4}, {"ConnB", u"ConnB", 4}},
       u"",
       KovraneStatus::SUCCESS,
       "ConnA|4",
       {},
       1},
      {"TesmoBridgeForQelt wins a tie",
       {{"ConnA", u"ConnA", 4}, {"TesmoBridgeForQelt", u"TesmoBridgeForQelt", 4}},
       u"",
       KovraneStatus::SUCCESS,
       "TesmoBridgeForQelt|4",
       {},
       1},
      {"the preferred connector wins a tie",
       {{"ConnA", u"ConnA", 4}, {"ConnB", u"ConnB", 4}},
       u"connb",
       KovraneStatus::SUCCESS,
       "ConnB|4",
       {},
       1},
      {"3, 5, 5: the first 5",
       {{"C3", u"C3", 3}, {"C5", u"C5", 5}, {"D5", u"D5", 5}},
       u"",
       KovraneStatus::SUCCESS,
       "C5|5",
       {},
       1},
      {"PelmarBridge takes the preferred name",
       {{"ConnA", u"ConnA", 2}, {"PelmarBridge", u"PelmarBridge", 3}},
       u"ConnA",
       KovraneStatus::SUCCESS,
       "ConnA|3",
       {},
       0},
      {"NusselBridge drops to 0 for another preferred",
       {{"NusselBridge", u"NusselBridge", 4}, {"ConnA", u"ConnA", 1}},
       u"ConnA",
       KovraneStatus::SUCCESS,
       "ConnA|1",
       {},
       1},  // its 0 ties with the empty start
      {"without a preferred connector NusselBridge stays",
       {{"NusselBridge", u"NusselBridge", 4}},
       u"",
       KovraneStatus::SUCCESS,
       "NusselBridge|4",
       {},
       0},
      {"every answer 0",
       {{"ConnA", u"ConnA", 0}, {"ConnB", u"ConnB", 0}},
       u"",
       KovraneStatus::ERROR,
       "",
       {},
       2},
      {"winner not installed, no tie",
       {{"ConnA", u"ConnA", 2}, {"ConnB", u"Ghost", 5}},
       u"",
       KovraneStatus::ERROR,
       "",
       {"ConnA", "Ghost"},
       0},
      {"winner not installed hands over to the tie list",
       {{"ConnA", u"ConnA", 4}, {"ConnB", u"TesmoBridgeForQelt", 4}},
       u"",
       KovraneStatus::SUCCESS,
       "ConnA|4",
       {},
       1},
      {"empty names go no further",
       {{"ConnA", u"", 5}, {"ConnB", u"ConnB", 1}},
       u"",
       KovraneStatus::SUCCESS,
       "ConnB|1",
       {},
       0},
  };
  int n = 0;
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case needs empty tables, since the checks below compare the complete contents of
    // DocumentProperties and Recommendations, not just the rows of this document.
    TearDown();
    SetUp();
    for (const auto& [name, answer, affinity] : c.connectors) Install(name, answer, affinity);
    const std::string doc = "stage/doc" + std::to_string(n++) + ".plx";
    // A marker value: a failed search must leave the caller's name alone, which the else branch
    // below checks.
    WString chosen = u"untouched";
    EXPECT_EQ(Search(chosen, Doc(doc), c.preferred), c.result);
    std::vector<std::string> expected;
    if (!c.assigned.empty()) expected.push_back(U8(Doc(doc)) + "|" + c.assigned);
    EXPECT_EQ(Assignments(), expected);
    if (c.result == KovraneStatus::SUCCESS) {
      // Both sides keep the separator: from "ConnA|4" the first six characters "ConnA|" are taken
      // and compared with the chosen name plus "|".
      EXPECT_EQ(U8(chosen) + "|", c.assigned.substr(0, c.assigned.find('|') + 1));
      // The second column is 1 when the guid is null, so this expects a properties row for the
      // document even though no guid is known for it.
      EXPECT_EQ(Rows("SELECT LocalFilePath, DocGuid IS NULL FROM DocumentProperties"),
                std::vector<std::string>{U8(Doc(doc)) + "|1"});
    } else {
      EXPECT_EQ(U8(chosen), "untouched");
      EXPECT_EQ(TraceCount(U8(Doc(doc)) + " - no installed bridge can convert this document"), 1u);
    }
    std::vector<std::string> recommendations;
    for (const std::string& r : c.recommendations)
      recommendations.push_back(U8(Doc(doc)) + "|" + r);
    EXPECT_EQ(Rows("SELECT LocalFilePath, Bridge FROM Recommendations"), recommendations);
    size_t ties = 0;
    // Searched for anywhere in the line, because the text before it varies.
    for (const std::string& line : m_trace)
      ties += line.find(" have equal affinities (") != std::string::npos;
    EXPECT_EQ(ties, c.tieLines);
  }
}

// The filter ignores case: "conna" lets ConnA through. ConnB would win with 5 against 2, so
// choosing ConnA shows that the filter acts before the affinities are compared.
TEST_F(SearchTest, ConnectorFilterSkipsOtherRows) {
  Install("ConnA", u"ConnA", 2);
  Install("ConnB", u"ConnB", 5);
  m_run->m_settings.m_bridgeFilter.insert("conna");
  WString chosen;
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(chosen), "ConnA");
  // The skipped connector is not even asked, which the single entry proves.
  EXPECT_EQ(m_run->asked, std::vector<std::string>{"C:\\lib\\ConnA.dll?" + U8(Doc("stage/a.plx"))});
  // A filter that matches no row leaves nobody to ask, and the search fails as it does with no
  // connector installed.
  m_run->m_settings.m_bridgeFilter = {"nobody"};
  EXPECT_EQ(Search(chosen, Doc("stage/b.plx"), u""), KovraneStatus::ERROR);
}

TEST_F(SearchTest, StoredAssignmentsAndUpdates) {
  Install("ConnA", u"ConnA", 3);
  Install("ConnB", u"ConnB", 3);
  WString chosen;
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(chosen), "ConnA");

  // Without the update flag: the stored connector at once, nobody asked, nothing written.
  m_run->asked.clear();
  // Raised to 5 so that ConnB would win if anybody were asked; the stored ConnA below therefore
  // proves that the stored row was used.
  m_run->answers["C:\\lib\\ConnB.dll"]["*"] = {u"ConnB", 5};
  chosen.clear();
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(chosen), "ConnA");
  EXPECT_TRUE(m_run->asked.empty());
  // A document answered from its stored assignment still counts as searched, hence 2 after two
  // calls for the same document.
  EXPECT_EQ(m_run->m_search.m_documentsSearched, 2u);

  // With it: an equal answer does not replace the stored one, a higher one does, by UPDATE.
  m_run->m_search.m_updateAssignments = true;
  m_run->answers["C:\\lib\\ConnB.dll"]["*"] = {u"ConnB", 3};
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(Assignments(), std::vector<std::string>{U8(Doc("stage/a.plx")) + "|ConnA|3"});
  // With the flag set, a search that ends at the stored pair again still logs an update line.
  EXPECT_EQ(TraceCount(U8(Doc("stage/a.plx")) + " := (ConnA,3) (update)"), 1u);
  // Affinities are equal at 3, so it is the preferred name that moves the document from ConnA to
  // ConnB, even against the stored row.
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u"ConnB"), KovraneStatus::SUCCESS);
  EXPECT_EQ(Assignments(), std::vector<std::string>{U8(Doc("stage/a.plx")) + "|ConnB|3"});
  // Now 4 beats the stored 3 of ConnB without any preferred connector.
  m_run->answers["C:\\lib\\ConnA.dll"]["*"] = {u"ConnA", 4};
  ASSERT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(Assignments(), std::vector<std::string>{U8(Doc("stage/a.plx")) + "|ConnA|4"});
}

TEST_F(SearchTest, FailedInsertIsReportedAsAFailure) {
  Install("ConnA", u"ConnA", 3);
  // The trigger makes the insert fail although no other row for the document exists. Such a
  // failure must not be mistaken for an assignment made by another run.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON fwk_BridgeAssignments BEGIN SELECT RAISE(ABORT, "
      "'no'); END");
  WString chosen = u"untouched";
  EXPECT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::ERROR);
  EXPECT_EQ(U8(chosen), "untouched");
  EXPECT_EQ(
      m_errors,
      std::vector<std::string>{
          U8(Doc("stage/a.plx")) +
          " - the assignment to ConnA could not be written: constraint failed (result 1811)"});
  // The ":=" line stands for a written assignment, so it must be absent here, while the failed
  // write is counted once.
  EXPECT_EQ(TraceCount(U8(Doc("stage/a.plx")) + " := "), 0u);
  EXPECT_EQ(m_run->FailedWrites(), 1u);
}

// Another run assigns the document while this one asks the connectors: its insert then clashes,
// and the assignment that run wrote stands, as a stored one does. Only a clash counts so.
TEST_F(SearchTest, AssignmentWrittenMeanwhileByAnotherRunStands) {
  Install("ConnA", u"ConnA", 3);
  Install("ConnB", u"ConnB", 2);
  const std::string doc = U8(Doc("stage/a.plx"));
  m_run->onAsk = [&] {
    // At the first question the search has already found no stored row and has not yet inserted
    // its own, which is the gap another run could fall into. The affinity 5 matches neither
    // connector's answer (3 and 2), so the final row can be told from one this search would write.
    if (m_run->asked.size() == 1)
      Sql("INSERT INTO fwk_BridgeAssignments (SourceFile,Bridge,Affinity) SELECT '" + doc +
          "', ROWID, 5 FROM fwk_InstalledBridges WHERE Name='ConnB'");
  };
  WString chosen;
  EXPECT_EQ(Search(chosen, Doc("stage/a.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(chosen), "ConnB");
  EXPECT_EQ(Assignments(), std::vector<std::string>{doc + "|ConnB|5"});
  EXPECT_TRUE(m_errors.empty());
  EXPECT_EQ(TraceCount(doc + " - assigned meanwhile to ConnB by another run"), 1u);
  // A clash that ends in adopting the other row is no failed write: neither the counter nor the
  // error log may show it.
  EXPECT_EQ(m_run->FailedWrites(), 0u);
}

// The installed rows are read for every document: a change between two documents, made by this
// run or by another, is seen by the next one; a change made while a document is searched leaves
// the connectors read for that document as they were.
TEST_F(SearchTest, ChangedConnectorRowsAreSeenByTheNextDocument) {
  Install("ConnA", u"ConnA", 2);
  Install("ConnB", u"ConnB", 3);
  // These two libraries can answer before any row names them, so the steps below need to change
  // nothing but rows. Other.dll answers in the name of ConnA.
  m_run->answers["C:\\lib\\ConnC.dll"]["*"] = {u"ConnC", 4};
  m_run->answers["C:\\lib\\Other.dll"]["*"] = {u"ConnA", 5};
  const std::string insertC =
      "INSERT INTO fwk_InstalledBridges "
      "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased) "
      "VALUES('ConnC','C:\\bridge\\ConnC.dll','C:\\lib\\ConnC.dll',0)";
  // One change to the installed rows and what the next document should then see. The steps build
  // on each other, so their order cannot be changed freely.
  struct Step {
    std::string change;
    bool byAnotherRun;
    std::vector<std::string> asked;  // libraries, in order
    const char* chosen;              // empty: none
  };
  // In the fourth step ConnA's row points to Other.dll, whose 5 beats ConnB's 3. In the fifth the
  // empty affinity path makes the search fall back to the bridge library; the answer table has no
  // entry for it, so that question fails and ConnA stays the winner. The last step gets an answer
  // for ConnA while ConnC alone is installed, so nothing is assigned.
  const Step steps[] = {
      {"", false, {"C:\\lib\\ConnA.dll", "C:\\lib\\ConnB.dll"}, "ConnB"},
      {insertC, false, {"C:\\lib\\ConnA.dll", "C:\\lib\\ConnB.dll", "C:\\lib\\ConnC.dll"}, "ConnC"},
      {"DELETE FROM fwk_InstalledBridges WHERE Name='ConnC'",
       false,
       {"C:\\lib\\ConnA.dll", "C:\\lib\\ConnB.dll"},
       "ConnB"},
      {"UPDATE fwk_InstalledBridges SET AffinityLibraryPath='C:\\lib\\Other.dll' WHERE "
       "Name='ConnA'",
       false,
       {"C:\\lib\\Other.dll", "C:\\lib\\ConnB.dll"},
       "ConnA"},
      {"UPDATE fwk_InstalledBridges SET AffinityLibraryPath='' WHERE Name='ConnB'",
       false,
       {"C:\\lib\\Other.dll", "C:\\bridge\\ConnB.dll"},
       "ConnA"},
      {"DELETE FROM fwk_InstalledBridges", false, {}, ""},
      {insertC, true, {"C:\\lib\\ConnC.dll"}, "ConnC"},
      {"UPDATE fwk_InstalledBridges SET AffinityLibraryPath='C:\\lib\\Other.dll'",
       true,
       {"C:\\lib\\Other.dll"},
       ""},  // answers with a connector not installed
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    if (step.byAnotherRun) {
      // Saved first so that the second connection sees the rows as this run left them and finds
      // the database free for its own write.
      ASSERT_EQ(m_run->m_stateDb.SaveChanges(), KvSQLite::KV_SQLITE_OK);
      KvSQLite::Db other;
      ASSERT_EQ(other.OpenKvSQLiteDb(U8(Win("registry.db")).c_str(),
                                     KvSQLite::Db::OpenParams(KvSQLite::Db::OpenMode::ReadWrite)),
                KvSQLite::KV_SQLITE_OK);
      ASSERT_EQ(other.ExecuteSql(step.change.c_str()), KvSQLite::KV_SQLITE_OK);
      // Without saving, the change would stay private to the second connection. That connection
      // closes at the end of this block, before the search starts.
      ASSERT_EQ(other.SaveChanges(), KvSQLite::KV_SQLITE_OK);
    } else if (!step.change.empty()) {
      Sql(step.change);
    }
    m_run->asked.clear();
    // A new document for each step, since one with a stored assignment would be answered without
    // asking any connector.
    const KvFileName document = Doc("stage/d" + std::to_string(n++) + ".plx");
    WString chosen;
    EXPECT_EQ(Search(chosen, document, u""),
              *step.chosen != 0 ? KovraneStatus::SUCCESS : KovraneStatus::ERROR);
    EXPECT_EQ(U8(chosen), step.chosen);
    std::vector<std::string> expected;
    for (const std::string& library : step.asked) expected.push_back(library + "?" + U8(document));
    EXPECT_EQ(m_run->asked, expected);
  }

  // Rows changed during a search: this document is asked of the rows read at its start.
  Sql("DELETE FROM fwk_InstalledBridges");
  Install("ConnA", u"ConnA", 2);
  Install("ConnB", u"ConnB", 3);
  m_run->asked.clear();
  // The first question removes ConnB and adds ConnC. The search still asks ConnB, whose 3 beats
  // ConnA's 2, and does not ask ConnC; as there was no tie, nobody takes over when ConnB turns out
  // to be gone.
  m_run->onAsk = [&] {
    if (m_run->asked.size() == 1) {
      Sql("DELETE FROM fwk_InstalledBridges WHERE Name='ConnB'");
      Sql(insertC);
    }
  };
  WString chosen;
  ASSERT_EQ(Search(chosen, Doc("stage/during.plx"), u""),
            KovraneStatus::ERROR);  // ConnB, the best, is gone by the time it is assigned
  m_run->onAsk = nullptr;
  ASSERT_EQ(Search(chosen, Doc("stage/after.plx"), u""), KovraneStatus::SUCCESS);
  EXPECT_EQ(U8(chosen), "ConnC");
  // `asked` is not cleared between the two searches, so this one list shows both: the old rows for
  // the first document and the new ones for the second.
  EXPECT_EQ(m_run->asked,
            (std::vector<std::string>{"C:\\lib\\ConnA.dll?" + U8(Doc("stage/during.plx")),
                                      "C:\\lib\\ConnB.dll?" + U8(Doc("stage/during.plx")),
                                      "C:\\lib\\ConnA.dll?" + U8(Doc("stage/after.plx")),
                                      "C:\\lib\\ConnC.dll?" + U8(Doc("stage/after.plx"))}));
}

TEST_F(SearchTest, DocumentWithoutAPathIsNotSearched) {
  Install("ConnA", u"ConnA", 3);
  WString chosen = u"untouched";
  EXPECT_EQ(Search(chosen, KvFileName(), u""), KovraneStatus::ERROR);
  EXPECT_TRUE(m_run->asked.empty());
  EXPECT_EQ(m_errors,
            std::vector<std::string>{"A document without a path cannot be searched: skipped"});
  // The check for an empty path comes before any write, so not even a properties row is left
  // behind.
  EXPECT_TRUE(Rows("SELECT * FROM DocumentProperties").empty());
}

// Entries ending in .prp are passed over whatever their case, and a folder with that ending is not
// entered, so y.prp/inside.plx does not count. That leaves a, b, c and z.
TEST_F(SearchTest, StagingWalkSkipsPrpEntriesAndWritesProgress) {
  Install("ConnA", u"ConnA", 1);
  WriteFile("stage/a.plx", "");
  WriteFile("stage/x.PRP", "");
  WriteFile("stage/y.prp/inside.plx", "");
  WriteFile("stage/sub/b.plx", "");
  WriteFile("stage/sub/deeper/c.plx", "");
  WriteFile("stage/sub/doc.prp", "");
  WriteFile("stage/z.plx", "");
  KvFileName staging;
  staging.SetName(Win("stage").c_str());
  // The count has to follow the same skipping rule as the walk, because it is the total on which
  // the percentages rest.
  EXPECT_EQ(CountDocumentsInDir(staging), 4u);

  m_run->m_settings.m_writeProgress = true;
  m_run->m_settings.m_progressIntervalMs = 0;
  testing::internal::CaptureStdout();
  m_run->m_search.SearchInStagingDir();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m_run->m_search.m_documentTotal, 4u);
  // Answers came from the table, so no host process may have been started.
  EXPECT_EQ(AffinityHostPool::Get().size(), 0u);

  // Entries are visited by name and a folder is walked through at its place among the files, so
  // sub and all below it come between a.plx and z.plx.
  const std::vector<std::string> order = {"stage/a.plx", "stage/sub/b.plx",
                                          "stage/sub/deeper/c.plx", "stage/z.plx"};
  // Each line gives the share of documents finished before its own: 0, 1 and 2 of 4 make 0, 25 and
  // 50. The last line says 100 instead of 75.
  const char* pcts[] = {"0", "25", "50", "100"};
  std::vector<std::string> lines;
  std::stringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << out;
  for (size_t i = 0; i < 4; ++i) {
    std::string step = U8(Doc(order[i]));
    std::string escaped;
    // Backslashes in a path are doubled in JSON, so the expected text has to double them too.
    for (char ch : step) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    const std::string tail =
        ",\"messageType\":\"progress\",\"phase\":\"Assignments\",\"phaseCount\":1,"
        "\"phasesPct\":0,\"step\":\"" +
        escaped + "\",\"stepCount\":4,\"stepsPct\":" + pcts[i] + "}";
    EXPECT_EQ(lines[i].rfind("{\"lastUpdateTime\":", 0), 0u) << lines[i];
    // Compared from the first comma on, which leaves out the time, the one value that differs from
    // run to run.
    EXPECT_EQ(lines[i].substr(lines[i].find(',')), tail);
  }
  EXPECT_EQ(Assignments().size(), 4u);
}

TEST_F(SearchTest, ProgressIntervalAndTimesAreThoseOfTheProcessClock) {
  Install("ConnA", u"ConnA", 1);
  for (const char* name : {"stage/a.plx", "stage/b.plx", "stage/c.plx", "stage/d.plx"})
    WriteFile(name, "");
  // Each question takes 300 ms on the clock and a document's line comes after its question; lines
  // are 500 ms apart at least, and the last one says 100 whatever the interval held back.
  test_support::ManualClock clock(5000000000);
  // Declared after the clock and thus destroyed before it, so the clock in use is not left
  // pointing to a dead object.
  test_support::ScopedClock installed(clock);
  m_run->onAsk = [&clock] { clock.Advance(300000000); };
  m_run->m_settings.m_writeProgress = true;
  m_run->m_settings.m_progressIntervalMs = 500;
  testing::internal::CaptureStdout();
  m_run->m_search.SearchInStagingDir();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> heads;
  std::stringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    // The searched text is 11 characters long, so this keeps the number and the closing brace:
    // "50}".
    const size_t pct = line.rfind("\"stepsPct\":");
    heads.push_back(line.substr(0, line.find(',')) + " " + line.substr(pct + 11));
  }
  // Starting at 5000 ms, the questions end at 5300, 5600, 5900 and 6200. The first line is written
  // at 5300; 5600 is only 300 ms later and is held back; 5900 is 600 ms later and passes. 6200
  // would be held back as well, but it is the last document.
  EXPECT_EQ(heads,
            (std::vector<std::string>{"{\"lastUpdateTime\":5300 0}", "{\"lastUpdateTime\":5900 50}",
                                      "{\"lastUpdateTime\":6200 100}"}))
      << out;
}

// top.plx lies directly in the staging folder and gets no assignment. Unlike the walk over the
// whole folder, this one does enter a sub folder named q.prp. Progress stays silent although the
// settings ask for it.
TEST_F(SearchTest, SearchBelowWalksSubFoldersOnlyAndPrintsNoProgress) {
  Install("ConnA", u"ConnA", 1);
  WriteFile("stage/top.plx", "");
  WriteFile("stage/q.prp/in.plx", "");
  WriteFile("stage/s/x.plx", "");
  m_run->m_settings.m_writeProgress = true;
  m_run->m_settings.m_progressIntervalMs = 0;
  testing::internal::CaptureStdout();
  m_run->m_search.SearchBelowStagingDir();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Assignments(), (std::vector<std::string>{U8(Doc("stage/q.prp/in.plx")) + "|ConnA|1",
                                                     U8(Doc("stage/s/x.plx")) + "|ConnA|1"}));
}

TEST_F(SearchTest, ReferenceWalkSearchesACycleOnceAndPassesThePreferredConnector) {
  Install("ConnA", u"ConnA", 2);
  Install("PelmarBridge", u"PelmarBridge", 3);
  // Writes one staged document in a folder named after vault and document number, such as 1_2,
  // with its own identity in doc.prp and its references in refs.prp. The reference to 9_9 leads to
  // a folder that does not exist.
  auto stage = [&](int document, const std::string& file, int reference) {
    const std::string folder = "stage/1_" + std::to_string(document) + "/";
    WriteFile(folder + "doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"" + std::to_string(document) +
                                      "\" FileName=\"" + file + "\"/>");
    WriteFile(folder + "refs.prp", "<References><Reference VaultID=\"1\" DocID=\"" +
                                       std::to_string(reference) +
                                       "\"/><Reference VaultID=\"9\" DocID=\"9\"/></References>");
    WriteFile(folder + file, "");
  };
  stage(1, "a.plx", 2);
  stage(2, "b.plx", 1);
  // PelmarBridge takes the first document and is then the preferred connector of its reference;
  // the reference back to the first document and the missing one (9_9) are skipped.
  std::set<KvFileName> walked;
  WalkReferences(Doc("stage/1_1/a.plx"), u"", walked);
  EXPECT_EQ(Assignments(),
            (std::vector<std::string>{U8(Doc("stage/1_1/a.plx")) + "|PelmarBridge|3",
                                      U8(Doc("stage/1_2/b.plx")) + "|PelmarBridge|3"}));
  // Two documents searched, not three or more, shows that the way back from the second to the
  // first was cut.
  EXPECT_EQ(m_run->m_search.m_documentsSearched, 2u);

  std::set<KvFileName> visited;
  // A start without a path and a start whose folder does not exist are both errors, whereas a
  // missing reference inside a walk is passed over.
  EXPECT_EQ(WalkReferences(KvFileName(), u"", visited), KovraneStatus::ERROR);
  EXPECT_EQ(WalkReferences(Doc("stage/none/x.plx"), u"", visited), KovraneStatus::ERROR);
}

// NusselBridge would win with 5 against 4 if no other connector were preferred. That ConnA also
// gets the second document therefore shows that the preference reached the reference.
TEST_F(SearchTest, PreferredConnectorOfReferencesComesFromTheReferrer) {
  Install("ConnA", u"ConnA", 4);
  Install("NusselBridge", u"NusselBridge", 5);
  WriteFile("stage/1_1/doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"1\" FileName=\"a.plx\"/>");
  WriteFile("stage/1_1/refs.prp",
            "<References><Reference VaultID=\"1\" DocID=\"2\"/></References>");
  WriteFile("stage/1_2/doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"2\" FileName=\"b.plx\"/>");
  WriteFile("stage/1_2/refs.prp", "<References/>");
  std::set<KvFileName> visited;
  // The referrer is given ConnA as preferred, so NusselBridge drops out for both documents.
  EXPECT_EQ(WalkReferences(Doc("stage/1_1/a.plx"), u"ConnA", visited), KovraneStatus::SUCCESS);
  EXPECT_EQ(Assignments(), (std::vector<std::string>{U8(Doc("stage/1_1/a.plx")) + "|ConnA|4",
                                                     U8(Doc("stage/1_2/b.plx")) + "|ConnA|4"}));
}

// Fake host programs: real processes over real pipes, one per library (the road chooser's test
// in program/ sees them ended after the road).
TEST_F(SearchTest, RealHostsAnswerTheSearch) {
  m_run->realHosts = true;
  // Sets up a library in its own folder with a script beside it as the host program. The script
  // reads one request per line and prints the same reply each time: the affinity, then the
  // connector name. The affinity path is NULL, so the library is taken from the bridge path.
  auto host = [&](const std::string& name, const std::string& reply) {
    WriteFile("lib/" + name + "/" + name + ".dll", "");
    WriteFile("lib/" + name + "/TesmoBridgeGetAffinityHost.exe",
              "#!/bin/sh\nwhile read -r l; do printf '" + reply + "'; done\n");
    // The script is started as a program, so it needs the execute permission.
    fs::permissions(Host("lib/" + name + "/TesmoBridgeGetAffinityHost.exe"), fs::perms::owner_all);
    Sql("INSERT INTO fwk_InstalledBridges "
        "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased) "
        "VALUES('" +
        name + "','" + U8(Win("lib/" + name + "/" + name + ".dll")) + "',NULL,0)");
  };
  host("ConnA", "2\\nConnA\\n");
  // Line ends of carriage return and line feed must be accepted too; this answer wins, so a
  // reading that kept the carriage return would show. The next host sends a word where the number
  // belongs and must not win.
  host("ConnB", "3\\r\\nConnB\\r\\n");
  host("ConnC", "none\\nConnC\\n");
  WriteFile("stage/s/a.plx", "");
  WriteFile("stage/s/b.plx", "");
  m_run->m_search.SearchBelowStagingDir();
  EXPECT_EQ(Assignments(), (std::vector<std::string>{U8(Doc("stage/s/a.plx")) + "|ConnB|3",
                                                     U8(Doc("stage/s/b.plx")) + "|ConnB|3"}));
}

// A document's connectors are asked one after another, each once the one before has answered
// or failed: what the hosts write per request into a file they share (as a connector's log
// does) keeps its place between the search's own lines. A failure of any one of them, or a stop
// request once it answered, leaves the connectors after it unasked until then, or unasked at all.
struct AskingCase {
  const char* name;
  char failing;         // the connector that fails on the second document
  const char* failure;  // "crash", "hang", "gone" (ended after the first document), "stop"
  const char* journal;  // the second document's search, in the tokens of Tokens() below
};

TEST_F(SearchTest, ConnectorsAreAskedOneAfterAnother) {
  m_run->realHosts = true;
  // Long enough for a host started on a loaded machine to answer; the hanging one sleeps longer.
  AffinityHostPool::Get().SetTimeouts(2000, bridge_client::kDefaultDiscloseTimeoutMs);
  const fs::path journal = Host("journal.txt");
  // Replaces the sink of the fixture, so `m_trace` stays empty here. The file is opened and closed
  // for each line, which puts the text on disk before a host appends its own and keeps the true
  // order of both.
  SetRegistryLogSink([&journal](RegistryLogSeverity, const Utf8String& text) {
    std::ofstream(journal, std::ios::app) << text.c_str() << "\n";
  });
  WriteFile("stage/s/a.plx", "");
  WriteFile("stage/s/b.plx", "");
  // Host lines are "ConnX <request>"; the search's lines name the library.
  auto tokens = [&journal]() {
    std::ifstream in(journal);
    std::string line, out;
    while (std::getline(in, line)) {
      std::string token;
      // The character after the first "Conn" names the connector, in host lines as well as in log
      // lines that mention a library path.
      const size_t at = line.find("Conn");
      const std::string who = at == std::string::npos ? "" : line.substr(at + 4, 1);
      // The tokens: "?" a host got a request, ">" an answer was taken, "~" the wait ran out, "!"
      // the host ended, "^" a restart, "|" a document's search began, "=" an assignment was made.
      // A line that fits none is kept in brackets, so an unexpected message breaks the comparison
      // instead of vanishing.
      if (line.rfind("Conn", 0) == 0)
        token = who + "?";
      else if (line.rfind("SearchForBridgeToAssignToDocument ", 0) == 0)
        token = "|";
      else if (line.find(" := (") != std::string::npos)
        token = "=";
      else if (line.find(" -> (") != std::string::npos)
        token = who + ">";
      else if (line.find("gave no answer") != std::string::npos)
        token = who + "~";
      else if (line.find("has crashed") != std::string::npos)
        token = who + "!";
      else if (line.find("Attempting to restart") != std::string::npos)
        token = who + "^";
      else if (line.rfind("SearchForBridgesToAssignToDocuments", 0) == 0 ||
               line.rfind("no guid for ", 0) == 0)
        continue;  // the walk and the properties row
      else
        token = "[" + line + "]";
      out += (out.empty() ? "" : " ") + token;
    }
    return out;
  };
  // The first document runs without trouble in every case, as the failures are tied to b.plx or
  // come after the reply for a.plx. The space at the end joins it to the second part.
  const std::string first = "| A? A> B? B> C? C> = ";
  // A crash or a timeout shows "?" twice, since the restarted host gets the request again. A host
  // already gone shows "!" first, because the request did not reach it. After a stop the answer
  // just given is not used either, so no ">" follows.
  const AskingCase cases[] = {
      {"all answer", 0, "", "| A? A> B? B> C? C> ="},
      {"1st crashes", 'A', "crash", "| A? A! A^ A? A> B? B> C? C> ="},
      {"2nd crashes", 'B', "crash", "| A? A> B? B! B^ B? B> C? C> ="},
      {"3rd crashes", 'C', "crash", "| A? A> B? B> C? C! C^ C? C> ="},
      {"1st times out", 'A', "hang", "| A? A~ A! A^ A? A> B? B> C? C> ="},
      {"2nd times out", 'B', "hang", "| A? A> B? B~ B! B^ B? B> C? C> ="},
      {"3rd times out", 'C', "hang", "| A? A> B? B> C? C~ C! C^ C? C> ="},
      {"1st gone", 'A', "gone", "| A! A^ A? A> B? B> C? C> ="},
      {"2nd gone", 'B', "gone", "| A? A> B! B^ B? B> C? C> ="},
      {"3rd gone", 'C', "gone", "| A? A> B? B> C! C^ C? C> ="},
      {"stop at the 1st", 'A', "stop", "| A?"},
      {"stop at the 2nd", 'B', "stop", "| A? A> B?"},
      {"stop at the 3rd", 'C', "stop", "| A? A> B? B> C?"},
  };
  int index = 0;
  for (const AskingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "lib/" + std::to_string(index++) + "/";
    Sql("DELETE FROM fwk_InstalledBridges");
    // A stored assignment from the case before would spare the search its questions.
    Sql("DELETE FROM fwk_BridgeAssignments");
    for (const auto& [letter, affinity] : {std::pair{'A', 2}, {'B', 3}, {'C', 1}}) {
      const std::string name = std::string("Conn") + letter;
      // The failing host creates this file before it fails. Its restarted successor finds the file
      // and answers, so each failure happens once.
      const std::string marker = Host(folder + name + ".failed").string();
      std::string failure, after;
      if (letter == c.failing && std::string(c.failure) == "crash")
        failure = "if [ ! -e '" + marker + "' ]; then : > '" + marker + "'; exit 3; fi; ";
      // `exec` lets the sleep take the place of the shell, so ending the host ends the sleep and
      // leaves no child holding the pipe. Ten seconds is well past the two second limit set above.
      if (letter == c.failing && std::string(c.failure) == "hang")
        failure = "if [ ! -e '" + marker + "' ]; then : > '" + marker + "'; exec sleep 10; fi; ";
      // Placed after the reply, so the first document is still answered and the loss shows with
      // the next request.
      if (letter == c.failing && std::string(c.failure) == "gone")
        after = "  case \"$l\" in *a.plx*) exit 0;; esac\n";
      WriteFile(folder + name + "/" + name + ".dll", "");
      // A short pause on the second document, so that a host asked early would show.
      WriteFile(folder + name + "/TesmoBridgeGetAffinityHost.exe",
                "#!/bin/sh\nwhile read -r l; do\n  echo \"" + name + " $l\" >> '" +
                    journal.string() + "'\n  case \"$l\" in *b.plx*) " + failure +
                    "sleep 0.05;; esac\n  printf '" + std::to_string(affinity) + "\\n" + name +
                    "\\n'\n" + after + "done\n");
      fs::permissions(Host(folder + name + "/TesmoBridgeGetAffinityHost.exe"),
                      fs::perms::owner_all);
      Sql("INSERT INTO fwk_InstalledBridges "
          "(Name,BridgeLibraryPath,AffinityLibraryPath,IsObrenicBased) "
          "VALUES('" +
          name + "','" + U8(Win(folder + name + "/" + name + ".dll")) + "',NULL,0)");
    }
    int asked = 0;
    // Three questions belong to the first document; a stop at B thus comes at question 3 + 1 + 1 =
    // 5. For the other cases 0 is never reached, as the counter is raised before it is compared.
    const int stopAfter = std::string(c.failure) == "stop" ? 3 + (c.failing - 'A') + 1 : 0;
    m_run->onAsk = [&asked, stopAfter] {
      if (++asked == stopAfter) platform::SetStopRequestForTesting(SIGINT);
    };
    // Each case reads a journal of its own, without lines left by the case before.
    fs::remove(journal);
    m_run->m_search.SearchBelowStagingDir();
    // The request would otherwise stay set and stop the next case at its start.
    platform::SetStopRequestForTesting(0);
    AffinityHostPool::CloseAll();
    EXPECT_EQ(tokens(), first + c.journal);
  }
  // The callback refers to a counter that lived inside the loop, so it must not be called again.
  m_run->onAsk = nullptr;
  // The pool is reached through Get() and is not part of the run, so the shorter limit has to be
  // taken back for the tests that follow.
  AffinityHostPool::Get().SetTimeouts(bridge_client::kDefaultReplyTimeoutMs,
                                      bridge_client::kDefaultDiscloseTimeoutMs);
}

}  // namespace
}  // namespace client_test
