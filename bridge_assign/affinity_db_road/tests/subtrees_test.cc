/*
 * Checks how the road cuts a graph of attached models into subtrees, one record for a connected
 * part handled by one connector. The tests assign files to connectors, create models and
 * attachments in the affinity database, set the nest level on m_run where it matters, and only
 * then run the walk through Cut. Describe turns the resulting records into text, so a failed
 * comparison shows whole records. The later tests go on from there: sheets are spread over the
 * finished subtrees, and a record is written to the SubTreeAssignment table.
 */
#include <set>

#include "bridge_assign/affinity_db/affinity_json.h"
#include "roads_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

const char kF[] = "C:\\p\\F.plx";
const char kG[] = "C:\\p\\G.plx";
const char kH[] = "C:\\p\\H.plx";

// "bridge,affinity root=.. model=.. parent=.. path=a/b files=x;y" of one record.
std::string Describe(const SubtreeAssignmentRecord& record) {
  // The result is one line such as "A,3 root=C:\p\F.plx model=r parent= path=Root R files=". An
  // unset parent or an empty file list leaves nothing after its "=".
  std::string text = U8(record.bridgeName) + "," + std::to_string(record.affinity) +
                     " root=" + U8(record.subset.GetRoot()) +
                     " model=" + record.subset.GetSourceModelId() +
                     " parent=" + U8(record.subset.GetParentFile()) + " path=";
  // An empty path and a path holding one empty string both print as "path=", so a test that cares
  // about the difference must look at GetPath itself.
  const std::vector<Utf8String> path = record.subset.GetPath();
  for (size_t i = 0; i < path.size(); ++i) text += (i ? "/" : "") + path[i];
  text += " files=";
  const Json::Value& files = record.subset.GetJson()["files"];
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) text += (i ? ";" : "") + files[i].asString();
  return text;
}

// Adds three installed connectors and the Cut helper to the road fixture. The tests below assign
// files to no connector but A, B and C.
class SubtreesTest : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    Install({"A", "B", "C"});
  }

  // Cuts from the root model r into records, in map order.
  std::vector<std::string> Cut(int64_t r, SubtreeAssignmentMap* out = nullptr) {
    // Stands in when the caller passes no map. A map passed in is not emptied first, so records
    // planted in it meet the new ones during the walk.
    SubtreeAssignmentMap subtrees;
    TesmoBridgeAffinityDb::ModelData root;
    // An EXPECT, since ASSERT macros need a function that returns void.
    EXPECT_EQ(KovraneStatus::SUCCESS, Db().FindModel(root, r));
    // The walk is handed a path that already holds the root's id and description, which is why the
    // expected paths begin with the root, as in "Root R/ref S".
    m_run->Road().BuildSubTrees(Db(), 0, out ? *out : subtrees, {r}, {root.description});
    std::vector<std::string> records;
    for (const auto& [model, record] : out ? *out : subtrees) records.push_back(Describe(record));
    return records;
  }
};

// One setting of a two-model graph: R in F, on connector A with affinity 3, attaches S. The fields
// vary where S lies, who handles G and how deep the nest level cuts.
struct CutCase {
  const char* title;
  bool sameFile;        // S lies in F, else in G
  const char* bridgeG;  // the connector of G
  // 4294967295 is the largest uint32_t, a depth the paths here never reach, so that with it a
  // change of connector alone decides the cut.
  uint32_t nestLevel;
  std::vector<std::string> records;
};

}  // namespace

