/*
 * Checks translation, cached and uncached statements, and failed preparation against a small real
 * database. The fixture creates a table with two rows and a view with a qualified class name, and
 * the tests send their queries through that view. Each test gets a new fixture object and thus its
 * own database.
 */
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "KvSQLiteXqR02/XqSql.h"
#include "test_support/temp_folder.h"

namespace {

class XqSqlTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    Utf8String path = platform::Utf16ToUtf8(platform::FromHostPath((m_dir / "x.db").string()));
    ASSERT_EQ(m_db.CreateNewDb(path.c_str()), KvSQLite::KV_SQLITE_OK);
    // The quoted view name is one name that contains a dot, which is the form the translation
    // looks for. Renaming id to XqInstanceId gives the queries a column that the table itself
    // lacks.
    ASSERT_EQ(m_db.ExecuteSql("CREATE TABLE rows(id INTEGER PRIMARY KEY, label TEXT);"
                              "INSERT INTO rows(id,label) VALUES(7,'seven'),(9,'nine');"
                              "CREATE VIEW \"QorCore.Thing\" AS SELECT id AS XqInstanceId, label "
                              "FROM rows;"),
              KvSQLite::KV_SQLITE_OK);
  }
  void TearDown() override { m_db.CloseDb(); }

  // Declared before m_dir, which is initialised from it.
  test_support::TempFolder m_temp{"xqsql_"};
  std::filesystem::path m_dir = m_temp.path();
  KvSQLite::Db m_db;
};

TEST_F(XqSqlTest, QualifiedClassNamesBecomeTheirViews) {
  struct Case {
    const char* xq;
    const char* sql;
  } cases[] = {
      {"SELECT XqInstanceId FROM QorCore.Thing", "SELECT XqInstanceId FROM \"QorCore.Thing\""},
      {"select t.xqinstanceid from qorcore.THING t where t.label='a'",
       "select t.xqinstanceid from \"QorCore.Thing\" t where t.label='a'"},
      // Names that are no class, literals and quoted names stay as written.
      {"select 'QorCore.Thing', \"QorCore.Thing\" from x.y",
       "select 'QorCore.Thing', \"QorCore.Thing\" from x.y"},
      {"select 'it''s QorCore.Thing' -- QorCore.Thing",
       "select 'it''s QorCore.Thing' -- QorCore.Thing"},
      {"", ""},
  };
  // The query is added to the failure message to show which case broke.
  for (const Case& c : cases) {
    EXPECT_EQ(XqSqlStatement::TranslateToSql(m_db, c.xq), c.sql) << c.xq;
  }
}

TEST_F(XqSqlTest, CachedStatementStepsAndReadsValues) {
  for (int round = 0; round < 2; ++round) {  // the second round runs on the returned statement
    RefCountedPtr<CachedXqSqlStatement> stmt;
    ASSERT_EQ(CachedXqSqlStatement::Get(stmt, m_db,
                                        "select xqinstanceid, label from QorCore.Thing order by 1"),
              KvSQLite::KV_SQLITE_OK);
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->Step(), KvSQLite::KV_SQLITE_ROW);
    EXPECT_EQ(stmt->GetValue(0).GetInt64(), 7);
    EXPECT_STREQ(stmt->GetValue(1).GetText(), "seven");
    // The query has two columns, 0 and 1, so column 5 takes the path for a column that does not
    // exist.
    EXPECT_TRUE(stmt->GetValue(5).IsNull());
    ASSERT_EQ(stmt->Step(), KvSQLite::KV_SQLITE_ROW);
    EXPECT_EQ(stmt->GetValue(0).GetInt64(), 9);
    EXPECT_EQ(stmt->Step(), KvSQLite::KV_SQLITE_DONE);
  }
}

TEST_F(XqSqlTest, QueryThatDoesNotPrepareGivesNoStatement) {
  RefCountedPtr<CachedXqSqlStatement> stmt;
  // QorCore.Missing matches no table or view, so it reaches the database as written and preparing
  // fails there.
  EXPECT_NE(CachedXqSqlStatement::Get(stmt, m_db, "select nothing from QorCore.Missing"),
            KvSQLite::KV_SQLITE_OK);
  EXPECT_FALSE(stmt);
  XqSqlStatement plain;
  // Here the class name does translate; the error comes from preparing the translated text, and
  // the statement must end up empty.
  EXPECT_NE(plain.Prepare(m_db, "select nothing from QorCore.Thing"), KvSQLite::KV_SQLITE_OK);
  EXPECT_FALSE(plain.IsPrepared());
  EXPECT_EQ(plain.Step(), KvSQLite::KV_SQLITE_MISUSE);
}

TEST_F(XqSqlTest, UncachedStatementTakesParameters) {
  XqSqlStatement stmt;
  ASSERT_EQ(stmt.Prepare(m_db, "select label from QorCore.Thing where xqinstanceid=?"),
            KvSQLite::KV_SQLITE_OK);
  // Index 1 is the single question mark; id 9 selects the row labelled "nine".
  stmt.BindInt64(1, 9);
  ASSERT_EQ(stmt.Step(), KvSQLite::KV_SQLITE_ROW);
  EXPECT_STREQ(stmt.GetValue(0).GetText(), "nine");
}

}  // namespace
