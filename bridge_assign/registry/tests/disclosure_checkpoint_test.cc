// The rows of a failed disclosure taken out of the database its host wrote into.
#include <fstream>

#include "bridge_assign/registry/disclosure_checkpoint.h"
#include "registry_fixture.h"

using namespace KvSQLite;

namespace {

class DisclosureCheckpointTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A table with a row id alias, one without, and the wrapper's property table.
    Make("d.db",
         "CREATE TABLE File (id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT);"
         "CREATE TABLE Affinity (File INTEGER, Level INTEGER);"
         "CREATE TABLE kv_Prop (Name TEXT PRIMARY KEY, StrData TEXT);"
         "INSERT INTO File (Name) VALUES ('a'), ('b');"
         "INSERT INTO Affinity VALUES (1, 3);"
         "INSERT INTO kv_Prop VALUES ('SchemaVersion', '1.0')");
  }
  // A new database file with what `sql` makes.
  void Make(const std::string& file, const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Host(file).c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }
  std::vector<std::string> Rows(const std::string& table) const {
    return Query(Host("d.db"), "SELECT * FROM " + table + " ORDER BY rowid");
  }
  // What a host adds: a row in each table, a table of its own, a recorded upgrade.
  void AddAsAHostWould(const std::string& name) const {
    Query(Host("d.db"), "INSERT INTO File (Name) VALUES ('" + name +
                            "');"
                            "INSERT INTO Affinity VALUES (last_insert_rowid(), 9);"
                            "CREATE TABLE IF NOT EXISTS Extra (x);"
                            "INSERT INTO Extra VALUES ('" +
                            name +
                            "');"
                            "INSERT OR REPLACE INTO kv_Prop VALUES ('SchemaVersion', '" +
                            name + "')");
  }
};

TEST_F(DisclosureCheckpointTest, RowsAddedSinceTheCheckpointAreTakenOut) {
  DisclosureCheckpoint checkpoint;
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.Take(Folder("d.db")));
  AddAsAHostWould("failed");
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.DropAddedRows(Folder("d.db")));
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b"}), Rows("File"));
  EXPECT_EQ((std::vector<std::string>{"1|3"}), Rows("Affinity"));
  EXPECT_TRUE(Rows("Extra").empty());  // the table a host made stays, without its rows
  EXPECT_EQ((std::vector<std::string>{"SchemaVersion|failed"}), Rows("kv_Prop"));

  // Disclosures in a row, each after a checkpoint of its own: those that succeed stay, the rows
  // of those that fail go, and ids are never given twice.
  for (const std::string name : {"one", "two", "three", "four"}) {
    ASSERT_EQ(KV_SQLITE_OK, checkpoint.Take(Folder("d.db")));
    AddAsAHostWould(name);
    if (name == "two" || name == "three") {
      ASSERT_EQ(KV_SQLITE_OK, checkpoint.DropAddedRows(Folder("d.db")));
    }
  }
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "4|one", "7|four"}), Rows("File"));
  EXPECT_EQ((std::vector<std::string>{"1|3", "4|9", "7|9"}), Rows("Affinity"));
  EXPECT_EQ((std::vector<std::string>{"one", "four"}), Rows("Extra"));
  // The last checkpoint takes out what came after it; a second time there is nothing to take.
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.DropAddedRows(Folder("d.db")));
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "4|one"}), Rows("File"));
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.DropAddedRows(Folder("d.db")));
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "4|one"}), Rows("File"));
}

TEST_F(DisclosureCheckpointTest, DatabasesThatCannotBeReadGiveNoCheckpoint) {
  { std::ofstream(Host("text.db")) << "not a database at all, just some text in a file"; }
  { std::ofstream(Host("empty.db")); }
  Make("odd.db", "CREATE TABLE \"a b\" (x)");
  struct Case {
    const char* file;
    DbResult expected;
  } cases[] = {
      {"missing.db", KV_SQLITE_CANTOPEN},
      {"text.db", KV_SQLITE_NOTADB},
      {"odd.db", KV_SQLITE_ERROR},  // a table name that cannot be written into a statement
  };
  DisclosureCheckpoint checkpoint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.expected, checkpoint.Take(Folder(c.file)));
    EXPECT_FALSE(checkpoint.IsTaken());
    EXPECT_EQ(KV_SQLITE_MISUSE, checkpoint.DropAddedRows(Folder(c.file)));
    EXPECT_FALSE(
        DropRowsOfFailedDisclosure(checkpoint, Folder(c.file), u"Crashy", Folder("m.plx")));
  }
  // Without a checkpoint nothing is said here: the road's own open of the database tells why.
  EXPECT_TRUE(m_log.empty());
  EXPECT_FALSE(std::filesystem::exists(Host("missing.db")));

  // An empty file is an empty database: a host that makes its tables leaves nothing behind.
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.Take(Folder("empty.db")));
  Query(Host("empty.db"), "CREATE TABLE File (x); INSERT INTO File VALUES (1)");
  EXPECT_TRUE(
      DropRowsOfFailedDisclosure(checkpoint, Folder("empty.db"), u"Crashy", Folder("m.plx")));
  EXPECT_TRUE(Query(Host("empty.db"), "SELECT * FROM File").empty());

  // After the failures the same object serves a database that can be read.
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.Take(Folder("d.db")));
  AddAsAHostWould("failed");
  EXPECT_TRUE(DropRowsOfFailedDisclosure(checkpoint, Folder("d.db"), u"Crashy", Folder("m.plx")));
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b"}), Rows("File"));
}

TEST_F(DisclosureCheckpointTest, ADatabaseHeldByAnotherWriterKeepsItsRows) {
  DisclosureCheckpoint checkpoint;
  ASSERT_EQ(KV_SQLITE_OK, checkpoint.Take(Folder("d.db")));
  AddAsAHostWould("failed");
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("d.db").c_str(), &holder));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  EXPECT_FALSE(DropRowsOfFailedDisclosure(checkpoint, Folder("d.db"), u"Crashy", Folder("m.plx")));
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b", "3|failed"}), Rows("File"));
  // Once the other writer is gone the rows can be taken out.
  EXPECT_TRUE(DropRowsOfFailedDisclosure(checkpoint, Folder("d.db"), u"Crashy", Folder("m.plx")));
  EXPECT_EQ((std::vector<std::string>{"1|a", "2|b"}), Rows("File"));
}

}  // namespace