TEST_F(SubtreesTest, CutsByConnectorAndNestLevel) {
  const CutCase cases[] = {
      {"another connector starts a subtree",
       false,
       "B",
       4294967295u,
       {"A,3 root=C:\\p\\F.plx model=r parent= path=Root R files=",
        "B,4 root=C:\\p\\G.plx model=s parent=C:\\p\\F.plx path=Root R/ref S files="}},
      {"the same connector joins the subtree",
       false,
       "A",
       4294967295u,
       {"A,3 root=C:\\p\\F.plx model=r parent= path=Root R files=C:\\p\\G.plx"}},
      {"nest level 1 in another file",
       false,
       "A",
       1,
       {"A,3 root=C:\\p\\F.plx model=r parent= path=Root R files=",
        "A,4 root=C:\\p\\G.plx model=s parent=C:\\p\\F.plx path=Root R/ref S files="}},
      {"nest level 1 in the same file",
       true,
       "A",
       1,
       {"A,3 root=C:\\p\\F.plx model=r parent= path=Root R files="}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The open database is let go before its file is removed, and the assignments are deleted too.
    // Without this, models and connectors of the previous case would show up in the next one.
    m_affinity = nullptr;
    std::filesystem::remove(Host("project.db"));
    Sql("DELETE FROM fwk_BridgeAssignments");
    Assign(kF, "A", 3);
    Assign(kG, c.bridgeG, 4);
    const int64_t f = File(Db(), kF);
    const int64_t r = Model(Db(), f, "r", "Root R");
    // With S in F, nest level 1 neither cuts nor lists a file: the expected record has an empty
    // file list because F is already the subtree's root file.
    const int64_t s = Model(Db(), c.sameFile ? f : File(Db(), kG), "s", "S");
    Attach(Db(), r, s, "ref S");
    m_run->m_settings.m_subtreeNestLevel = c.nestLevel;
    EXPECT_EQ(c.records, Cut(r));
  }
}

// A graph of models, one line each: "name file" (file C:\p\<file>.plx); edges "a>b" (attachment
// "to b"); the connector of each file. The first model is the root.
struct GraphCase {
  const char* title;
  std::vector<std::string> models;
  std::vector<std::string> edges;
  std::map<std::string, std::string> connectors;  // file -> connector
  uint32_t nestLevel;
  std::vector<std::string> records;
};

TEST_F(SubtreesTest, CutsChainsFansCyclesAndDiamonds) {
  const uint32_t all = 4294967295u;
  const GraphCase cases[] = {
      {"a chain changing connector",
       {"R F", "S G", "T H", "U I"},
       {"R>S", "S>T", "T>U"},
       {{"F", "A"}, {"G", "A"}, {"H", "B"}, {"I", "B"}},
       all,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=C:\\p\\G.plx",
        "B,1 root=C:\\p\\H.plx model=T parent=C:\\p\\G.plx path=R/to S/to T files=C:\\p\\I.plx"}},
      {"a chain at nest level 1",
       {"R F", "S G", "T H", "U I"},
       {"R>S", "S>T", "T>U"},
       {{"F", "A"}, {"G", "A"}, {"H", "A"}, {"I", "A"}},
       1,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=",
        "A,1 root=C:\\p\\G.plx model=S parent=C:\\p\\F.plx path=R/to S "
        "files=C:\\p\\H.plx;C:\\p\\I.plx"}},
      {"a fan",
       {"R F", "S G", "T H", "U I", "V J"},
       {"R>S", "R>T", "R>U", "U>V"},
       {{"F", "A"}, {"G", "B"}, {"H", "A"}, {"I", "B"}, {"J", "B"}},
       all,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=C:\\p\\H.plx",
        "B,1 root=C:\\p\\G.plx model=S parent=C:\\p\\F.plx path=R/to S files=",
        "B,1 root=C:\\p\\I.plx model=U parent=C:\\p\\F.plx path=R/to U files=C:\\p\\J.plx"}},
      {"a cycle",
       {"R F", "S G", "T H"},
       {"R>S", "S>T", "T>R", "T>S"},
       {{"F", "A"}, {"G", "A"}, {"H", "B"}},
       all,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=C:\\p\\G.plx",
        "B,1 root=C:\\p\\H.plx model=T parent=C:\\p\\G.plx path=R/to S/to T files="}},
      {"a diamond whose foot roots a subtree",
       {"R F", "S G", "T H", "U I", "V J"},
       {"R>S", "R>T", "S>U", "T>U", "U>V"},
       {{"F", "A"}, {"G", "A"}, {"H", "A"}, {"I", "B"}, {"J", "B"}},
       all,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=C:\\p\\G.plx;C:\\p\\H.plx",
        "B,1 root=C:\\p\\I.plx model=U parent=C:\\p\\G.plx path=R/to S/to U files=C:\\p\\J.plx"}},
      {"a diamond of one connector",
       {"R F", "S G", "T H", "U I", "V J"},
       {"R>S", "R>T", "S>U", "T>U", "U>V"},
       {{"F", "A"}, {"G", "A"}, {"H", "A"}, {"I", "A"}, {"J", "A"}},
       all,
       {"A,1 root=C:\\p\\F.plx model=R parent= path=R files=C:\\p\\G.plx;C:\\p\\I.plx;C:\\p\\J.plx;"
        "C:\\p\\H.plx"}},
  };
  for (const GraphCase& c : cases) {
    SCOPED_TRACE(c.title);
    m_affinity = nullptr;
    std::filesystem::remove(Host("project.db"));
    Sql("DELETE FROM fwk_BridgeAssignments");
    for (const auto& [file, bridge] : c.connectors) Assign("C:\\p\\" + file + ".plx", bridge, 1);
    std::map<std::string, int64_t> ids;
    for (const std::string& model : c.models) {
      // "R F" splits at the blank into model R and file C:\p\F.plx. The name serves as both model
      // id and description, so paths read "R/to S".
      const std::string name = model.substr(0, model.find(' '));
      const std::string file = "C:\\p\\" + model.substr(model.find(' ') + 1) + ".plx";
      ids[name] = Model(Db(), File(Db(), file), name, name);
    }
    // Attachments are made in the order listed, and the expected file order depends on it. In the
    // diamond of one connector the walk goes down R>S>U>V before it turns to R>T, giving G;I;J;H.
    for (const std::string& edge : c.edges) {
      const std::string child = edge.substr(edge.find('>') + 1);
      // at() throws when an edge names a model that the case does not list, so a typing mistake
      // does not silently attach to id 0.
      Attach(Db(), ids.at(edge.substr(0, edge.find('>'))), ids.at(child), "to " + child);
    }
    m_run->m_settings.m_subtreeNestLevel = c.nestLevel;
    // Drops what the set-up logged, so that the error count below covers the walk alone.
    m_log.clear();
    // Takes one character of the first entry, "R" of "R F", so the root's name must be a single
    // letter.
    EXPECT_EQ(c.records, Cut(ids.at(c.models.front().substr(0, 1))));
    EXPECT_EQ(0u, Count(Severity::ERROR, ""));
  }
}

