/*
 * Exercises the platform library from outside: a host initialises it, databases are created and
 * opened while it runs, and elements, class views and relationships are then checked inside one
 * database. The first two tests drive the host's life cycle by hand. The later ones share a
 * fixture that initialises a host and creates elements.db before each test. Query results are
 * compared as lists of ids, so each expected list fixes both which rows come back and how often.
 * In each test a database needs a successful Initialize first and is let go before or together
 * with the host's end.
 */
#include <gtest/gtest.h>

#include "TesmoPlatformR02/PlxDb.h"
#include "test_host.h"

using plx_test::TempFolder;
using plx_test::TestHost;

namespace {

// The second round repeats the first with a new host object, so it fails if termination leaves
// state behind that blocks another Initialize.
TEST(PlatformTest, InitialisesAgainAfterTerminationAndDisposesHostObjects) {
  TempFolder folder;
  for (int round = 0; round < 2; ++round) {
    TestHost host(folder.Name(""));
    ASSERT_EQ(PlxPlatformLib::Initialize(host), KovraneStatus::SUCCESS) << round;
    EXPECT_EQ(PlxPlatformLib::GetHost(), &host);
    EXPECT_EQ(host.GetProductName(), "PlatformTest");
    ASSERT_NE(host.GetKnownLocationsAdmin(), nullptr);
    // While one host is current another is refused with ERROR, and the refused host's Terminate
    // must not end the platform for the first.
    TestHost second(folder.Name(""));
    EXPECT_EQ(PlxPlatformLib::Initialize(second), KovraneStatus::ERROR);
    second.Terminate(false);  // not the current host: changes nothing
    EXPECT_TRUE(PlxPlatformLib::IsInitialized());
    EXPECT_EQ(host.disposed, 0);
    host.Terminate(false);
    // The admin counts through a pointer into the host and then deletes itself, so the host must
    // outlive termination. A count of 1 means it was told exactly once.
    EXPECT_EQ(host.disposed, 1);
    EXPECT_FALSE(PlxPlatformLib::IsInitialized());
  }
}

TEST(PlatformTest, DatabasesOpenOnlyWhileInitialised) {
  TempFolder folder;
  KvSQLite::DbResult status;
  EXPECT_FALSE(PlxDb::CreatePlxDb(status, folder.Name("a.db")));
  EXPECT_EQ(status, KvSQLite::KV_SQLITE_MISUSE);
  {
    TestHost host(folder.Name(""));
    PlxPlatformLib::Initialize(host);
    ASSERT_TRUE(PlxDb::CreatePlxDb(status, folder.Name("a.db")));
    EXPECT_FALSE(PlxDb::CreatePlxDb(status, folder.Name("a.db")));  // exists
    host.Terminate(false);
  }
  // The file exists by now, so only the missing host can make this fail; the same call succeeds
  // below once a new host is initialised.
  EXPECT_FALSE(PlxDb::OpenPlxDb(status, folder.Name("a.db"), false));
  TestHost host(folder.Name(""));
  PlxPlatformLib::Initialize(host);
  EXPECT_TRUE(PlxDb::OpenPlxDb(status, folder.Name("a.db"), false));
  // Opening does not create: a name without a file gives null.
  EXPECT_FALSE(PlxDb::OpenPlxDb(status, folder.Name("missing.db"), false));
  // An SQLite file that is no platform database.
  {
    KvSQLite::Db other;
    ASSERT_EQ(other.CreateNewDb(folder.Name("other.db").GetNameUtf8().c_str()),
              KvSQLite::KV_SQLITE_OK);
  }
  EXPECT_FALSE(PlxDb::OpenPlxDb(status, folder.Name("other.db"), false));
  EXPECT_EQ(status, KvSQLite::KV_SQLITE_NOTADB);
  host.Terminate(false);
}

class PlxDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlxPlatformLib::Initialize(m_host);
    KvSQLite::DbResult status;
    m_db = PlxDb::CreatePlxDb(status, m_folder.Name("elements.db"));
    ASSERT_TRUE(m_db);
  }
  void TearDown() override {
    // The database is released while the platform is still initialised; the host ends only
    // afterwards.
    m_db = nullptr;
    m_host.Terminate(false);
  }

  TempFolder m_folder;
  // Built from m_folder, so it must stay declared after it: members are initialised in declaration
  // order and destroyed in reverse.
  TestHost m_host{m_folder.Name("")};
  RefCountedPtr<PlxDb> m_db;
};

// The ids a query of the platform's language gives.
std::vector<int64_t> Ids(PlxDb& db, const char* xq) {
  std::vector<int64_t> ids;
  RefCountedPtr<CachedXqSqlStatement> stmt = db.GetPreparedXqSqlStatement(xq, true);
  EXPECT_TRUE(stmt) << xq;
  // A failed EXPECT does not leave the function, so the loop tests stmt itself. Any result other
  // than a row ends it, and the ids read so far are returned.
  while (stmt && stmt->Step() == KvSQLite::KV_SQLITE_ROW)
    ids.push_back(stmt->GetValue(0).GetInt64());
  return ids;
}

