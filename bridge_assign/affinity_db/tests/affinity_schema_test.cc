// Create, open and upgrade of the affinity database over real files.
#include <fstream>

#include "affinity_db_fixture.h"

using namespace KvSQLite;

namespace {

// Each pair is a table's name and its column text. NewFileHoldsTheTablesAndTheVersion builds the
// full CREATE TABLE statement from them and compares it with what SQLite stored, so spacing,
// letter case and the order of the tables all count.
const char* const kCurrentTables[][2] = {
    {"File",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, Filename TEXT NOT NULL UNIQUE COLLATE NoCase, "
     "FromNonSpatial INT"},
    {"Model",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, File INTEGER NOT NULL, SourceIdentifier TEXT NOT NULL, "
     "Transform TEXT NOT NULL, Description TEXT, JsonData TEXT, FOREIGN KEY(File) REFERENCES "
     "File(id), "
     "UNIQUE(File,SourceIdentifier,Transform)"},
    {"RootModel",
     "File INTEGER NOT NULL, Model INTEGER NOT NULL, FOREIGN KEY(File) REFERENCES File(id), "
     "FOREIGN KEY(Model) REFERENCES Model(id), UNIQUE(File,Model)"},
    {"Bridge", "id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Attachment",
     "Parent INTEGER NOT NULL, Child INTEGER NOT NULL, Name TEXT NOT NULL, JsonData TEXT, "
     "FOREIGN KEY(Parent) REFERENCES Model(id), FOREIGN KEY(Child) REFERENCES Model(id), "
     "UNIQUE(Parent,Child)"},
    {"NonSpatialFileAttachment",
     "Source INTEGER NOT NULL, Target INTEGER NOT NULL, FOREIGN KEY(Source) REFERENCES File(id), "
     "FOREIGN KEY(Target) REFERENCES File(id), UNIQUE(Source,Target)"},
    {"Affinity",
     "File INTEGER NOT NULL, Bridge INTEGER NOT NULL, Level INTEGER NOT NULL, JsonData TEXT, "
     "FOREIGN KEY(File) REFERENCES File(id), FOREIGN KEY(Bridge) REFERENCES Bridge(id), "
     "UNIQUE(File,Bridge,Level)"},
};

// The tables of a file of version 1.0: no Model.Transform, Attachment.Name, File.FromNonSpatial
// nor NonSpatialFileAttachment.
const char* const kTables10[][2] = {
    {"File", "id INTEGER PRIMARY KEY AUTOINCREMENT, Filename TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Model",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, File INTEGER NOT NULL, SourceIdentifier TEXT NOT NULL, "
     "Description TEXT, JsonData TEXT"},
    {"RootModel", "File INTEGER NOT NULL, Model INTEGER NOT NULL, UNIQUE(File,Model)"},
    {"Bridge", "id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Attachment",
     "Parent INTEGER NOT NULL, Child INTEGER NOT NULL, JsonData TEXT, UNIQUE(Parent,Child)"},
    {"Affinity",
     "File INTEGER NOT NULL, Bridge INTEGER NOT NULL, Level INTEGER NOT NULL, JsonData TEXT, "
     "UNIQUE(File,Bridge,Level)"},
};

// Version 1.1 has the Model.Transform and Attachment.Name columns.
const char* const kTables11[][2] = {
    {"File", "id INTEGER PRIMARY KEY AUTOINCREMENT, Filename TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Model",
     "id INTEGER PRIMARY KEY AUTOINCREMENT, File INTEGER NOT NULL, SourceIdentifier TEXT NOT NULL, "
     "Transform TEXT NOT NULL, Description TEXT, JsonData TEXT, "
     "UNIQUE(File,SourceIdentifier,Transform)"},
    {"RootModel", "File INTEGER NOT NULL, Model INTEGER NOT NULL, UNIQUE(File,Model)"},
    {"Bridge", "id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT NOT NULL UNIQUE COLLATE NoCase"},
    {"Attachment",
     "Parent INTEGER NOT NULL, Child INTEGER NOT NULL, Name TEXT NOT NULL, JsonData TEXT, "
     "UNIQUE(Parent,Child)"},
    {"Affinity",
     "File INTEGER NOT NULL, Bridge INTEGER NOT NULL, Level INTEGER NOT NULL, JsonData TEXT, "
     "UNIQUE(File,Bridge,Level)"},
};

// Adds makers and readers of old files to the fixture. The readers query the file with plain SQL
// instead of going through the class under test, so a wrong upgrade cannot hide behind that
// class's own getters.
class AffinitySchemaTest : public AffinityDbTest {
 protected:
  // A file made with the wrapper: the tables given and, unless version is null, that version.
  template <size_t N>
  void MakeOldFile(const std::string& name, const char* const (&tables)[N][2],
                   const ProfileVersion* version) {
    // The connection is local, so it is gone before the test opens the file through
    // TesmoBridgeAffinityDb.
    Db db;
    // An ASSERT here leaves only this helper, not the calling test, which goes on and then fails
    // at its own checks.
    ASSERT_EQ(db.CreateNewDb(Path(name).GetNameUtf8().c_str()), KV_SQLITE_OK);
    for (const auto& table : tables) {
      ASSERT_EQ(db.CreateTable(table[0], table[1]), KV_SQLITE_OK);
    }
    if (version != nullptr) {
      ASSERT_EQ(db.GetDbFile()->SaveProperty(PropertySpec("SchemaVersion", "kv_affinityDb"),
                                             version->ToJson().c_str(), nullptr, 0, 0, 0),
                KV_SQLITE_OK);
    }
    // Tables and version have to be committed here, because the tests read them back over other
    // connections.
    ASSERT_EQ(db.SaveChanges(), KV_SQLITE_OK);
  }

