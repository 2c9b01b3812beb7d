/*
 * Exercises the database library on real files: creating, opening and deleting databases, saving
 * and rolling back, cached statements, bindings, busy handlers, and the refusal of files that
 * others could have prepared. The fixture gives each of its tests a temporary folder and names a
 * file there in two forms, one for the library and one for the file system, so a test can act
 * through a connection and then look at the disk. Tests about locks or visibility open two
 * connections on one path, and writes must be saved on one before the other can see them. Many
 * tests close a connection by leaving its scope, so the braces around a Db are part of what is
 * tested.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <kovrane/platform/database_files.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "KvSQLiteR02/KvSQLite.h"
#include "test_support/clock.h"
#include "test_support/files.h"
#include "test_support/small_tmpfs.h"
#include "test_support/temp_folder.h"

using namespace KvSQLite;
namespace fs = std::filesystem;

namespace {

// DbPath is for calls into the library and HostPath for std::filesystem and streams; both lead to
// the same file.
class KvSQLiteTest : public ::testing::Test {
 protected:
  // The Windows form of a file in the test folder, as UTF-8.
  std::string DbPath(const char* name) const {
    // The conversion yields UTF-16. Narrowing each unit to one char is right for ASCII only.
    std::u16string wide = platform::FromHostPath((m_dir / name).string());
    std::string utf8;
    for (char16_t c : wide) utf8 += static_cast<char>(c);  // test folders are ASCII
    return utf8;
  }
  fs::path HostPath(const char* name) const { return m_dir / name; }

  // Must be declared before m_dir, which is initialized from it; members are initialized in the
  // order of declaration.
  test_support::TempFolder m_temp{"kvsqlite_"};
  fs::path m_dir = m_temp.path();
};

// Records each count it is asked with and grants another try while the count is below the limit.
// With a limit of 3 it grants 0, 1 and 2 and refuses at 3, so four counts are recorded.
class CountingRetry : public BusyRetry {
 public:
  explicit CountingRetry(int giveUpAt) : m_giveUpAt(giveUpAt) {}
  int OnBusy(int count) const override {
    counts.push_back(count);
    return count < m_giveUpAt ? 1 : 0;
  }
  // Mutable because OnBusy is const and still has to record.
  mutable std::vector<int> counts;

 private:
  int m_giveUpAt;
};

// Holds even numbers and refuses any call with more than one value, so the query must pass exactly
// one column.
class EvenSet : public VirtualSet {
 public:
  bool IsInSet(int nVals, const DbValue* values) const override {
    return nVals == 1 && values[0].GetValueInt64() % 2 == 0;
  }
};

std::string ReadAll(const fs::path& path) { return test_support::ReadFile(path); }

}  // namespace

TEST_F(KvSQLiteTest, CreateOpenAndReopen) {
  const std::string path = DbPath("a.db");
  {
    Db db;
    // The page size given here is read back after the reopen below, which shows that it went into
    // the file.
    ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(path.c_str(), Db::CreateParams(4096)));
    EXPECT_TRUE(db.IsDbOpen());
    EXPECT_STREQ(path.c_str(), db.GetDbFileName());
    EXPECT_TRUE(db.GetDbGuid().IsValid());
    EXPECT_EQ(KV_SQLITE_OK, db.CreateTable("T", "Name TEXT NOT NULL UNIQUE COLLATE NoCase, V INT"));
    EXPECT_TRUE(db.TableExists("T"));
    // Table names are matched without regard to case.
    EXPECT_TRUE(db.TableExists("t"));
    EXPECT_FALSE(db.TableExists("U"));
    // The name is checked before it becomes part of an SQL text, so a second statement cannot ride
    // along in it.
    EXPECT_EQ(KV_SQLITE_ERROR_InvalidName, db.CreateTable("T; DROP TABLE T", "x INT"));
    // Without this the new table would be rolled back when the scope closes the database, and the
    // reopen would not find it.
    EXPECT_EQ(KV_SQLITE_OK, db.SaveChanges());
  }
  {
    Db db;
    ASSERT_EQ(KV_SQLITE_OK,
              db.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)));
    EXPECT_TRUE(db.TableExists("T"));
    EXPECT_FALSE(db.IsReadonly());
    RefCountedPtr<CachedStatement> stmt;
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(stmt, "PRAGMA page_size"));
    ASSERT_EQ(KV_SQLITE_ROW, stmt->Step());
    EXPECT_EQ(4096, stmt->GetValueInt(0));
  }
  // A guid given at create is the one stored.
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("b.db").c_str(), Db::CreateParams(), KvGuid(1, 2)));
  EXPECT_TRUE(db.GetDbGuid() == KvGuid(1, 2));
}

TEST_F(KvSQLiteTest, CreateRefusesAnExistingPath) {
  { std::ofstream(HostPath("x.db")) << "keep me"; }
  Db db;
  // The content is compared afterwards as well, since a refusal that had already truncated the
  // file would be no use.
  EXPECT_EQ(KV_SQLITE_ERROR_FileExists, db.CreateNewDb(DbPath("x.db").c_str()));
  EXPECT_FALSE(db.IsDbOpen());
  EXPECT_EQ("keep me", ReadAll(HostPath("x.db")));
}

TEST_F(KvSQLiteTest, OpenFailuresAndOpenWritesNothing) {
  Db db;
  // A missing file gives SQLite's own code here, while DeleteDbFile reports
  // KV_SQLITE_ERROR_FileNotFound. The open must not create the file either.
  EXPECT_EQ(KV_SQLITE_CANTOPEN, db.OpenKvSQLiteDb(DbPath("missing.db").c_str(),
                                                  Db::OpenParams(Db::OpenMode::ReadWrite)));
  EXPECT_FALSE(fs::exists(HostPath("missing.db")));

  { std::ofstream(HostPath("text.db")) << std::string(2000, 'x'); }
  // The file is long enough to hold a database header but has none, so the failure comes from its
  // content and not from its size.
  EXPECT_EQ(KV_SQLITE_NOTADB,
            db.OpenKvSQLiteDb(DbPath("text.db").c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)));
  EXPECT_FALSE(db.IsDbOpen());

  {
    Db created;
    ASSERT_EQ(KV_SQLITE_OK, created.CreateNewDb(DbPath("c.db").c_str()));
  }
  // Taken after the creating connection has closed, so the bytes are the final ones to compare
  // with.
  const std::string before = ReadAll(HostPath("c.db"));
  {
    Db opened;
    ASSERT_EQ(KV_SQLITE_OK, opened.OpenKvSQLiteDb(DbPath("c.db").c_str(),
                                                  Db::OpenParams(Db::OpenMode::ReadWrite)));
    // The second open is refused and the first stays usable, as the query after it shows.
    EXPECT_EQ(
        KV_SQLITE_ERROR_AlreadyOpen,
        opened.OpenKvSQLiteDb(DbPath("c.db").c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)));
    Utf8String value;
    // A property that is not there is KV_SQLITE_DONE, the code of a query without rows, and not an
    // error.
    EXPECT_EQ(KV_SQLITE_DONE, opened.GetDbFile()->QueryProperty(value, PropertySpec("X", "Y")));
    EXPECT_EQ(KV_SQLITE_OK, opened.SaveChanges());
  }
  // Opening, reading and saving without changes must leave the file the same to the byte, with no
  // journal beside it.
  EXPECT_EQ(before, ReadAll(HostPath("c.db")));
  EXPECT_FALSE(fs::exists(HostPath("c.db-journal")));
}

TEST_F(KvSQLiteTest, PropertiesAndVersions) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("p.db").c_str()));
  const PropertySpec spec("SchemaVersion", "kv_TesmoBridgeFwk");
  // A marker value: a query that finds nothing must leave the caller's string alone.
  Utf8String value = "unchanged";
  EXPECT_EQ(KV_SQLITE_DONE, db.GetDbFile()->QueryProperty(value, spec, 0, 0));
  EXPECT_EQ("unchanged", value);

  const ProfileVersion version(1, 4, 0, 0);
  EXPECT_EQ("{\"major\":1,\"minor\":4,\"sub1\":0,\"sub2\":0}", version.ToJson());
  EXPECT_EQ(KV_SQLITE_OK,
            db.GetDbFile()->SaveProperty(spec, version.ToJson().c_str(), nullptr, 0, 0, 0));
  EXPECT_EQ(KV_SQLITE_ROW, db.GetDbFile()->QueryProperty(value, spec, 0, 0));
  ProfileVersion read;
  EXPECT_EQ(KV_SQLITE_OK, read.FromJson(value.c_str()));
  EXPECT_EQ(1, read.GetMajor());
  EXPECT_EQ(4, read.GetMinor());
  // Same name in another namespace is another property.
  EXPECT_EQ(KV_SQLITE_DONE,
            db.GetDbFile()->QueryProperty(value, PropertySpec("SchemaVersion", "kv_affinityDb")));

  struct Case {
    const char* json;
    DbResult result;
    bool empty;
  };
  // In the fourth case 70000 is above 65535 and -1 is negative, so the parse succeeds but both
  // numbers are ignored and the version stays empty. In the last case one number alone is enough
  // to make it not empty.
  const Case cases[] = {
      {"", KV_SQLITE_ERROR, true},           {"not json", KV_SQLITE_ERROR, true},
      {"[1,2]", KV_SQLITE_ERROR, true},      {"{\"major\":70000,\"minor\":-1}", KV_SQLITE_OK, true},
      {"{\"sub2\":7}", KV_SQLITE_OK, false},
  };
  for (const Case& c : cases) {
    ProfileVersion v;
    EXPECT_EQ(c.result, v.FromJson(c.json)) << c.json;
    EXPECT_EQ(c.empty, v.IsEmpty()) << c.json;
  }
}

TEST_F(KvSQLiteTest, WritesWaitForSaveChangesAndCloseRollsBack) {
  const std::string path = DbPath("t.db");
  Db writer;
  ASSERT_EQ(KV_SQLITE_OK, writer.CreateNewDb(path.c_str()));
  ASSERT_EQ(KV_SQLITE_OK, writer.CreateTable("T", "V INT"));
  ASSERT_EQ(KV_SQLITE_OK, writer.SaveChanges());

  Db reader;
  ASSERT_EQ(KV_SQLITE_OK,
            reader.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::Readonly)));
  EXPECT_TRUE(reader.IsReadonly());
  // The statement is released on return and thereby reset, so the reader keeps no query open
  // between counts, and each call sees what is saved by then.
  auto count = [&reader]() {
    RefCountedPtr<CachedStatement> stmt;
    EXPECT_EQ(KV_SQLITE_OK, reader.GetCachedStatement(stmt, "SELECT count(*) FROM T"));
    EXPECT_EQ(KV_SQLITE_ROW, stmt->Step());
    return stmt->GetValueInt(0);
  };

  {
    // The inner scope gives the insert back to the cache before the save.
    RefCountedPtr<CachedStatement> insert;
    ASSERT_EQ(KV_SQLITE_OK, writer.GetCachedStatement(insert, "INSERT INTO T (V) VALUES(?)"));
    insert->BindInt(1, 7);
    EXPECT_EQ(KV_SQLITE_DONE, insert->Step());
    EXPECT_EQ(1, writer.GetLastInsertRowId());
  }
  // The row exists only inside the writer's open transaction, so the other connection still counts
  // none.
  EXPECT_EQ(0, count());
  EXPECT_EQ(KV_SQLITE_OK, writer.SaveChanges());
  EXPECT_EQ(1, count());

  // Unsaved writes are rolled back by a close.
  EXPECT_EQ(KV_SQLITE_OK, writer.ExecuteSql("INSERT INTO T (V) VALUES(8)"));
  // The insert of 8 succeeded but was not saved, so the count stays at 1.
  writer.CloseDb();
  EXPECT_EQ(1, count());
  EXPECT_EQ(KV_SQLITE_ERROR_NotOpen, writer.SaveChanges());
  // A read-only connection cannot write.
  EXPECT_EQ(KV_SQLITE_READONLY, reader.ExecuteSql("INSERT INTO T (V) VALUES(9)"));
}

TEST_F(KvSQLiteTest, CachedStatementsAreIndependentWhileInUse) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("s.db").c_str()));
  ASSERT_EQ(KV_SQLITE_OK, db.ExecuteSql("CREATE TABLE T (V INT); INSERT INTO T VALUES(1); "
                                        "INSERT INTO T VALUES(2); INSERT INTO T VALUES(3)"));
  const char* sql = "SELECT V FROM T WHERE V >= ? ORDER BY V";
  RefCountedPtr<CachedStatement> outer;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(outer, sql));
  outer->BindInt(1, 1);
  std::vector<std::pair<int, int>> pairs;
  // For the outer value 1 the inner query yields 1, 2 and 3, for 2 it yields 2 and 3, and for 3
  // only 3: six pairs. A shared statement would have its binding and position overwritten by the
  // inner loop.
  while (outer->Step() == KV_SQLITE_ROW) {
    RefCountedPtr<CachedStatement> inner;
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(inner, sql));
    // The outer statement is still referenced, so the cache must prepare a second one for the same
    // text.
    ASSERT_NE(outer.get(), inner.get());
    inner->BindInt(1, outer->GetValueInt(0));
    while (inner->Step() == KV_SQLITE_ROW)
      pairs.emplace_back(outer->GetValueInt(0), inner->GetValueInt(0));
  }
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}),
            pairs);

  // A released statement comes back reset and without bindings.
  outer = nullptr;
  RefCountedPtr<CachedStatement> again;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(again, sql));
  EXPECT_EQ(KV_SQLITE_DONE, again->Step());  // V >= NULL matches nothing

  RefCountedPtr<CachedStatement> bad;
  // A text that does not compile gives SQLite's error and leaves the pointer empty.
  EXPECT_EQ(KV_SQLITE_ERROR, db.GetCachedStatement(bad, "SELECT Missing FROM T"));
  EXPECT_FALSE(bad);

  // A statement still held when the database closes stays harmless.
  RefCountedPtr<CachedStatement> held;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(held, "SELECT V FROM T"));
  Statement plain;
  ASSERT_EQ(KV_SQLITE_OK, plain.Prepare(db, "SELECT V FROM T"));
  // Closing with both kinds outstanding: the cached object lives on through its reference but
  // refuses to step, and the plain one reports that it is no longer prepared.
  db.CloseDb();
  EXPECT_EQ(KV_SQLITE_MISUSE, held->Step());
  EXPECT_FALSE(plain.IsPrepared());
}

// Runs 200 different texts twice. Each text selects its own number, so a statement mixed up when
// entries are dropped or found again would show as a wrong value.
TEST_F(KvSQLiteTest, ManyStatementsOverflowTheCache) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("m.db").c_str()));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      RefCountedPtr<CachedStatement> stmt;
      const std::string sql = "SELECT " + std::to_string(i);
      ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(stmt, sql.c_str()));
      ASSERT_EQ(KV_SQLITE_ROW, stmt->Step());
      EXPECT_EQ(i, stmt->GetValueInt(0));
    }
  }
}

// TableExists keeps its statement for the connection, and follows every change of the schema:
// made on this connection or another, between any number of calls, after a statement that failed.
TEST_F(KvSQLiteTest, TableExistsFollowsEveryChangeOfTheSchema) {
  const std::string path = DbPath("t.db");
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(path.c_str()));
  Db other;
  ASSERT_EQ(KV_SQLITE_OK,
            other.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)));
  // One change and what must hold after it: onOther picks the connection that runs the SQL, and a
  // null sql asks without changing anything.
  struct Step {
    bool onOther;
    const char* sql;
    const char* table;
    bool exists;
  };
  const Step steps[] = {
      {false, nullptr, "T", false},
      {false, "CREATE TABLE T (V INT)", "t", true},
      {true, "CREATE TABLE U (V INT)", "U", true},
      {false, "DROP TABLE T", "T", false},
      {true, "DROP TABLE U", "u", false},
      {false, "CREATE VIEW W AS SELECT 1", "W", false},  // a view is no table
      {true, "CREATE TABLE X (V INT); ALTER TABLE X RENAME TO Y", "Y", true},
      {false, "ALTER TABLE Y RENAME TO X", "Y", false},
      {false, "SELECT Missing FROM X", "X", true},  // the statement fails; the schema stays
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql != nullptr ? step.sql : "");
    // The result is not checked, because one step is meant to fail.
    if (step.sql != nullptr) (step.onOther ? other : db).ExecuteSql(step.sql);
    // Both connections save before the question, so the change is visible to both and neither
    // holds a lock that the next step would meet.
    ASSERT_EQ(KV_SQLITE_OK, db.SaveChanges());
    ASSERT_EQ(KV_SQLITE_OK, other.SaveChanges());
    // The first call meets the changed schema; the repeats check that the answer holds when
    // nothing has changed since.
    for (int call = 0; call < 3; ++call) {
      EXPECT_EQ(step.exists, db.TableExists(step.table));
      EXPECT_EQ(step.exists, other.TableExists(step.table));
    }
  }
  // Asked while a statement of the same text is held, and after the connection is closed.
  RefCountedPtr<CachedStatement> held;
  ASSERT_EQ(KV_SQLITE_OK,
            db.GetCachedStatement(
                held, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE"));
  EXPECT_TRUE(db.TableExists("X"));
  EXPECT_FALSE(db.TableExists("T"));
  held = nullptr;
  db.CloseDb();
  // On a closed connection the answer is false, even for a table that exists in the file.
  EXPECT_FALSE(db.TableExists("X"));
}

// The cache tries the entry last taken for a text's address first, but the text decides: one
// buffer that holds text after text gets each text's statement, also once the entry last taken
// for it has been dropped from a full cache.
TEST_F(KvSQLiteTest, CachedStatementsFollowTheTextNotItsAddress) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("a.db").c_str()));
  // The one buffer is the point of the test: its address stays the same while its text changes.
  char buffer[32];
  std::vector<std::string> others;
  // These strings live through all rounds, so each keeps its own address, different from that of
  // the buffer.
  for (int i = 0; i < 100; ++i) others.push_back("SELECT 'other', " + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5; ++i) {
      // Round 1 writes SELECT 10 to SELECT 14, so no text repeats between rounds and a stale
      // statement would return a number from an earlier one.
      std::snprintf(buffer, sizeof buffer, "SELECT %d", round * 10 + i);
      RefCountedPtr<CachedStatement> stmt;
      ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(stmt, buffer));
      ASSERT_EQ(KV_SQLITE_ROW, stmt->Step());
      EXPECT_EQ(round * 10 + i, stmt->GetValueInt(0));
    }
    // Enough other texts that the entries taken through the buffer are dropped.
    for (const std::string& sql : others) {
      RefCountedPtr<CachedStatement> stmt;
      ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(stmt, sql.c_str()));
      ASSERT_EQ(KV_SQLITE_ROW, stmt->Step());
    }
    // In round 1 this is SELECT 14 again, the last text taken through the buffer. A slot still
    // pointing at its dropped entry would lead to freed memory here.
    std::snprintf(buffer, sizeof buffer, "SELECT %d", round * 10 + 4);
    RefCountedPtr<CachedStatement> again;
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(again, buffer));
    ASSERT_EQ(KV_SQLITE_ROW, again->Step());
    EXPECT_EQ(round * 10 + 4, again->GetValueInt(0));
  }
}

TEST_F(KvSQLiteTest, InVirtualSetAndUniqueConstraintCode) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("v.db").c_str()));
  ASSERT_EQ(
      KV_SQLITE_OK,
      db.ExecuteSql("CREATE TABLE T (id INTEGER PRIMARY KEY, Name TEXT UNIQUE COLLATE NoCase)"));
  for (int i = 1; i <= 6; ++i) {
    RefCountedPtr<CachedStatement> insert;
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(insert, "INSERT INTO T (id, Name) VALUES(?,?)"));
    insert->BindInt64(1, i);
    // The string is a temporary that is gone before the step, so SQLite has to copy it.
    insert->BindText(2, Utf8String("n" + std::to_string(i)), Statement::MakeCopy::Yes);
    ASSERT_EQ(KV_SQLITE_DONE, insert->Step());
  }
  RefCountedPtr<CachedStatement> dup;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(dup, "INSERT INTO T (id, Name) VALUES(?,?)"));
  dup->BindInt64(1, 99);
  // A string literal outlives the statement, so no copy is needed.
  dup->BindText(2, "N1", Statement::MakeCopy::No);
  // The id 99 is new and N1 equals the stored n1 under NoCase, so the name is the only thing that
  // can clash.
  EXPECT_EQ(KV_SQLITE_CONSTRAINT_UNIQUE, dup->Step());
  // SQLite's extended code is the basic constraint code 19 plus 8 times 256, which is 2067. This
  // shows that steps return extended codes.
  EXPECT_EQ(2067, static_cast<int>(KV_SQLITE_CONSTRAINT_UNIQUE));

  // Declared outside the loop because a query holds only its address; it outlives both statements.
  EvenSet even;
  for (const char* sql : {"SELECT id FROM T WHERE InVirtualSet(?, id) ORDER BY id",
                          "SELECT id FROM T WHERE not InVirtualSet(?, id) ORDER BY id"}) {
    RefCountedPtr<CachedStatement> query;
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(query, sql));
    query->BindVirtualSet(1, even);
    std::vector<int64_t> ids;
    while (query->Step() == KV_SQLITE_ROW) ids.push_back(query->GetValueInt64(0));
    const bool negated = std::string(sql).find("not") != std::string::npos;
    // With ids 1 to 6 the plain query yields 2, 4 and 6 and the negated one the other three, so
    // together they cover each row once.
    EXPECT_EQ(negated ? std::vector<int64_t>({1, 3, 5}) : std::vector<int64_t>({2, 4, 6}), ids);
  }
  // Without a bound set the function fails instead of guessing.
  RefCountedPtr<CachedStatement> unbound;
  // The unbound parameter is NULL and carries no set pointer, so the function raises an error and
  // the step fails; preparing the text still succeeds.
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(unbound, "SELECT InVirtualSet(?, 1)"));
  EXPECT_EQ(KV_SQLITE_ERROR, unbound->Step());
}

TEST_F(KvSQLiteTest, BindFillsParametersInOrderAndClashesAreKnown) {
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(DbPath("bind.db").c_str()));
  ASSERT_EQ(KV_SQLITE_OK,
            db.ExecuteSql("CREATE TABLE T (id INTEGER PRIMARY KEY, Name TEXT NOT NULL UNIQUE, "
                          "Note TEXT, Level INT, Big INT)"));
  const char* insertSql = "INSERT INTO T (id, Name, Note, Level, Big) VALUES(?,?,?,?,?)";
  // One insert with its expected outcome; clash says whether IsConstraintClash must recognize the
  // result.
  struct Case {
    const char* what;
    int64_t id;
    Utf8String name;
    Utf8String note;           // bound through TextOrNull
    std::optional<int> level;  // absent binds NULL
    DbResult expected;
    bool clash;
  };
  // The order matters: the third case clashes with the name of the first, the fourth with its id.
  const Case cases[] = {
      {"every kind of value", 1, "a", "n", 7, KV_SQLITE_DONE, false},
      {"empty text and no level are NULL", 2, "b", "", std::nullopt, KV_SQLITE_DONE, false},
      {"a name stored already", 3, "a", "", 1, KV_SQLITE_CONSTRAINT_UNIQUE, true},
      {"an id stored already", 1, "c", "", 1, KV_SQLITE_CONSTRAINT_PRIMARYKEY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefCountedPtr<CachedStatement> insert;
    // Taken anew in each round, so a failed insert is reset and its bindings are cleared before
    // the next case.
    ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(insert, insertSql));
    // The last value is 2 to the power of 40, or 1099511627776, which would not survive being
    // bound as a 32-bit number.
    ASSERT_EQ(KV_SQLITE_OK,
              insert->Bind(c.id, c.name, Statement::TextOrNull{c.note}, c.level, int64_t{1} << 40));
    const DbResult rc = insert->Step();
    EXPECT_EQ(c.expected, rc);
    EXPECT_EQ(c.clash, IsConstraintClash(rc));
  }
  RefCountedPtr<CachedStatement> rows;
  // quote() makes NULL visible: it returns the word NULL, and a stored text comes back in quotes.
  // GetValueText alone would give "" for both NULL and empty text.
  ASSERT_EQ(KV_SQLITE_OK,
            db.GetCachedStatement(
                rows, "SELECT id, Name, quote(Note), quote(Level), Big FROM T ORDER BY id"));
  std::vector<std::string> read;
  while (rows->Step() == KV_SQLITE_ROW) {
    read.push_back(std::to_string(rows->GetValueInt64(0)) + " " + rows->GetValueText(1) + " " +
                   rows->GetValueText(2) + " " + rows->GetValueText(3) + " " +
                   std::to_string(rows->GetValueInt64(4)));
  }
  // Only two rows are expected, since the two clashing inserts must leave nothing behind.
  EXPECT_EQ(std::vector<std::string>({"1 a 'n' 7 1099511627776", "2 b NULL NULL 1099511627776"}),
            read);

  // A NULL in a NOT NULL column is a clash too; other failures are not.
  RefCountedPtr<CachedStatement> noName;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(noName, "INSERT INTO T (id, Name) VALUES(?,?)"));
  // An empty optional binds NULL, which the NOT NULL rule on Name then rejects.
  ASSERT_EQ(KV_SQLITE_OK, noName->Bind(int64_t{9}, std::optional<Utf8String>()));
  EXPECT_TRUE(IsConstraintClash(noName->Step()));
  for (DbResult rc : {KV_SQLITE_OK, KV_SQLITE_DONE, KV_SQLITE_ERROR, KV_SQLITE_BUSY, KV_SQLITE_FULL,
                      KV_SQLITE_ERROR_FileExists})
    EXPECT_FALSE(IsConstraintClash(rc)) << rc;

  // More values than parameters: the first one too many fails the binding.
  RefCountedPtr<CachedStatement> one;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(one, "SELECT ?"));
  // The statement has one parameter, so the second value fails with a range error. The first is
  // bound by then, and the step below still returns it.
  EXPECT_EQ(KV_SQLITE_RANGE, one->Bind(1, 2, 3));
  ASSERT_EQ(KV_SQLITE_ROW, one->Step());
  EXPECT_EQ(1, one->GetValueInt(0));
}

TEST_F(KvSQLiteTest, BusyHandlerIsAskedAndGivesUp) {
  const std::string path = DbPath("b.db");
  Db holder;
  ASSERT_EQ(KV_SQLITE_OK, holder.CreateNewDb(path.c_str()));
  ASSERT_EQ(KV_SQLITE_OK, holder.CreateTable("T", "V INT"));
  ASSERT_EQ(KV_SQLITE_OK, holder.SaveChanges());
  // The insert leaves its transaction open, and the lock stays until SaveChanges.
  ASSERT_EQ(KV_SQLITE_OK, holder.ExecuteSql("INSERT INTO T VALUES(1)"));  // holds the write lock

  RefCountedPtr<CountingRetry> retry = new CountingRetry(3);
  Db waiter;
  ASSERT_EQ(KV_SQLITE_OK, waiter.OpenKvSQLiteDb(
                              path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite, retry.get())));
  EXPECT_EQ(KV_SQLITE_BUSY, waiter.ExecuteSql("INSERT INTO T VALUES(2)"));
  // Counts start at 0 and go up by one for each question. The handler refuses at 3, and only then
  // does the caller get KV_SQLITE_BUSY.
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), retry->counts);

  // Once the holder saves, the waiter's write goes through.
  ASSERT_EQ(KV_SQLITE_OK, holder.SaveChanges());
  EXPECT_EQ(KV_SQLITE_OK, waiter.ExecuteSql("INSERT INTO T VALUES(2)"));
  EXPECT_EQ(KV_SQLITE_OK, waiter.SaveChanges());

  // The base handler: settings 1000 ms and 5 tries.
  BusyRetry base;
  // Counts start at 0, so a count of 5 means that five tries are used up, and zero tells SQLite to
  // stop.
  EXPECT_EQ(0, base.OnBusy(5));
}

TEST_F(KvSQLiteTest, BaseBusyHandlerSleepsOnTheProcessClockBetweenTries) {
  const std::string path = DbPath("s.db");
  Db holder;
  ASSERT_EQ(KV_SQLITE_OK, holder.CreateNewDb(path.c_str()));
  ASSERT_EQ(KV_SQLITE_OK, holder.CreateTable("T", "V INT"));
  ASSERT_EQ(KV_SQLITE_OK, holder.SaveChanges());
  ASSERT_EQ(KV_SQLITE_OK, holder.ExecuteSql("INSERT INTO T VALUES(1)"));  // holds the write lock

  // Filled by the clock's callback, so it must be declared before the clock and outlive it.
  std::vector<int64_t> sleptNs;
  test_support::SleeplessClock clock(
      [&](const KvDuration& d) { sleptNs.push_back(d.GetNanoseconds()); });
  // In place before the waiter meets the lock, so the handler's pauses are recorded as durations
  // and the test need not wait for them.
  test_support::ScopedClock installed(clock);
  RefCountedPtr<BusyRetry> retry = new BusyRetry(250, 3);
  Db waiter;
  ASSERT_EQ(KV_SQLITE_OK, waiter.OpenKvSQLiteDb(
                              path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite, retry.get())));
  EXPECT_EQ(KV_SQLITE_BUSY, waiter.ExecuteSql("INSERT INTO T VALUES(2)"));
  // 250 ms are 250000000 ns, and three tries mean three equal pauses.
  EXPECT_EQ((std::vector<int64_t>(3, 250000000)), sleptNs);

  // Every new wait starts its tries again.
  sleptNs.clear();
  EXPECT_EQ(KV_SQLITE_BUSY, waiter.ExecuteSql("INSERT INTO T VALUES(3)"));
  // Three pauses again: tries used up by one failed statement do not count against the next.
  EXPECT_EQ(3u, sleptNs.size());
}

TEST_F(KvSQLiteTest, DeleteDbFileRemovesCompanions) {
  for (const char* name : {"d.db", "d.db-journal", "d.db-wal", "d.db-shm", "d.db-other"})
    std::ofstream(HostPath(name)) << "x";
  // The names removed are the database and its -journal, -wal and -shm files. Sharing the
  // beginning of the name is not enough, as the -other file shows.
  EXPECT_EQ(KV_SQLITE_OK, Db::DeleteDbFile(DbPath("d.db").c_str()));
  for (const char* name : {"d.db", "d.db-journal", "d.db-wal", "d.db-shm"})
    EXPECT_FALSE(fs::exists(HostPath(name))) << name;
  EXPECT_TRUE(fs::exists(HostPath("d.db-other")));
  // The second delete finds no database and says so with the library's own code.
  EXPECT_EQ(KV_SQLITE_ERROR_FileNotFound, Db::DeleteDbFile(DbPath("d.db").c_str()));
}

TEST(KvGuidTest, TextForm) {
  // Both halves use all 16 digits, each different from its neighbours, so a wrong shift or swapped
  // halves would show in the text.
  const KvGuid guid(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull);
  EXPECT_EQ("01234567-89ab-cdef-fedc-ba9876543210", guid.ToString());
  KvGuid parsed;
  EXPECT_TRUE(parsed.FromString("01234567-89AB-CDEF-FEDC-BA9876543210"));
  EXPECT_TRUE(parsed == guid);
  // In order: nothing, one digit short, one digit too many, the first hyphen missing, and a letter
  // that is no hex digit.
  for (const char* bad :
       {"", "01234567-89ab-cdef-fedc-ba987654321", "01234567-89ab-cdef-fedc-ba98765432100",
        "0123456789ab-cdef-fedc-ba9876543210", "g1234567-89ab-cdef-fedc-ba9876543210"})
    EXPECT_FALSE(KvGuid().FromString(bad)) << bad;
  EXPECT_FALSE(KvGuid().IsValid());
  EXPECT_TRUE(KvGuid::Create().IsValid());
  EXPECT_NE(Db::InterpretDbResult(KV_SQLITE_BUSY),
            Db::InterpretDbResult(KV_SQLITE_ERROR_SchemaVersion));
}

namespace {

// A database with one table T and one row, closed again.
void MakeDb(const std::string& path) {
  // A failed ASSERT here leaves only this helper, and the calling test runs on. The scope's end
  // closes the database, so callers start with no open connection.
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(path.c_str()));
  ASSERT_EQ(KV_SQLITE_OK, db.ExecuteSql("CREATE TABLE T (V INT); INSERT INTO T VALUES(1)"));
  ASSERT_EQ(KV_SQLITE_OK, db.SaveChanges());
}

}  // namespace

// What another user can put beside a database in a shared folder never makes an open wait, and
// with trusted files asked for, none of it is used: the refusal names the file.
TEST_F(KvSQLiteTest, TrustedFilesRefuseWhatOthersPlant) {
  const std::string path = DbPath("t.db");
  MakeDb(path);
  // What is put beside the database, and the file name and reason the refusal must then give.
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* refused;  // the file named by the refusal
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO at the journal's name",
       [&] { ASSERT_EQ(::mkfifo(HostPath("t.db-journal").c_str(), 0666), 0); }, "t.db-journal",
       "it is a FIFO"},
      {"a hot journal others may write",
       [&] {
         std::ofstream(HostPath("t.db-journal")) << std::string(4096, 'j');
         fs::permissions(HostPath("t.db-journal"), fs::perms::all);
       },
       "t.db-journal", "its group or others may write to it (allow writing to its owner only)"},
      {"a write-ahead log others may write",
       [&] {
         std::ofstream(HostPath("t.db-wal")) << std::string(4096, 'w');
         fs::permissions(HostPath("t.db-wal"), fs::perms::all);
       },
       "t.db-wal", "its group or others may write to it (allow writing to its owner only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // The result is dropped on purpose: a refusal recorded earlier would otherwise be read below
    // as the one from this open.
    platform::TakeDatabaseFileRefusal();
    Db db;
    // The last argument of OpenParams asks for trusted files. Only failure is required here; the
    // exact cause is checked through the refusal.
    EXPECT_NE(KV_SQLITE_OK, db.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite,
                                                                           nullptr, true)));
    const platform::DatabaseFileRefusal refusal = platform::TakeDatabaseFileRefusal();
    EXPECT_EQ(refusal.path, platform::FromHostPath(HostPath(c.refused).string()));
    EXPECT_EQ(refusal.reason, c.reason);
    // Removed so that the next case, and the last open, meet only their own files.
    fs::remove(HostPath(c.refused));
  }
  // Nothing was played back into the database.
  Db db;
  // With the planted files gone the same trusted open succeeds, and the single row from MakeDb is
  // still there.
  ASSERT_EQ(KV_SQLITE_OK, db.OpenKvSQLiteDb(path.c_str(), Db::OpenParams(Db::OpenMode::ReadWrite,
                                                                         nullptr, true)));
  RefCountedPtr<CachedStatement> stmt;
  ASSERT_EQ(KV_SQLITE_OK, db.GetCachedStatement(stmt, "SELECT count(*) FROM T"));
  ASSERT_EQ(KV_SQLITE_ROW, stmt->Step());
  EXPECT_EQ(1, stmt->GetValueInt(0));
}

// A link at a database's name leads a trusted open nowhere, however it leads: to another
// database, or to a name in another folder where the database would be made.
TEST_F(KvSQLiteTest, TrustedFilesFollowNoLinkAtTheName) {
  MakeDb(DbPath("other.db"));
  fs::create_directory(HostPath("private"));
  fs::create_symlink(HostPath("other.db"), HostPath("onto.db"));
  // The target does not exist, so following this link while creating would make a new file in the
  // other folder.
  fs::create_symlink(HostPath("private") / "made.db", HostPath("into.db"));
  for (const char* name : {"onto.db", "into.db"}) {
    SCOPED_TRACE(name);
    platform::TakeDatabaseFileRefusal();
    Db db;
    const std::string path = DbPath(name);
    // The first link is tried by opening and the second by creating, since its target does not
    // exist yet.
    EXPECT_NE(KV_SQLITE_OK,
              std::string(name) == "onto.db"
                  ? db.OpenKvSQLiteDb(path.c_str(),
                                      Db::OpenParams(Db::OpenMode::ReadWrite, nullptr, true))
                  : db.CreateNewDb(path.c_str(), Db::CreateParams(4096, nullptr, true)));
    const platform::DatabaseFileRefusal refusal = platform::TakeDatabaseFileRefusal();
    EXPECT_EQ(refusal.path, platform::FromHostPath(HostPath(name).string()));
    EXPECT_EQ(refusal.reason, "it is a symbolic link (links are not followed)");
  }
  // Checks the folder itself, because a create could fail and still have left a file at the link's
  // target.
  EXPECT_FALSE(fs::exists(HostPath("private") / "made.db"));
  // Without the rule the link is followed, as before.
  Db db;
  EXPECT_EQ(KV_SQLITE_OK,
            db.OpenKvSQLiteDb(DbPath("onto.db").c_str(), Db::OpenParams(Db::OpenMode::ReadWrite)));
  // A database made under the rule is this user's, and only its owner may write it.
  Db made;
  ASSERT_EQ(KV_SQLITE_OK,
            made.CreateNewDb(DbPath("new.db").c_str(), Db::CreateParams(4096, nullptr, true)));
  // Only the write bits of group and others are compared; other permissions may depend on the
  // process's umask.
  EXPECT_EQ(fs::status(HostPath("new.db")).permissions() &
                (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
}

// A full disk that makes the database roll the whole transaction back: the rows undone are
// counted, and later rows go into a new transaction.
TEST_F(KvSQLiteTest, RowsUndoneByAFullDiskAreCounted) {
  const test_support::SmallTmpfs small(96 * 1024);
  // Mounting needs rights that the test process may not have, so the test is skipped and not
  // failed.
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string path = platform::Utf16ToUtf8(platform::FromHostPath((small / "f.db").string()));
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(path.c_str()));
  ASSERT_EQ(KV_SQLITE_OK, db.ExecuteSql("CREATE TABLE T (V BLOB)"));
  ASSERT_EQ(KV_SQLITE_OK, db.SaveChanges());
  // A small page cache, so that the rows go to the disk before the transaction ends.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db.GetSqlDb(), "PRAGMA cache_size=8", nullptr, nullptr, nullptr));
  uint64_t written = 0;
  DbResult failed = KV_SQLITE_OK;
  // 1000 rows of 2000 bytes are 2000000 bytes against a disk of 98304, so the disk fills long
  // before the loop's limit, which only keeps a broken setup from running forever.
  for (int i = 0; i < 1000 && failed == KV_SQLITE_OK; ++i) {
    failed = db.ExecuteSql("INSERT INTO T VALUES(zeroblob(2000))");
    if (failed == KV_SQLITE_OK) ++written;
  }
  ASSERT_NE(KV_SQLITE_OK, failed) << "the disk never filled";
  // Read before the rolled back count is taken, so the two values are seen as the failure left
  // them.
  const uint64_t unsaved = db.UnsavedChanges();
  const uint64_t undone = db.TakeRolledBackChanges();
  // The whole transaction was rolled back: every row written before is undone.
  EXPECT_EQ(written, undone);
  EXPECT_EQ(0u, unsaved);
  // Taking the count also clears it, so the same rows are not reported twice.
  EXPECT_EQ(0u, db.TakeRolledBackChanges());
  // The rollback gave the space back, and this insert starts a new transaction in which it is the
  // only unsaved change.
  EXPECT_EQ(KV_SQLITE_OK, db.ExecuteSql("INSERT INTO T VALUES(1)"));
  EXPECT_EQ(1u, db.UnsavedChanges());
  EXPECT_EQ(KV_SQLITE_OK, db.SaveChanges());
  EXPECT_EQ(0u, db.TakeRolledBackChanges());
}
