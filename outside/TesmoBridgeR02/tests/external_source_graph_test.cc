/*
 * Tests the subset builder against a real graph database in a temporary folder. The fixture starts
 * the platform, creates the database and offers Source to add sources and Subsets to read the
 * result back as plain values that can be compared. TableAssigner plays the callback from a table
 * of URLs and counts its questions. A test attaches sources to each other, fills the table, runs
 * the root pass and, where sheets matter, the sheet pass after it.
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../TesmoPlatformR02/tests/test_host.h"
#include "TesmoBridgeR02/ExternalSourceGraph.h"

using plx_test::TempFolder;
using plx_test::TestHost;

namespace {

// Connectors by repository URL; a URL that is not listed gets none. Counts the questions.
class TableAssigner : public IAssignConnectorToRepository {
 public:
  // The question is counted before the lookup, so unlisted URLs are counted too. For those it
  // answers an error, which the builder treats as having no connector.
  int AssignConnector(Utf8String& name, const ExternalSource&,
                      const RepositoryLink& repo) override {
    ++asked[repo.GetUrl()];
    auto found = connectors.find(repo.GetUrl());
    if (found == connectors.end()) return 0x8000;
    name = found->second;
    return 0;
  }
  std::map<std::string, std::string> connectors;
  std::map<std::string, int> asked;
};

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: without an initialised platform CreateDb answers null.
    PlxPlatformLib::Initialize(m_host);
    m_db = ExternalSourceGraphDomain::CreateDb(m_folder.Name("graph.kgx"), m_folder.Name(""));
    ASSERT_TRUE(m_db);
    m_config = ExternalSourceGraphDomain::GetSynchronizationConfigLink(*m_db);
    ASSERT_TRUE(m_config);
  }
  // The configuration element and the database are let go before the platform they rely on is
  // terminated.
  void TearDown() override {
    m_config = nullptr;
    m_db = nullptr;
    m_host.Terminate(false);
  }

  // A source of the repository `url`; a sheet when its identifier begins with "sheet".
  RefCountedPtr<ExternalSource> Source(const char* url, const char* identifier) {
    auto repo = RepositoryLink::FindOrInsert(*m_db, url);
    bool sheet = std::string(identifier).rfind("sheet", 0) == 0;
    return ExternalSource::FindOrInsert(
        *m_db, *repo, identifier, "",
        sheet ? ExternalSource::kKindSheet : ExternalSource::kKindModel);
  }

  struct SubsetView {
    std::string connector;
    std::string root;
    std::vector<std::string> members;  // identifiers, by id
    // Compares connector, root and members in order, so an expected list must name its members by
    // ascending id, which here is the order of creation.
    bool operator==(const SubsetView&) const = default;
  };
  // Lets GoogleTest print a readable subset when a comparison fails. As a friend defined inside
  // the fixture it is found through SubsetView, which is nested in the same class.
  friend std::ostream& operator<<(std::ostream& out, const SubsetView& s) {
    out << s.connector << " root=" << s.root << " [";
    for (const auto& m : s.members) out << m << " ";
    return out << "]";
  }

  // The subsets, through the subset query of the road, as written.
  std::vector<SubsetView> Subsets() {
    std::vector<SubsetView> subsets;
    auto stmt = m_db->GetPreparedXqSqlStatement(
        "select xqinstanceid from ExternalSourceGraph.Subset", true);
    EXPECT_TRUE(stmt);
    while (stmt && stmt->Step() == KvSQLite::KV_SQLITE_ROW) {
      auto element = m_db->Elements().GetElement(stmt->GetValue(0).GetInt64());
      auto subset = dynamic_cast<const XsgSubset*>(element.get());
      // Fails if the element was loaded as some other class, that is, if the factory for subsets
      // was not registered.
      EXPECT_NE(subset, nullptr);
      if (subset == nullptr) continue;
      SubsetView view;
      view.connector = subset->GetProperties().m_connector;
      view.root = subset->GetRoot()->GetIdentifier();
      subset->ForEachExternalSource([&](const ExternalSource& s) {
        view.members.push_back(s.GetIdentifier());
        return true;
      });
      subsets.push_back(view);
    }
    return subsets;
  }

  // Declared before m_host, which is built from its path. Destruction runs in reverse, so the
  // folder outlives the host and the database.
  TempFolder m_folder;
  TestHost m_host{m_folder.Name("")};
  RefCountedPtr<PlxDb> m_db;
  RefCountedCPtr<SynchronizationConfigLink> m_config;
  TableAssigner m_assigner;
};

TEST_F(GraphTest, OpensOnlyGraphDatabases) {
  ASSERT_EQ(m_db->SaveChanges(), KvSQLite::KV_SQLITE_OK);
  KvFileName assets = m_folder.Name("");
  EXPECT_TRUE(ExternalSourceGraphDomain::OpenDb(m_folder.Name("graph.kgx"), false, &assets));
  EXPECT_FALSE(ExternalSourceGraphDomain::OpenDb(m_folder.Name("missing.kgx"), false, nullptr));
  EXPECT_FALSE(ExternalSourceGraphDomain::CreateDb(m_folder.Name("graph.kgx"), assets));  // exists
  KvSQLite::DbResult status;
  // A valid platform database, but without the two subset classes, which is what OpenDb looks for.
  ASSERT_TRUE(PlxDb::CreatePlxDb(status, m_folder.Name("plain.kgx")));
  EXPECT_FALSE(ExternalSourceGraphDomain::OpenDb(m_folder.Name("plain.kgx"), false, nullptr));
}

TEST_F(GraphTest, SubsetsFollowConnectorsAndSheetsJoinTheirModels) {
  auto a = Source("C:\\a.plx", "A");
  auto b = Source("C:\\b.plx", "B");
  auto c = Source("C:\\c.kmx", "C");
  auto d = Source("C:\\d.xyz", "D");
  auto e = Source("C:\\e.plx", "E");
  auto sheetS = Source("C:\\a.plx", "sheetS");
  auto sheetT = Source("C:\\t.txt", "sheetT");
  auto sheetU = Source("C:\\u.txt", "sheetU");  // no connector
  a->AddAttachment(*b);
  b->AddAttachment(*c);
  b->AddAttachment(*a);  // a cycle
  a->AddAttachment(*d);
  d->AddAttachment(*e);  // below a source without connector: left out
  a->AddAttachment(*sheetS);
  a->AddAttachment(*sheetT);
  m_assigner.connectors = {{"C:\\a.plx", "X"},
                           {"C:\\b.plx", "X"},
                           {"C:\\c.kmx", "Y"},
                           {"C:\\e.plx", "X"},
                           {"C:\\t.txt", "Z"}};
  XsgSubset::SubsetBuilderParams params(4294967295u, &m_assigner);

  // A starts a subset with connector X and B joins it. C has connector Y and gets its own. B's
  // attachment back to A ends there, as A was already walked, and D has no connector, so E below
  // it is never reached and its repository never asked about.
  ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*a, params), 0);
  EXPECT_EQ(Subsets(), (std::vector<SubsetView>{{"X", "A", {"A", "B"}}, {"Y", "C", {"C"}}}));
  EXPECT_EQ(m_assigner.asked["C:\\a.plx"], 1);
  EXPECT_EQ(m_assigner.asked.count("C:\\e.plx"), 0u);

  // sheetS has the repository of A, so connector X, and joins the subset that holds A. No subset
  // has connector Z, so sheetT becomes a root of its own, and sheetU has no connector and stays
  // out.
  ASSERT_EQ(XsgSubset::PutSheetsIntoSubsets(*m_db, params), 0);
  EXPECT_EQ(Subsets(),
            (std::vector<SubsetView>{
                {"X", "A", {"A", "B", "sheetS"}}, {"Y", "C", {"C"}}, {"Z", "sheetT", {"sheetT"}}}));

  // Building again from the root replaces its subsets; the sheets go in again afterwards.
  ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*a, params), 0);
  // The rebuild dropped sheetS along with the old X subset, and this pass puts it into the new
  // one. It also replaces the subset of sheetT, so there are again three and not four.
  ASSERT_EQ(XsgSubset::PutSheetsIntoSubsets(*m_db, params), 0);
  EXPECT_EQ(Subsets().size(), 3u);

  // The road's all-sources query sees the subsets too: they are external sources.
  auto all =
      m_db->GetPreparedXqSqlStatement("SELECT XqInstanceId FROM QorCore.ExternalSource", true);
  int count = 0;
  while (all->Step() == KvSQLite::KV_SQLITE_ROW) ++count;
  // Eight sources, A to E and three sheets, plus the three subsets.
  EXPECT_EQ(count, 8 + 3);
}

// All repositories share one connector, so only the nest level can cut. At level 1, A2 and B are
// both at the level, but A2 has its parent's repository and stays, while B starts a subset that C
// joins. At level 2, B stays with A and C is cut off.
TEST_F(GraphTest, NestLevelCutsWhereTheRepositoryChanges) {
  auto a = Source("C:\\a.plx", "A");
  auto a2 = Source("C:\\a.plx", "A2");
  auto b = Source("C:\\b.plx", "B");
  auto c = Source("C:\\c.plx", "C");
  a->AddAttachment(*a2);
  a->AddAttachment(*b);
  b->AddAttachment(*c);
  m_assigner.connectors = {{"C:\\a.plx", "X"}, {"C:\\b.plx", "X"}, {"C:\\c.plx", "X"}};
  const struct {
    uint32_t nestLevel;
    std::vector<SubsetView> subsets;
  } cases[] = {
      {4294967295u, {{"X", "A", {"A", "A2", "B", "C"}}}},
      {1, {{"X", "A", {"A", "A2"}}, {"X", "B", {"B", "C"}}}},
      {2, {{"X", "A", {"A", "A2", "B"}}, {"X", "C", {"C"}}}},
  };
  for (const auto& c : cases) {
    // Each case builds from the same root, so it also relies on the subsets of the case before
    // being replaced.
    ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(
                  *a, XsgSubset::SubsetBuilderParams(c.nestLevel, &m_assigner)),
              0);
    EXPECT_EQ(Subsets(), c.subsets) << c.nestLevel;
  }
}

// Building again from one root replaces that root's subsets and no other's, also in a database
// made before the index of subsets by build root, which opening it for writing adds.
TEST_F(GraphTest, RebuildReplacesOnlyTheSubsetsOfItsRoot) {
  auto a = Source("C:\\a.plx", "A");
  auto a2 = Source("C:\\a2.kmx", "A2");
  auto b = Source("C:\\b.plx", "B");
  a->AddAttachment(*a2);
  m_assigner.connectors = {{"C:\\a.plx", "X"}, {"C:\\a2.kmx", "Y"}, {"C:\\b.plx", "X"}};
  XsgSubset::SubsetBuilderParams params(4294967295u, &m_assigner);
  const std::vector<SubsetView> built{{"X", "A", {"A"}}, {"Y", "A2", {"A2"}}, {"X", "B", {"B"}}};
  ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*a, params), 0);
  ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*b, params), 0);
  ASSERT_EQ(Subsets(), built);

  // Reads through m_db at the time of the call, so after the reopening it looks at the new
  // database. The -1 for a missing row cannot be mistaken for a count.
  auto indexes = [this] {
    KvSQLite::Statement stmt;
    EXPECT_EQ(
        stmt.Prepare(*m_db, "SELECT count(*) FROM sqlite_master WHERE name='xsg_SubsetBuildRoot'"),
        KvSQLite::KV_SQLITE_OK);
    return stmt.Step() == KvSQLite::KV_SQLITE_ROW ? stmt.GetValueInt(0) : -1;
  };
  for (bool olderDatabase : {false, true}) {
    SCOPED_TRACE(olderDatabase ? "a database without the index" : "a new database");
    if (olderDatabase) {
      ASSERT_EQ(m_db->ExecuteSql("DROP INDEX xsg_SubsetBuildRoot"), KvSQLite::KV_SQLITE_OK);
    }
    // The database is opened a second time below and reads what was saved to the file. The right
    // side of that assignment runs before m_db releases the old database, so for a moment both are
    // open.
    ASSERT_EQ(m_db->SaveChanges(), KvSQLite::KV_SQLITE_OK);
    a = nullptr;
    b = nullptr;
    m_config = nullptr;
    m_db = ExternalSourceGraphDomain::OpenDb(m_folder.Name("graph.kgx"), false, nullptr);
    ASSERT_TRUE(m_db);
    EXPECT_EQ(indexes(), 1);
    // a and b belonged to the old database; the same sources are looked up in the reopened one.
    a = Source("C:\\a.plx", "A");
    b = Source("C:\\b.plx", "B");
    // Two rounds, so that subsets made after the reopening are replaced as well, not only those
    // made before it.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*a, params), 0);
      ASSERT_EQ(XsgSubset::MakeSubsetsFromRoot(*b, params), 0);
    }
    std::vector<SubsetView> subsets = Subsets();
    // Rebuilding gives the subsets new ids, so they are put in order of their roots, A, A2, B,
    // which is the order of the expected list.
    std::sort(subsets.begin(), subsets.end(),
              [](const SubsetView& x, const SubsetView& y) { return x.root < y.root; });
    EXPECT_EQ(subsets, built);
  }
}

TEST_F(GraphTest, RepositoryFileNameAndMissingCallback) {
  auto a = Source("C:\\Folder\\A File.plx", "A");
  EXPECT_EQ(TesmoBridge::GetRepositoryFilename(*a->GetRepository()),
            KvFileName().SetName(u"C:\\Folder\\A File.plx"));
  // Default parameters hold no callback. Both passes must refuse them and leave the database
  // without subsets.
  EXPECT_EQ(XsgSubset::MakeSubsetsFromRoot(*a, XsgSubset::SubsetBuilderParams()), 0x8000);
  EXPECT_EQ(XsgSubset::PutSheetsIntoSubsets(*m_db, XsgSubset::SubsetBuilderParams()), 0x8000);
  EXPECT_TRUE(Subsets().empty());
}

}  // namespace