  // Gives one element per row found, so a missing version shows as an empty vector and not as an
  // error.
  std::vector<std::string> StoredVersion(const std::string& name) const {
    return Sql(
        name,
        "select StrData from kv_Prop where Namespace='kv_affinityDb' and Name='SchemaVersion'");
  }
  // The names come in the order of the table's columns, which lets a test tell a column added
  // later from one that was in the CREATE statement. A table that does not exist gives an empty
  // vector.
  std::vector<std::string> Columns(const std::string& name, const std::string& table) const {
    return Sql(name, "select name from pragma_table_info('" + table + "')");
  }
};

// Compared as text with the stored property, so the order of the members and the lack of spaces
// matter too.
const std::string kVersion12 = R"({"major":1,"minor":2,"sub1":0,"sub2":0})";

// Create must refuse any path that is taken, whether by an empty file or by one with foreign
// content, and do so without logging.
TEST_F(AffinitySchemaTest, CreateOnAnExistingPathFailsAndLeavesTheFile) {
  { std::ofstream(Host("empty.db")); }
  { std::ofstream(Host("text.db")) << "not a database"; }
  EXPECT_FALSE(TesmoBridgeAffinityDb::Create(Path("empty.db")));
  EXPECT_FALSE(TesmoBridgeAffinityDb::Create(Path("text.db")));
  // SQLite accepts an empty file as an empty database, so a size still at 0 shows that nothing was
  // written into it.
  EXPECT_EQ(std::filesystem::file_size(Host("empty.db")), 0u);
  // 14 is the length of "not a database".
  EXPECT_EQ(std::filesystem::file_size(Host("text.db")), 14u);
  EXPECT_EQ(LoggedCount(), 0u);
}

TEST_F(AffinitySchemaTest, NewFileHoldsTheTablesAndTheVersion) {
  // The returned reference is a temporary that dies within this statement, so the queries below
  // see the file after its last reference has gone.
  ASSERT_TRUE(TesmoBridgeAffinityDb::Create(Path("new.db")));
  std::vector<std::string> expected;
  // Sql joins the columns of a row with "|", so a row reads like "Bridge|CREATE TABLE Bridge (id
  // INTEGER ...)".
  for (const auto& table : kCurrentTables)
    expected.push_back(std::string(table[0]) + "|CREATE TABLE " + table[0] + " (" + table[1] + ")");
  // The filters drop the wrapper's own kv_ tables and SQLite's internal ones, such as the
  // sqlite_sequence table that AUTOINCREMENT brings. Ordering by rowid gives the order of
  // creation, which must match kCurrentTables.
  EXPECT_EQ(Sql("new.db",
                "select name, sql from sqlite_master where type='table' and name not like 'kv_%' "
                "and name not like 'sqlite_%' order by rowid"),
            expected);
  EXPECT_EQ(StoredVersion("new.db"), std::vector<std::string>{kVersion12});

  // Opening again changes nothing.
  ASSERT_TRUE(TesmoBridgeAffinityDb::Open(Path("new.db")));
  EXPECT_EQ(StoredVersion("new.db"), std::vector<std::string>{kVersion12});
  EXPECT_EQ(LoggedCount(), 0u);
}

// Opening is what upgrades: each old file is opened once and then inspected with SQL for the new
// version, the added File column and the added table.
TEST_F(AffinitySchemaTest, OldVersionsAreUpgraded) {
  const ProfileVersion v10(1, 0, 0, 0), v11(1, 1, 0, 0);
  MakeOldFile("v10.db", kTables10, &v10);
  MakeOldFile("v11.db", kTables11, &v11);
  MakeOldFile("none.db", kTables10, nullptr);  // a File table and no version: 1.0
  for (const char* name : {"v10.db", "v11.db", "none.db"}) {
    SCOPED_TRACE(name);
    // The reference is dropped at once, so the checks below also prove that the upgrade was saved
    // to the file and not just made in memory.
    ASSERT_TRUE(TesmoBridgeAffinityDb::Open(Path(name)));
    EXPECT_EQ(StoredVersion(name), std::vector<std::string>{kVersion12});
    EXPECT_EQ(Columns(name, "File"),
              (std::vector<std::string>{"id", "Filename", "FromNonSpatial"}));
    EXPECT_EQ(Columns(name, "NonSpatialFileAttachment"),
              (std::vector<std::string>{"Source", "Target"}));
  }
  // 1.0 gains the two columns at the end; 1.1 had them in place already.
  EXPECT_EQ(Columns("v10.db", "Model"),
            (std::vector<std::string>{"id", "File", "SourceIdentifier", "Description", "JsonData",
                                      "Transform"}));
  // Name is the fourth column here but the third in a new file, so statements on these tables have
  // to name their columns and not count on positions.
  EXPECT_EQ(Columns("v10.db", "Attachment"),
            (std::vector<std::string>{"Parent", "Child", "JsonData", "Name"}));
  EXPECT_EQ(Columns("v11.db", "Model"),
            (std::vector<std::string>{"id", "File", "SourceIdentifier", "Transform", "Description",
                                      "JsonData"}));
  EXPECT_EQ(Columns("v11.db", "Attachment"),
            (std::vector<std::string>{"Parent", "Child", "Name", "JsonData"}));
  EXPECT_EQ(LoggedCount(), 0u);

  // The upgraded file is used as a new one.
  auto db = TesmoBridgeAffinityDb::Open(Path("v10.db"));
  ASSERT_TRUE(db);
  KvFileName sheet;
  sheet.SetName(u"C:\\p\\sheet.plx");
  TesmoBridgeAffinityDb::FileData data;
  // The true goes into File.FromNonSpatial, a column this file did not have before the upgrade.
  const int64_t file = db->InsertFile(sheet, true);
  EXPECT_EQ(db->FindFile(&data, sheet), file);
  EXPECT_TRUE(data.fromNonSpatial);
  // The same id serves as source and target: both foreign keys hold, and nothing in the table
  // forbids a file attached to itself.
  EXPECT_EQ(db->FindOrInsertNonSpatialFileAttachment(file, file), KovraneStatus::SUCCESS);
}

// A higher minor version under the same major is accepted, and the file is left as it is.
TEST_F(AffinitySchemaTest, NewerMinorOpensUnchanged) {
  const ProfileVersion v13(1, 3, 0, 0);
  // The 1.1 tables are used on purpose: they lack File.FromNonSpatial and
  // NonSpatialFileAttachment, so an upgrade run by mistake would show in the checks below.
  MakeOldFile("v13.db", kTables11, &v13);
  ASSERT_TRUE(TesmoBridgeAffinityDb::Open(Path("v13.db")));
  EXPECT_EQ(StoredVersion("v13.db"), std::vector<std::string>{v13.ToJson()});
  EXPECT_TRUE(Sql("v13.db", "select name from sqlite_master where name='NonSpatialFileAttachment'")
                  .empty());
  EXPECT_EQ(Columns("v13.db", "File"), (std::vector<std::string>{"id", "Filename"}));
  EXPECT_EQ(LoggedCount(), 0u);
}

// Another major version is refused whether it is higher or lower than 1, with one fatal message
// and the file's version untouched.
TEST_F(AffinitySchemaTest, UnusableVersionsFail) {
  struct Case {
    const char* name;
    ProfileVersion version;
    // The dotted form as the message prints it, unlike the JSON text kept in the file.
    const char* stored;
  } cases[] = {
      {"v20.db", ProfileVersion(2, 0, 0, 0), "2.0.0.0"},
      {"v01.db", ProfileVersion(0, 1, 0, 0), "0.1.0.0"},
      {"v00.db", ProfileVersion(0, 0, 0, 0), "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gathers messages across the cases, and each case expects exactly one.
    ClearLog();
    MakeOldFile(c.name, kTables11, &c.version);
    EXPECT_FALSE(TesmoBridgeAffinityDb::Open(Path(c.name)));
    const std::string expected = Path(c.name).GetNameUtf8() +
                                 " - major version mismatch - stored = " + c.stored +
                                 ", required = 1.2.0.0";
    EXPECT_EQ(Logged(NativeLogging::FATAL), std::vector<std::string>{expected});
    EXPECT_EQ(StoredVersion(c.name), std::vector<std::string>{c.version.ToJson()});
  }
}

// A file without a version passes as 1.0 only if it has a File table, as none.db does above;
// other.db has neither. All three refusals are silent.
TEST_F(AffinitySchemaTest, FilesThatAreNoAffinityDatabaseFail) {
  const char* const other[][2] = {{"Something", "a INT"}};
  MakeOldFile("other.db", other, nullptr);
  { std::ofstream(Host("text.db")) << "not a database at all, just some text in a file"; }
  EXPECT_FALSE(TesmoBridgeAffinityDb::Open(Path("other.db")));
  EXPECT_FALSE(TesmoBridgeAffinityDb::Open(Path("text.db")));
  EXPECT_FALSE(TesmoBridgeAffinityDb::Open(Path("missing.db")));
  // SQLite can create a missing file on opening, so this makes sure that Open leaves no new file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(Host("missing.db")));
  EXPECT_EQ(LoggedCount(), 0u);
}

// A failure midway through the schema must not leave a file that blocks the next Create, since
// Create refuses a path that exists.
TEST_F(AffinitySchemaTest, FailedCreateDeletesThePartialFile) {
  InjectedFaults::Enable();
  // Affinity is the last table to be created, so the other six have been made by the time the
  // fault strikes.
  InjectedFaults::DeniedTable() = "Affinity";
  EXPECT_FALSE(TesmoBridgeAffinityDb::Create(Path("partial.db")));
  EXPECT_EQ(Logged(NativeLogging::ERROR),
            std::vector<std::string>{Path("partial.db").GetNameUtf8() +
                                     " - TesmoBridgeAffinityDb::CreateSchema failed with 17"});
  EXPECT_FALSE(std::filesystem::exists(Host("partial.db")));
  EXPECT_FALSE(TesmoBridgeAffinityDb::Open(Path("partial.db")));

  // Without the fault the same path gives a whole database.
  InjectedFaults::DeniedTable().clear();
  // Succeeds only because the failed attempt removed its file.
  EXPECT_TRUE(TesmoBridgeAffinityDb::Create(Path("partial.db")));
  EXPECT_TRUE(TesmoBridgeAffinityDb::Open(Path("partial.db")));
}

TEST_F(AffinitySchemaTest, PendingRowsAreSavedWhenTheLastReferenceGoes) {
  {
    // The inner block sets the lifetime of the reference: its end is the event under test, and no
    // explicit save is called.
    auto db = TesmoBridgeAffinityDb::Create(Path("a.db"));
    ASSERT_TRUE(db);
    KvFileName doc;
    doc.SetName(u"C:\\p\\a.plx");
    const int64_t file = db->InsertFile(doc, false);
    const int64_t bridge = db->InsertBridge("B");
    // The row refers to the ids returned just above, so the file and the bridge have to be
    // inserted first.
    ASSERT_EQ(db->InsertAffinity(file, bridge, 3, nullptr), KovraneStatus::SUCCESS);
    // The affinity waits for a save; another connection does not see it yet.
    EXPECT_TRUE(Sql("a.db", "select Level from Affinity").empty());
  }
  // Nothing but the end of the block lies between the empty result and this one.
  EXPECT_EQ(Sql("a.db", "select Level from Affinity"), std::vector<std::string>{"3"});
}

}  // namespace
