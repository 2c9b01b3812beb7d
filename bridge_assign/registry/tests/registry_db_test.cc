/*
 * Tests how a run gets from a folder and a repository name to an open registry database.
 * MakeDbName forms the path, MakeOldDb can put a file in an earlier state there, and
 * OpenOrCreateStateDb then creates, upgrades, replaces or refuses it. Much of the outcome is read
 * back from disk through separate connections, StoredVersion and the fixture's Query, so the
 * checks see what was saved and not what one connection believes. The later tests set runs against
 * each other through the lock file and SQLite's busy handler, with recorded sleeps in place of
 * real waiting.
 */
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <utility>

#include <kovrane/platform/env.h>
#include "bridge_assign/registry/registry_schema.h"
#include "registry_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;

namespace {

using Tables = std::vector<std::pair<const char*, const char*>>;

// A registry file as an older program left it.
void MakeOldDb(const KvFileName& path, const ProfileVersion* version, const Tables& tables) {
  // The ASSERT macros in this helper end only the helper, not the calling test, so a failed setup
  // shows up as a failure here and the test still runs on.
  Db db;
  ASSERT_EQ(KV_SQLITE_OK, db.CreateNewDb(path.GetNameUtf8().c_str()));
  for (const auto& [name, columns] : tables) ASSERT_EQ(KV_SQLITE_OK, db.CreateTable(name, columns));
  // A null version leaves the SchemaVersion property out altogether, which is a different state
  // from a version that is stored but unusable.
  if (version != nullptr) {
    ASSERT_EQ(KV_SQLITE_OK,
              db.GetDbFile()->SaveProperty(PropertySpec("SchemaVersion", "kv_TesmoBridgeFwk"),
                                           version->ToJson().c_str(), nullptr, 0, 0, 0));
  }
  // Tables and version reach the file together here, before the local Db goes out of scope and the
  // test opens the same path.
  ASSERT_EQ(KV_SQLITE_OK, db.SaveChanges());
}

// The 1.0 layout has three tables. Its assignments have no Affinity column and its installed
// bridges no BridgeAssetsDir, which is what the upgrade test expects to be added.
// DocumentProperties takes the current column text, so that table is no part of the upgrade under
// test.
const Tables kVersion10Tables = {
    {"fwk_InstalledBridges",
     "Name TEXT NOT NULL UNIQUE COLLATE NoCase, BridgeLibraryPath TEXT UNIQUE COLLATE NoCase, "
     "AffinityLibraryPath TEXT UNIQUE COLLATE NoCase, IsObrenicBased BOOLEAN"},
    {"fwk_BridgeAssignments",
     "SourceFile TEXT NOT NULL UNIQUE COLLATE NoCase PRIMARY KEY, Bridge BIGINT"},
    {"DocumentProperties", registry_schema::kDocumentProperties.columns},
};

// Reads the version as raw JSON text, so that tests can compare the exact stored string, even one
// that is not valid JSON. It opens the file read-only to leave it as found, and uses EXPECT
// because ASSERT cannot be used in a function that returns a value.
std::string StoredVersion(const std::filesystem::path& file) {
  Db db;
  KvFileName name;
  name.SetName(platform::FromHostPath(file.string()).c_str());
  EXPECT_EQ(KV_SQLITE_OK,
            db.OpenKvSQLiteDb(name.GetNameUtf8().c_str(), Db::OpenParams(Db::OpenMode::Readonly)));
  Utf8String json;
  db.GetDbFile()->QueryProperty(json, PropertySpec("SchemaVersion", "kv_TesmoBridgeFwk"));
  return json;
}

}  // namespace