// A ladder of 30 diamonds (edges i->i+1, i->i+2, i+1->i+3, i+2->i+3) has 2^30 paths from its
// top: the walk ends, and each of the 90 other files joins the root's subset once.
TEST_F(SubtreesTest, LadderOfDiamondsListsEachFileOnce) {
  // 91 is 3 * 30 + 1: each diamond adds three models and shares its foot with the next one's top.
  // The last round of the loop below has i = 87 and ends at model 90.
  const int models = 91;
  std::vector<int64_t> ids;
  for (int i = 0; i < models; ++i) {
    const std::string file = "C:\\p\\L" + std::to_string(i) + ".plx";
    Assign(file, "A", 2);
    ids.push_back(Model(Db(), File(Db(), file), "m", "M" + std::to_string(i)));
  }
  for (int i = 0; i + 3 < models; i += 3) {
    Attach(Db(), ids[i], ids[i + 1], "a");
    Attach(Db(), ids[i], ids[i + 2], "b");
    Attach(Db(), ids[i + 1], ids[i + 3], "c");
    Attach(Db(), ids[i + 2], ids[i + 3], "d");
  }
  SubtreeAssignmentMap subtrees;
  // The nest level is not set here. The single record expected below relies on the fixture's
  // starting value not cutting at this connector.
  Cut(ids[0], &subtrees);
  // An ASSERT, because the next line dereferences begin(), which an empty map does not allow.
  ASSERT_EQ(1u, subtrees.size());
  const Json::Value& files = subtrees.begin()->second.subset.GetJson()["files"];
  std::set<std::string> distinct;
  for (const Json::Value& file : files) distinct.insert(file.asString());
  // Both counts are needed: 90 entries could still hold one file twice and miss another, and 90
  // distinct names could come with repeats.
  EXPECT_EQ(90u, files.size());
  EXPECT_EQ(90u, distinct.size());
}