TEST_F(PlxDbTest, ClassViewsHoldDerivedClassesAndSurviveReopening) {
  ASSERT_EQ(m_db->ImportClass("Test.Derived", PlxCoreClasses::kExternalSource, false),
            KvSQLite::KV_SQLITE_OK);
  EXPECT_EQ(m_db->ImportClass("Test.Orphan", "Test.NoSuchBase", false), KvSQLite::KV_SQLITE_ERROR);
  RefCountedPtr<RepositoryLink> repo = RepositoryLink::FindOrInsert(*m_db, "C:\\a.plx");
  ASSERT_TRUE(repo);
  EXPECT_EQ(RepositoryLink::FindOrInsert(*m_db, "C:\\a.plx")->GetElementId(), repo->GetElementId());
  RefCountedPtr<ExternalSource> model =
      ExternalSource::FindOrInsert(*m_db, *repo, "m1", "Model 1", ExternalSource::kKindModel);
  ASSERT_TRUE(model);
  PlxElementId derived = m_db->Elements().InsertElement("Test.Derived", PlxElementProps());
  ASSERT_NE(derived, 0u);
  // Saved before the file is opened again, so that the second database can see the elements.
  ASSERT_EQ(m_db->SaveChanges(), KvSQLite::KV_SQLITE_OK);

  KvSQLite::DbResult status;
  // The right side runs first, so the file is opened again while m_db still holds the first
  // database.
  m_db = PlxDb::OpenPlxDb(status, m_folder.Name("elements.db"), false);
  ASSERT_TRUE(m_db);
  // The view of the base class lists the derived element too. The model was inserted first, so it
  // is expected first in id order.
  EXPECT_EQ(Ids(*m_db, "SELECT XqInstanceId FROM QorCore.ExternalSource ORDER BY 1"),
            (std::vector<int64_t>{static_cast<int64_t>(model->GetElementId()),
                                  static_cast<int64_t>(derived)}));
  // Lower-case keywords and property names must work like the mixed case above.
  EXPECT_EQ(Ids(*m_db, "select xqinstanceid from Test.Derived"),
            (std::vector<int64_t>{static_cast<int64_t>(derived)}));
  // Elements read back as their classes; a class without a factory as a plain element.
  RefCountedCPtr<PlxElement> element = m_db->Elements().GetElement(model->GetElementId());
  auto source = dynamic_cast<const ExternalSource*>(element.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->GetIdentifier(), "m1");
  EXPECT_EQ(source->GetRepository()->GetUrl(), "C:\\a.plx");
  element = m_db->Elements().GetElement(derived);
  ASSERT_TRUE(element);
  EXPECT_EQ(dynamic_cast<const ExternalSource*>(element.get()), nullptr);
  EXPECT_FALSE(m_db->Elements().GetElement(999));
}

TEST_F(PlxDbTest, RelationshipsAndTheSynchronizationConfiguration) {
  PlxElementId configId =
      m_db->Elements().InsertElement(PlxCoreClasses::kSynchronizationConfigLink, PlxElementProps());
  // The temporary returned by GetElement lives until the end of this full expression, so the new
  // pointer takes its own reference before that one goes. An element of another C++ type would
  // give null here.
  auto config = RefCountedCPtr<SynchronizationConfigLink>(
      dynamic_cast<const SynchronizationConfigLink*>(m_db->Elements().GetElement(configId).get()));
  ASSERT_TRUE(config);
  RefCountedPtr<RepositoryLink> repo = RepositoryLink::FindOrInsert(*m_db, "C:\\a.plx");
  auto a = ExternalSource::FindOrInsert(*m_db, *repo, "a", "", nullptr);
  auto b = ExternalSource::FindOrInsert(*m_db, *repo, "b", "", ExternalSource::kKindSheet);
  EXPECT_TRUE(b->IsSheet());
  EXPECT_FALSE(a->IsSheet());
  EXPECT_EQ(config->AddRootSource(*a), KvSQLite::KV_SQLITE_OK);
  // The repeat also reports OK but must add no second row: the join below expects the id of a just
  // once.
  EXPECT_EQ(config->AddRootSource(*a), KvSQLite::KV_SQLITE_OK);  // once only
  EXPECT_TRUE(config->HasRootSource(*a));
  // Root sources and plain sources are separate relationships, so adding to one does not show in
  // the other.
  EXPECT_FALSE(config->HasSource(*a));
  config->AddSource(*b);
  EXPECT_TRUE(config->HasSource(*b));
  a->AddAttachment(*b);
  EXPECT_EQ(a->GetAttachedSources(), std::vector<PlxElementId>{b->GetElementId()});
  EXPECT_EQ(b->GetAttachingSources(), std::vector<PlxElementId>{a->GetElementId()});
  EXPECT_EQ(Ids(*m_db,
                "select xse.xqinstanceid  from QorCore.ExternalSource "
                "xse,QorCore.SynchronizationConfigSpecifiesRootSources roots where "
                "roots.targetxqinstanceid=xse.xqinstanceid"),
            std::vector<int64_t>{static_cast<int64_t>(a->GetElementId())});
  // Deleting an element takes its relationships with it.
  ASSERT_EQ(m_db->Elements().DeleteElement(a->GetElementId()), KvSQLite::KV_SQLITE_OK);
  EXPECT_TRUE(b->GetAttachingSources().empty());
  // The object a is still held here, so its id can be asked for after its row is gone.
  EXPECT_FALSE(config->HasRootSource(*a));
}

}  // namespace