TEST_F(RegistryTest, MakeDbName) {
  struct Case {
    const char16_t* folder;
    const char* repository;
    const char16_t* expected;
  };
  // A trailing backslash on the folder is not doubled, and the UTF-8 bytes C3 A4 must arrive as
  // the single character U+00E4. Names holding a separator, a drive colon or two dots in a row,
  // even inside a word as in "x..y", give an empty result, so the repository name cannot lead out
  // of the folder.
  const Case cases[] = {
      {u"C:\\work", "Plant", u"C:\\work\\Plant.fwk-registry.db"},
      {u"C:\\work\\", "Plant", u"C:\\work\\Plant.fwk-registry.db"},
      {u"C:\\work", "Pl\xC3\xA4nt", u"C:\\work\\Pl\u00E4nt.fwk-registry.db"},
      {u"C:\\work", "a\\b", u""},
      {u"C:\\work", "a/b", u""},
      {u"C:\\work", "C:Plant", u""},
      {u"C:\\work", "..", u""},
      {u"C:\\work", "x..y", u""},
  };
  for (const Case& c : cases) {
    m_log.clear();
    KvFileName folder;
    folder.SetName(c.folder);
    const KvFileName name = RunDb::MakeDbName(folder, c.repository);
    EXPECT_EQ(WString(c.expected), WString(name)) << c.repository;
    // A refusal is logged exactly once and a success not at all, which is why the log is emptied
    // for each case.
    EXPECT_EQ(name.empty() ? 1u : 0u, m_log.size()) << c.repository;
  }
}

TEST_F(RegistryTest, CreatesANewFileWithTheSchema) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  {
    // The inner scope destroys the registry before the file is inspected, so the checks below
    // depend only on what is on disk.
    auto registry = std::make_unique<RunDb>(path);
    ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
    EXPECT_TRUE(Logged(Severity::INFO, "Creating registry file " + Utf8(path)));
  }
  const auto file = Host("Plant.fwk-registry.db");
  std::vector<std::string> expected;
  // SQLite keeps the text of each CREATE TABLE statement in sqlite_master, so the expected lines
  // repeat that text exactly, down to the spaces. A change in how the statement is put together
  // fails here even if the columns stay the same.
  for (const auto& table : registry_schema::kCreatedTables)
    expected.push_back(std::string(table.name) + "|CREATE TABLE " + table.name + " (" +
                       table.columns + ")");
  // Matches the ORDER BY of the query. Both compare bytes, so capitals come before the lower-case
  // "fwk_" names.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Query(file,
                            "SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT "
                            "LIKE 'kv_%' ORDER BY name"));
  EXPECT_EQ("{\"major\":1,\"minor\":4,\"sub1\":0,\"sub2\":0}", StoredVersion(file));
  EXPECT_EQ((std::vector<std::string>{"4096"}), Query(file, "PRAGMA page_size"));

  // Opening it again changes nothing.
  m_log.clear();
  // The second open must take the path for existing files, which the different log text shows.
  auto again = std::make_unique<RunDb>(path);
  ASSERT_EQ(KV_SQLITE_OK, again->OpenOrCreateStateDb());
  EXPECT_TRUE(Logged(Severity::INFO, "Opening registry file " + Utf8(path)));
  EXPECT_FALSE(again->Connection().TableExists("SubTreeAssignment"));
}

TEST_F(RegistryTest, UpgradesFromVersion10) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  const ProfileVersion v10(1, 0, 0, 0);
  MakeOldDb(path, &v10, kVersion10Tables);
  {
    auto registry = std::make_unique<RunDb>(path);
    ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
  }
  const auto file = Host("Plant.fwk-registry.db");
  EXPECT_EQ("{\"major\":1,\"minor\":4,\"sub1\":0,\"sub2\":0}", StoredVersion(file));
  // Three tables have become seven. The kv_ tables belong to the database layer and are filtered
  // out.
  EXPECT_EQ(
      (std::vector<std::string>{"DiscloseNotSupported", "DocumentProperties", "EqualAffinities",
                                "FileReferenceAttachments", "Recommendations",
                                "fwk_BridgeAssignments", "fwk_InstalledBridges"}),
      Query(file,
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'kv_%' ORDER BY "
            "name"));
  EXPECT_EQ(
      (std::vector<std::string>{"1"}),
      Query(
          file,
          "SELECT count(*) FROM pragma_table_info('fwk_BridgeAssignments') WHERE name='Affinity'"));
  EXPECT_EQ((std::vector<std::string>{"1"}),
            Query(file,
                  "SELECT count(*) FROM pragma_table_info('fwk_InstalledBridges') WHERE "
                  "name='BridgeAssetsDir'"));
  EXPECT_EQ((std::vector<std::string>{"1"}),
            Query(file,
                  "SELECT count(*) FROM pragma_table_info('FileReferenceAttachments') WHERE "
                  "name='isCycleToMasterfile'"));
}