TEST_F(SubtreesTest, WalkStopsAtUnassignedFilesCyclesAndRevisits) {
  // R (F, A) -> S (G, unassigned) -> T (H, A): nothing below S is walked.
  Assign(kF, "A", 3);
  const int64_t r = Model(Db(), File(Db(), kF), "r", "R");
  const int64_t s = Model(Db(), File(Db(), kG), "s", "S");
  const int64_t t = Model(Db(), File(Db(), kH), "t", "T");
  Attach(Db(), r, s, "to S");
  Attach(Db(), s, t, "to T");
  EXPECT_EQ((std::vector<std::string>{"A,3 root=C:\\p\\F.plx model=r parent= path=R files="}),
            Cut(r));

  // With G on B: S roots a subtree; T (A) another. T attaches S again and R (a cycle): S is not
  // walked a second time, and R, on the path, not at all.
  Assign(kG, "B", 4);
  // T is on A like the root, yet it gets a record of its own, because its connector is compared
  // with that of the subtree above it, which is B.
  Assign(kH, "A", 2);
  Attach(Db(), t, s, "back to S");
  Attach(Db(), t, r, "back to R");
  // This attachment comes after "to S" in R's list, so T has been reached through S by then and
  // keeps parent G and path R/to S/to T.
  Attach(Db(), r, t, "to T direct");
  m_log.clear();
  EXPECT_EQ((std::vector<std::string>{
                "A,3 root=C:\\p\\F.plx model=r parent= path=R files=",
                "B,4 root=C:\\p\\G.plx model=s parent=C:\\p\\F.plx path=R/to S files=",
                "A,2 root=C:\\p\\H.plx model=t parent=C:\\p\\G.plx path=R/to S/to T files="}),
            Cut(r));
  EXPECT_EQ(0u, Count(Severity::ERROR, ""));

  // A subtree recorded before with another connector and other parameters: both differences are
  // logged, and the record stays as it was.
  SubtreeAssignmentMap subtrees;
  // The planted record differs from what the walk will propose for S in its connector, C against
  // B, and in its parameters, x against y.
  SubtreeAssignmentRecord earlier;
  earlier.bridgeName = u"C";
  earlier.subset =
      TesmoBridgeSourceSubset(Name(kG), "s", Transform(), Name(kF), {}, "{\"x\":1}", true);
  subtrees[s] = earlier;
  const Json::Value params = TesmoBridgeJson::ParseJson("{\"y\":2}");
  // Gives G the parameters that the walk will propose, so that they can be compared with those of
  // the planted record.
  Claim(Db(), File(Db(), kG), "B", 4, &params);
  Cut(r, &subtrees);
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "WriteSubtreeAssignmentRecord detected an existing subtree assignment record "
                     "for file=[C:\\p\\G.plx] with different bridge previous=[C] vs proposed=[B]"));
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "WriteSubtreeAssignmentRecord detected an existing subtree assignment record "
                     "for file=[C:\\p\\G.plx] with different bridge params stored=[{\"x\":1}] vs "
                     "proposed=[{\"y\":2}]"));
  EXPECT_EQ(u"C", subtrees[s].bridgeName);
}

TEST_F(SubtreesTest, RootTest) {
  Assign(kF, "A", 3);
  const int64_t f = File(Db(), kF);
  const int64_t r = Model(Db(), f, "r", "R");
  const int64_t r2 = Model(Db(), f, "r2", "R2");
  const int64_t s = Model(Db(), File(Db(), kG), "s", "S");
  SubtreeAssignmentRecord current;
  current.bridgeName = u"a";  // names compare ignoring case
  // The last id in the path is the model being asked about. The level is written to the run's
  // settings, so it stays in force after the call.
  auto isRoot = [&](const char16_t* bridge, uint32_t level, std::vector<int64_t> path) {
    m_run->m_settings.m_subtreeNestLevel = level;
    return m_run->Road().IsSubTreeRoot(Db(), bridge, current, path);
  };
  EXPECT_TRUE(isRoot(u"B", 4294967295u, {r, s}));
  EXPECT_FALSE(isRoot(u"A", 4294967295u, {r, s}));
  // In these cases level N cuts a path of N + 1 models: level 0 cuts {r} but not {r, s}, and level
  // 1 cuts {r, s}.
  EXPECT_TRUE(isRoot(u"A", 0, {r}));
  EXPECT_FALSE(isRoot(u"A", 0, {r, s}));
  EXPECT_TRUE(isRoot(u"A", 1, {r, s}));
  // The depth fits, but r and r2 both lie in F, and the nest level does not cut within a file.
  EXPECT_FALSE(isRoot(u"A", 1, {r, r2}));
}