TEST_F(RegistryTest, Version13GainsTheColumnAndKeepsItsVersion) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  const ProfileVersion v13(1, 3, 0, 0);
  Tables tables;
  for (const auto& table : registry_schema::kCreatedTables)
    tables.emplace_back(table.name, table.columns);
  // Puts the table back to its form without isCycleToMasterfile. This relies on
  // FileReferenceAttachments being the last entry of kCreatedTables: with another table at the
  // end, the wrong one would be cut down and the column check below would pass without any
  // upgrade.
  tables.back().second =
      "Parent TEXT NOT NULL COLLATE NoCase, Child TEXT NOT NULL COLLATE NoCase, "
      "UNIQUE(Parent,Child)";
  MakeOldDb(path, &v13, tables);
  const auto file = Host("Plant.fwk-registry.db");
  // The first round has to add the column. The second meets a file that still says 1.3 but already
  // has it, so the open must look at the table itself and not add the column again on the strength
  // of the version.
  for (int round = 0; round < 2; ++round) {
    auto registry = std::make_unique<RunDb>(path);
    ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb()) << round;
    registry = nullptr;
    EXPECT_EQ((std::vector<std::string>{"1"}),
              Query(file,
                    "SELECT count(*) FROM pragma_table_info('FileReferenceAttachments') WHERE "
                    "name='isCycleToMasterfile'"));
    EXPECT_EQ(v13.ToJson(), StoredVersion(file));
  }
}

TEST_F(RegistryTest, OtherVersions) {
  struct Case {
    const char* json;
    DbResult result;
    const char* shown;
  };
  const Case cases[] = {
      {"{\"major\":1,\"minor\":7,\"sub1\":0,\"sub2\":0}", KV_SQLITE_OK, nullptr},
      {"{\"major\":2,\"minor\":0,\"sub1\":0,\"sub2\":0}", KV_SQLITE_ERROR_SchemaVersion, "2.0.0.0"},
      {"{\"major\":0,\"minor\":0,\"sub1\":0,\"sub2\":0}", KV_SQLITE_ERROR_SchemaVersion, "0.0.0.0"},
      {"garbage", KV_SQLITE_ERROR_SchemaVersion, "0.0.0.0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, R0 to R3, so no case sees what an earlier one left.
    const std::string repository = "R" + std::to_string(n++);
    const KvFileName path = RunDb::MakeDbName(Folder(), repository);
    // The file is made without a version and the JSON is written afterwards as plain text, because
    // "garbage" could not be produced from a ProfileVersion.
    MakeOldDb(path, nullptr, kVersion10Tables);
    {
      Db db;
      ASSERT_EQ(KV_SQLITE_OK, db.OpenKvSQLiteDb(path.GetNameUtf8().c_str(),
                                                Db::OpenParams(Db::OpenMode::ReadWrite)));
      db.GetDbFile()->SaveProperty(PropertySpec("SchemaVersion", "kv_TesmoBridgeFwk"), c.json,
                                   nullptr, 0);
      db.SaveChanges();
    }
    const auto file = Host(repository + ".fwk-registry.db");
    m_log.clear();
    auto registry = std::make_unique<RunDb>(path);
    EXPECT_EQ(c.result, registry->OpenOrCreateStateDb()) << c.json;
    registry = nullptr;
    EXPECT_EQ(c.json, StoredVersion(file));
    // The files start with the 1.0 tables, so a missing Recommendations table shows that no
    // upgrade ran, neither for the accepted 1.7 nor for the refused versions. The stored text must
    // be unchanged too.
    EXPECT_EQ((std::vector<std::string>{"0"}),
              Query(file, "SELECT count(*) FROM sqlite_master WHERE name='Recommendations'"));
    if (c.shown != nullptr) {
      EXPECT_TRUE(Logged(Severity::FATAL, Utf8(path) + " - version " + c.shown + " is too old"))
          << c.json;
    }
  }
}

TEST_F(RegistryTest, FileWithoutVersionIsReplaced) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  MakeOldDb(path, nullptr, {{"Old", "x INT"}});
  // SQLite looks for a journal under this name when it opens the database, so one left over from
  // the old file must not stay beside its replacement.
  std::ofstream(Host("Plant.fwk-registry.db-journal")) << "stale";
  auto registry = std::make_unique<RunDb>(path);
  ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
  // The line is logged as FATAL although the open goes on to succeed: the old content is lost, and
  // the log is where that is told.
  EXPECT_TRUE(Logged(Severity::FATAL,
                     Utf8(path) + " - this is an invalid fwk registry db. Re-creating ..."));
  EXPECT_FALSE(registry->Connection().TableExists("Old"));
  EXPECT_TRUE(registry->Connection().TableExists("fwk_InstalledBridges"));
  EXPECT_FALSE(std::filesystem::exists(Host("Plant.fwk-registry.db-journal")));
}

// A file that cannot be read as a registry is never deleted: the open fails with the result.
TEST_F(RegistryTest, UnreadableFilesAreLeftAlone) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Text");
  // 3000 bytes are more than SQLite's 100-byte file header, and they do not begin with its
  // signature, so the result is NOTADB. An empty file would not do, since SQLite takes that for a
  // new database.
  const std::string text(3000, 'x');
  std::ofstream(Host("Text.fwk-registry.db")) << text;
  auto registry = std::make_unique<RunDb>(path);
  EXPECT_EQ(KV_SQLITE_NOTADB, registry->OpenOrCreateStateDb());
  EXPECT_TRUE(Logged(Severity::FATAL, Db::InterpretDbResult(KV_SQLITE_NOTADB)));
  // An unchanged size shows that the text was neither replaced by a database nor cut short.
  EXPECT_EQ(text.size(), std::filesystem::file_size(Host("Text.fwk-registry.db")));

  // Busy for good: the version cannot be read, the handler gives up, the file stays.
  const KvFileName busyPath = RunDb::MakeDbName(Folder(), "Busy");
  {
    // The file starts as a valid registry, so the failure below can only come from the other
    // connection's lock.
    auto made = std::make_unique<RunDb>(busyPath);
    ASSERT_EQ(KV_SQLITE_OK, made->OpenOrCreateStateDb());
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("Busy.fwk-registry.db").c_str(), &holder));
  // An exclusive transaction keeps other connections from reading as well as writing, so even the
  // version query meets SQLITE_BUSY.
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO Recommendations VALUES('a','b')",
                         nullptr, nullptr, nullptr));
  m_sleeps.clear();
  auto busy = std::make_unique<RunDb>(busyPath);
  EXPECT_EQ(KV_SQLITE_BUSY, busy->OpenOrCreateStateDb());
  // SQLite passes the handler the number of earlier calls, starting at 0. Counts 0 to 600 sleep
  // and ask for a retry, and 601 gives up without a sleep, which makes 601 sleeps.
  EXPECT_EQ(601u, m_sleeps.size());
  busy = nullptr;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // The holder has to roll back and close first, or this read would be locked out as well.
  EXPECT_EQ("{\"major\":1,\"minor\":4,\"sub1\":0,\"sub2\":0}",
            StoredVersion(Host("Busy.fwk-registry.db")));
}