TEST_F(SubtreesTest, SheetsJoinSubtreesOrGetTheirOwn) {
  Assign(kF, "A", 3);
  Assign(kG, "B", 4);
  const int64_t f = File(Db(), kF);
  const int64_t g = File(Db(), kG);
  const int64_t r = Model(Db(), f, "r", "R");
  Attach(Db(), r, Model(Db(), g, "s", "S"), "to S");
  // X refers to F and Y to X: both join A's subtree, Y on the second round. Z (affinity 0) refers
  // to G and is not taken by the sheet pass, but joins B's subtree as a loose sheet.
  const int64_t x = File(Db(), "C:\\p\\X.sheet", true);
  const int64_t y = File(Db(), "C:\\p\\Y.sheet", true);
  const int64_t z = File(Db(), "C:\\p\\Z.sheet", true);
  // The first argument is the referring file and the second the one referred to, so Y reaches F
  // only by way of X.
  Db().FindOrInsertNonSpatialFileAttachment(x, f);
  Db().FindOrInsertNonSpatialFileAttachment(y, x);
  Db().FindOrInsertNonSpatialFileAttachment(z, g);
  Assign("C:\\p\\X.sheet", "A", 2);
  Assign("C:\\p\\Y.sheet", "A", 2);
  Assign("C:\\p\\Z.sheet", "B", 0);
  // Loose sheets: W and V of C (no subtree of C yet), U without an assignment.
  File(Db(), "C:\\p\\W.sheet", true);
  File(Db(), "C:\\p\\V.sheet", true);
  File(Db(), "C:\\p\\U.sheet", true);
  Assign("C:\\p\\W.sheet", "C", 1);
  Assign("C:\\p\\V.sheet", "C", 5);

  SubtreeAssignmentMap map;
  Cut(r, &map);
  SubtreeAssignmentList list;
  // The sheet pass takes a list rather than the map. It adds files to the records in it and can
  // append new ones, as happens for C.
  for (auto& entry : map) list.push_back(entry.second);
  m_log.clear();
  m_run->Road().AssignSheetsToAllSubTrees(Db(), list);

  std::vector<std::string> records;
  for (const SubtreeAssignmentRecord& record : list) records.push_back(Describe(record));
  // W is the first loose sheet of C and becomes the root of a new record, and V then joins it. The
  // affinity of that record is 2, neither W's 1 nor V's 5.
  EXPECT_EQ(
      (std::vector<std::string>{
          "A,3 root=C:\\p\\F.plx model=r parent= path=R files=C:\\p\\X.sheet;C:\\p\\Y.sheet",
          "B,4 root=C:\\p\\G.plx model=s parent=C:\\p\\F.plx path=R/to S files=C:\\p\\Z.sheet",
          "C,2 root=C:\\p\\W.sheet model=0 parent= path= files=C:\\p\\V.sheet"}),
      records);
  // Describe cannot show this: the sheet's path holds one empty entry instead of none.
  EXPECT_EQ(std::vector<Utf8String>{Utf8String()}, list[2].subset.GetPath());
  EXPECT_TRUE(list[2].subset.GetBridgeParams().isNull());
  EXPECT_TRUE(list[2].subset.IsClosed());
  // The two traces show the rounds: F is a target first, and Y is found as a source once X has
  // been taken in.
  EXPECT_TRUE(Logged(Severity::TRACE, "newTargets = " + std::to_string(f) + ", "));
  EXPECT_TRUE(Logged(Severity::TRACE, "new source = " + std::to_string(y)));
  EXPECT_TRUE(Logged(Severity::TRACE, "added sheet C:\\p\\Y.sheet"));
  EXPECT_TRUE(Logged(
      Severity::ERROR,
      "AssignLooseSheetsToSubTrees encountered a sheet file [C:\\p\\U.sheet] that was disclosed by "
      "a bridge but without any affinity to it. It will not be assigned to any subset."));
}

TEST_F(SubtreesTest, WriteRecord) {
  SubtreeAssignmentList list;
  m_run->Road().CreateSubtreeForSheetFile(list, u"C", Name("C:\\p\\W.sheet"));
  const SubtreeAssignmentRecord& record = list.at(0);
  // The same compact text is expected in the error, in the trace and in the stored column.
  const std::string json = TesmoBridgeJson::ToCompactText(record.subset.GetJson());

  // No table yet: the insert cannot be prepared.
  EXPECT_EQ(KV_SQLITE_ERROR, m_run->Road().WriteSubtreeAssignmentRecord(record));
  EXPECT_TRUE(Logged(Severity::ERROR,
                     "WriteSubtreeAssignmentRecord(C,2," + json + ") insert failed with 1"));

  // Created only after the failing attempt above, which depends on the table being absent.
  Sql("CREATE TABLE SubTreeAssignment (Bridge TEXT NOT NULL Collate NoCase,Affinity "
      "INT,TesmoBridgeSourceSubset TEXT NOT NULL)");
  // A finished insert answers DONE, as SQLite does for a statement that returns no rows.
  EXPECT_EQ(KV_SQLITE_DONE, m_run->Road().WriteSubtreeAssignmentRecord(record));
  EXPECT_TRUE(Logged(Severity::TRACE, "(C,2) -subTree-> " + json));
  EXPECT_EQ((std::vector<std::string>{"C|2|" + json}), Rows("SELECT * FROM SubTreeAssignment"));
}