// The file is checked and created under the lock "<database>.lock": a run waits while another
// holds it, gives up after as long as the busy handler waits, and leaves no lock file behind.
TEST_F(RegistryTest, OpenOrCreateWaitsForTheLockOfAnotherRun) {
  const KvFileName path = RunDb::MakeDbName(Folder(), "Plant");
  const WString lockPath = path + u".lock";
  std::unique_ptr<platform::FileLock> held;
  ASSERT_TRUE(platform::Env::Default()->LockFile(lockPath, &held).ok());
  // The sleep hook plays the other run: the lock is let go during the third sleep, so the fourth
  // attempt gets it. The hook refers to the local variable held and must not be called once the
  // test body has ended.
  OnRegistrySleep([&](const KvDuration& duration) {
    m_sleeps.push_back(duration.GetNanoseconds());
    if (m_sleeps.size() == 3) held.reset();  // the other run is done
  });
  auto registry = std::make_unique<RunDb>(path);
  ASSERT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
  // Three waits of 50 ms each, in nanoseconds.
  EXPECT_EQ((std::vector<int64_t>{50000000, 50000000, 50000000}), m_sleeps);
  EXPECT_TRUE(
      Logged(Severity::TRACE,
             Utf8(path) + " - another run is opening or creating this registry file: waiting"));
  EXPECT_TRUE(registry->Connection().TableExists("fwk_InstalledBridges"));
  // The registry is still open at this point, so the lock covers only the opening and is not kept
  // for the life of the connection.
  EXPECT_FALSE(std::filesystem::exists(Host("Plant.fwk-registry.db.lock")));
  registry = nullptr;

  // Held for good: the open gives up, and no file is made.
  const KvFileName other = RunDb::MakeDbName(Folder(), "Other");
  ASSERT_TRUE(platform::Env::Default()->LockFile(other + u".lock", &held).ok());
  // The hook has to be replaced, since the earlier one would release the lock at the third sleep.
  // This one only records.
  OnRegistrySleep(
      [&](const KvDuration& duration) { m_sleeps.push_back(duration.GetNanoseconds()); });
  m_sleeps.clear();
  m_log.clear();
  registry = std::make_unique<RunDb>(other);
  EXPECT_EQ(KV_SQLITE_BUSY, registry->OpenOrCreateStateDb());
  // 12020 sleeps of 50 ms are 601 seconds, the same total as the busy handler's 601 sleeps of one
  // second. A change to either wait has to keep the two in step.
  EXPECT_EQ(12020u, m_sleeps.size());
  // The waiting line is written once and not at each of the 12020 attempts.
  EXPECT_EQ(1u, std::count_if(m_log.begin(), m_log.end(), [](const LogLine& line) {
              return line.text.find("waiting") != std::string::npos;
            }));
  EXPECT_EQ(Severity::FATAL, m_log.back().severity);
  // Only the beginning is compared, because the text after the colon gives the reason and is not
  // fixed here.
  EXPECT_EQ(0u, m_log.back().text.find(Utf8(other) +
                                       " - another run holds the lock of this registry file: "));
  EXPECT_FALSE(std::filesystem::exists(Host("Other.fwk-registry.db")));
}

// A lock that cannot be taken (its name is in the way): a valid database is used as it is, but
// none is created and an invalid one is not replaced.
TEST_F(RegistryTest, WithoutItsLockNoFileIsCreatedOrReplaced) {
  const KvFileName valid = RunDb::MakeDbName(Folder(), "Valid");
  {
    // The valid registry has to be made before its lock name is blocked, as creating a file needs
    // the lock.
    auto made = std::make_unique<RunDb>(valid);
    ASSERT_EQ(KV_SQLITE_OK, made->OpenOrCreateStateDb());
  }
  const KvFileName invalid = RunDb::MakeDbName(Folder(), "Invalid");
  MakeOldDb(invalid, nullptr, {{"Old", "x INT"}});
  const KvFileName missing = RunDb::MakeDbName(Folder(), "Missing");
  // A directory under the lock's name stops the lock file from being made, which is a failure of
  // another kind than a lock held by another run: the open does not wait for it to clear.
  for (const char* name : {"Valid", "Invalid", "Missing"})
    std::filesystem::create_directories(Host(std::string(name) + ".fwk-registry.db.lock"));
  m_log.clear();

  auto registry = std::make_unique<RunDb>(valid);
  EXPECT_EQ(KV_SQLITE_OK, registry->OpenOrCreateStateDb());
  // The log was emptied just before, so the first line belongs to this open. The lock failure is
  // reported as an ERROR even though the database is then used.
  EXPECT_EQ(Severity::ERROR, m_log[0].severity);
  EXPECT_EQ(0u, m_log[0].text.find(Utf8(valid) + ".lock - cannot be taken: ")) << m_log[0].text;
  registry = std::make_unique<RunDb>(invalid);
  EXPECT_EQ(KV_SQLITE_CANTOPEN, registry->OpenOrCreateStateDb());
  EXPECT_TRUE(
      Logged(Severity::FATAL,
             Utf8(invalid) +
                 " - this is an invalid fwk registry db. It is not re-created without its lock."));
  registry = nullptr;
  // The table of the invalid file is still there, so nothing was replaced.
  EXPECT_EQ((std::vector<std::string>{"Old"}),
            Query(Host("Invalid.fwk-registry.db"),
                  "SELECT name FROM sqlite_master WHERE type='table' AND name='Old'"));
  registry = std::make_unique<RunDb>(missing);
  EXPECT_EQ(KV_SQLITE_CANTOPEN, registry->OpenOrCreateStateDb());
  EXPECT_TRUE(Logged(Severity::FATAL,
                     Utf8(missing) + " - the registry file is not created without its lock."));
  EXPECT_FALSE(std::filesystem::exists(Host("Missing.fwk-registry.db")));
}

TEST_F(RegistryTest, BusyHandlerCounts) {
  struct Case {
    int count;
    bool logged;
    Severity severity;
    int result;
  };
  // The cases sit on both sides of each limit. Counts up to 15 are logged as TRACE, 16 and 19 are
  // silent, and the logged ones from 20 on are ERROR and multiples of 5. A result of 1 asks SQLite
  // to try again and 0 makes it give up, which starts at 601, though 605 is still logged.
  const Case cases[] = {
      {0, true, Severity::TRACE, 1},    {4, true, Severity::TRACE, 1},
      {5, true, Severity::TRACE, 1},    {15, true, Severity::TRACE, 1},
      {16, false, Severity::TRACE, 1},  {19, false, Severity::TRACE, 1},
      {20, true, Severity::ERROR, 1},   {600, true, Severity::ERROR, 1},
      {601, false, Severity::ERROR, 0}, {605, true, Severity::ERROR, 0},
  };
  RefCountedPtr<RegistryBusyHandler> handler = new RegistryBusyHandler();
  for (const Case& c : cases) {
    m_log.clear();
    m_sleeps.clear();
    EXPECT_EQ(c.result, handler->OnBusy(c.count)) << c.count;
    // ASSERT and not EXPECT, because the next check reads the first log line and there may be
    // none.
    ASSERT_EQ(c.logged ? 1u : 0u, m_log.size()) << c.count;
    if (c.logged) {
      EXPECT_EQ(c.severity, m_log[0].severity) << c.count;
      // The count can be shown as seconds because each earlier call slept for one second.
      EXPECT_EQ("Waiting for SQLITE_BUSY to yield. (t=" + std::to_string(c.count) + " s)",
                m_log[0].text);
    }
    // A sleep goes with each retry and never with giving up, so the last call returns at once.
    EXPECT_EQ(c.result == 1 ? std::vector<int64_t>{1000000000} : std::vector<int64_t>{}, m_sleeps)
        << c.count;
  }
}
