/*
 * Checks how connector keys in a registry store file become rows of fwk_InstalledBridges, and how
 * single entries and values are read. Each test writes a store, runs discovery on the run's
 * database or calls a reading function directly, and then compares the stored rows and the
 * captured log lines by severity. The fixture must have pointed the environment at the store file
 * before discovery runs. Rows are read from the database file through a separate query, so pending
 * changes are saved first.
 */
#include <memory>

#include "discovery_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;
namespace fs = std::filesystem;

namespace {

// Discovery into the run's database.
class DiscoveryTest : public DiscoveryFixture {
 protected:
  // The log is cleared last, so that a test sees only lines written after the database was opened.
  void SetUp() override {
    DiscoveryFixture::SetUp();
    m_db = std::make_unique<RunDb>(DbPath());
    ASSERT_EQ(KV_SQLITE_OK, m_db->OpenOrCreateStateDb());
    m_log.clear();
  }
  // The database goes first, so its connection is closed before the base fixture takes its own
  // things down.
  void TearDown() override {
    m_db = nullptr;
    DiscoveryFixture::TearDown();
  }
  // The fixture's Rows saves through this connection, as its query on the file would not see
  // uncommitted changes.
  KvSQLite::Db& StateDb() override { return m_db->Connection(); }

  std::unique_ptr<RunDb> m_db;
};

// Covers order, value names in another case, the spellings of a flag, and clashes with rows
// already there. The underscore (0x5F) sorts after "Z" (0x5A) but before "a" (0x61), so "_Under"
// comes last only because names are upper-cased for comparison.
TEST_F(DiscoveryTest, FullDiscoveryInsertsInWindowsOrder) {
  // This row is there before discovery, so "STORED" clashes with it by name, ignoring case,
  // although its library path is new.
  ASSERT_EQ(KV_SQLITE_OK, m_db->Connection().ExecuteSql(
                              "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) "
                              "VALUES('Stored','C:\\old\\stored.dll')"));
  WriteStore(Connector("beta",
                       {"\"BridgeLibraryPath\"=\"C:\\\\b\\\\beta.dll\"",
                        "\"affinitylibrarypath\"=\"C:\\\\b\\\\betaAff.dll\"",
                        "\"IsObrenicBased\"=\"true\"", "\"BridgeAssetsDir\"=\"C:\\\\b\\\\beta\""}) +
             Connector("_Under", {"\"BridgeLibraryPath\"=\"C:\\\\b\\\\under.dll\"",
                                  "\"IsObrenicBased\"=\"yes\""}) +
             Connector("Alpha", {"\"BridgeLibraryPath\"=\"C:\\\\b\\\\alpha.dll\"",
                                 "\"AffinityLibraryPath\"=\"\""}) +
             // A library path already stored, in another case, and a name already stored.
             Connector("Clash", {"\"BridgeLibraryPath\"=\"C:\\\\B\\\\BETA.DLL\""}) +
             Connector("STORED", {"\"BridgeLibraryPath\"=\"C:\\\\new\\\\stored.dll\"",
                                  "\"IsObrenicBased\"=\"TRUE\""}));

  m_db->DiscoverInstalledBridges(nullptr);
  // Sub-keys come sorted ordinally after upper-casing, so "_Under" is last; clashing rows stay out.
  const std::vector<std::string> expected{
      "Stored|C:\\old\\stored.dll|NULL|NULL|NULL",
      "Alpha|C:\\b\\alpha.dll|NULL|NULL|NULL",
      "beta|C:\\b\\beta.dll|C:\\b\\betaAff.dll|1|C:\\b\\beta",
      "_Under|C:\\b\\under.dll|NULL|0|NULL",
  };
  EXPECT_EQ(expected, Rows());
  // The trace names every connector read, including "Clash" and "STORED", whose rows stay out. An
  // empty or absent affinity path leaves two spaces before the flag. "yes" counts as 0 and "TRUE"
  // as 1; an absent flag is traced as 0 but stored as NULL.
  EXPECT_EQ((std::vector<std::string>{
                "DiscoverInstalledBridges",
                "Alpha -> C:\\b\\alpha.dll  0",
                "beta -> C:\\b\\beta.dll C:\\b\\betaAff.dll 1",
                "Clash -> C:\\B\\BETA.DLL  0",
                "STORED -> C:\\new\\stored.dll  1",
                "_Under -> C:\\b\\under.dll  0",
            }),
            Lines(Severity::TRACE));
  EXPECT_TRUE(Lines(Severity::INFO).empty());

  // Unchanged registry contents: the table stays as it was, row ids included.
  const auto before = Rows("SELECT ROWID, * FROM fwk_InstalledBridges ORDER BY ROWID");
  // A second run meets its own rows. Comparing ROWID as well would show rows that were deleted and
  // inserted again with the same text.
  m_db->DiscoverInstalledBridges(nullptr);
  EXPECT_EQ(before, Rows("SELECT ROWID, * FROM fwk_InstalledBridges ORDER BY ROWID"));
}

// Whatever the reason for the missing key, discovery reports it at INFO and leaves the stored rows
// alone.
TEST_F(DiscoveryTest, NoConnectorKey) {
  const std::string notFound =
      "HKLM\\Software\\Kovrane\\TesmoBridges not found -- no TesmoBridges are installed on this "
      "machine.";
  ASSERT_EQ(
      KV_SQLITE_OK,
      m_db->Connection().ExecuteSql(
          "INSERT INTO fwk_InstalledBridges (Name,BridgeLibraryPath) VALUES('Kept','C:\\k.dll')"));
  struct Case {
    const char* what;
    const char* store;  // null: no store file
  } cases[] = {
      {"no store file", nullptr},
      {"no key", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane]\n"},
      {"key of another root",
       "Windows Registry Editor Version "
       "5.00\n[HKEY_CURRENT_USER\\SOFTWARE\\Kovrane\\TesmoBridges\\A]\n"
       "\"BridgeLibraryPath\"=\"C:\\\\a.dll\"\n"},
  };
  for (const Case& c : cases) {
    // Removes the store of the previous case, so that the case without a store really has none.
    fs::remove(Host("registry.reg"));
    if (c.store != nullptr) std::ofstream(Host("registry.reg")) << c.store;
    // Sets the mode explicitly, since a store that others may write is refused and the default
    // mode depends on the umask.
    if (c.store != nullptr)
      fs::permissions(Host("registry.reg"), fs::perms::owner_read | fs::perms::owner_write);
    m_log.clear();
    m_db->DiscoverInstalledBridges(nullptr);
    // Without a store file, the file that was looked for is named beside the line.
    std::vector<std::string> expected{notFound};
    if (c.store == nullptr) {
      expected.push_back("The registry store file " + Host("registry.reg").string() +
                         " (named by KOVRANE_REGISTRY_FILE) does not exist.");
    }
    EXPECT_EQ(expected, Lines(Severity::INFO)) << c.what;
    EXPECT_EQ(std::vector<std::string>{"Kept|C:\\k.dll|NULL|NULL|NULL"}, Rows()) << c.what;
  }
}

// A refused store is an error, not a missing key: there is no INFO line and no row, and reading a
// single entry fails too.
TEST_F(DiscoveryTest, StoreOthersMayWriteIsRefused) {
  WriteStore(Connector("A", {"\"BridgeLibraryPath\"=\"C:\\\\a.dll\""}),
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  m_db->DiscoverInstalledBridges(nullptr);
  const auto errors = Lines(Severity::ERROR);
  ASSERT_EQ(1u, errors.size());
  // A find result of 0 means that the message begins with this text; what follows it is left open.
  EXPECT_EQ(0u, errors[0].find("The registry cannot be read: registry store " +
                               Host("registry.reg").string() + " is refused"))
      << errors[0];
  EXPECT_TRUE(Lines(Severity::INFO).empty());
  EXPECT_TRUE(Rows().empty());

  WString library, assets;
  EXPECT_EQ(KovraneStatus::ERROR, ReadBridgeRegistryEntry(library, assets, u"A"));
}

// The sub-key is renamed from "Abc" to "ABC" between the runs, which separates the exact match on
// the key's name from the case-blind match on the stored row.
TEST_F(DiscoveryTest, RefreshByNameMatchesTheSubKeyExactly) {
  WriteStore(Connector("Abc", {"\"BridgeLibraryPath\"=\"C:\\\\one.dll\""}));
  m_db->DiscoverInstalledBridges(nullptr);
  WriteStore(Connector("ABC", {"\"BridgeLibraryPath\"=\"C:\\\\two.dll\""}));

  m_log.clear();
  const WString stored(u"Abc");
  // No sub-key is spelled "Abc" any more, so this refresh changes nothing and the row keeps the
  // old library path.
  m_db->DiscoverInstalledBridges(&stored);
  EXPECT_TRUE(Lines(Severity::INFO).empty());
  EXPECT_EQ(std::vector<std::string>{"Abc|C:\\one.dll|NULL|NULL|NULL"}, Rows());

  // The sub-key's own name updates the row, which the column matches ignoring case.
  const WString current(u"ABC");
  m_db->DiscoverInstalledBridges(&current);
  // The update writes both the new spelling and the new path into the existing row, and reports it
  // in three INFO lines.
  EXPECT_EQ(3u, Lines(Severity::INFO).size());
  EXPECT_EQ(std::vector<std::string>{"ABC|C:\\two.dll|NULL|NULL|NULL"}, Rows());
}

TEST_F(DiscoveryTest, SubKeyThatCannotBeListedDoesNotStopTheOthers) {
  // A name longer than the 1024-character buffer comes between two readable connectors.
  WriteStore(Connector("A", {"\"BridgeLibraryPath\"=\"C:\\\\a.dll\""}) +
             Connector(std::string(1100, 'B'), {"\"BridgeLibraryPath\"=\"C:\\\\b.dll\""}) +
             Connector("C", {"\"BridgeLibraryPath\"=\"C:\\\\c.dll\""}));
  // The name of 1100 characters fails on its own: it costs one ERROR line, and the connector
  // sorted after it is still stored.
  m_db->DiscoverInstalledBridges(nullptr);
  EXPECT_EQ((std::vector<std::string>{"A|C:\\a.dll|NULL|NULL|NULL", "C|C:\\c.dll|NULL|NULL|NULL"}),
            Rows());
  EXPECT_EQ(1u, Lines(Severity::ERROR).size());
}

// The name is matched ignoring case, and a key without values still succeeds with empty texts. An
// empty name fails, as does one with a backslash, even though the key "beta\Sub" exists in the
// store.
TEST_F(DiscoveryTest, ReadBridgeRegistryEntry) {
  WriteStore(Connector("beta", {"\"BridgeLibraryPath\"=\"C:\\\\b\\\\beta.dll\"",
                                "\"BridgeAssetsDir\"=\"C:\\\\b\\\\assets\""}) +
             Connector("beta\\Sub", {"\"BridgeLibraryPath\"=\"C:\\\\sub.dll\""}) +
             Connector("Bare", {}));
  struct Case {
    const char16_t* name;
    KovraneStatus status;
    const char16_t* library;
    const char16_t* assets;
  } cases[] = {
      {u"beta", KovraneStatus::SUCCESS, u"C:\\b\\beta.dll", u"C:\\b\\assets"},
      {u"BETA", KovraneStatus::SUCCESS, u"C:\\b\\beta.dll", u"C:\\b\\assets"},
      {u"Bare", KovraneStatus::SUCCESS, u"", u""},
      {u"Missing", KovraneStatus::ERROR, u"", u""},
      {u"", KovraneStatus::ERROR, u"", u""},
      {u"beta\\Sub", KovraneStatus::ERROR, u"", u""},
  };
  for (const Case& c : cases) {
    // Starting from "stale" shows that both outputs are overwritten in each case, the failing ones
    // included.
    WString library(u"stale"), assets(u"stale");
    EXPECT_EQ(c.status, ReadBridgeRegistryEntry(library, assets, c.name)) << Utf8(c.name);
    EXPECT_EQ(WString(c.library), library) << Utf8(c.name);
    EXPECT_EQ(WString(c.assets), assets) << Utf8(c.name);
  }
}

// The sizes sit on either side of a 4096-byte limit: 2047 characters and a null take 2047 * 2 + 2
// = 4096 bytes and fit, while 2048 take 4098 and give the default with kRegistryMoreData.
TEST_F(DiscoveryTest, QueryRegistryStringReadsEveryValueAsText) {
  WriteStore(
      Connector("V", {
                         "\"Long\"=\"" + std::string(2048, 'x') + "\"",  // 4098 bytes with its null
                         "\"Exact\"=\"" + std::string(2047, 'y') + "\"",  // 4096 bytes
                         "\"Embedded\"=hex(1):41,00,00,00,42,00,00,00",
                         "\"Unterminated\"=hex:41,00,42,00,43",
                         "\"Number\"=dword:00000041",
                         "\"Empty\"=\"\"",
                     }));
  platform::RegistryKey key = 0;
  // One open key serves all the cases and is closed after the loop.
  ASSERT_EQ(0, platform::RegOpenKeyExA(platform::kHkeyLocalMachine,
                                       "Software\\Kovrane\\TesmoBridges\\V", &key));
  struct Case {
    const char16_t* name;
    int32_t status;
    std::u16string value;
  } cases[] = {
      {u"Long", platform::kRegistryMoreData, u"default"},
      {u"Exact", 0, std::u16string(2047, u'y')},
      {u"Embedded", 0, u"A"},
      {u"Unterminated", 0, u"AB"},
      {u"Number", 0, u"A"},
      {u"Empty", 0, u""},
      {u"Missing", platform::kRegistryFileNotFound, u"default"},
  };
  for (const Case& c : cases) {
    WString value(u"previous");
    // Values of other types are read as UTF-16 text up to the first null: the dword 0x41 is stored
    // as 41 00 00 00 and gives "A". Five bytes without a null give "AB", the odd last byte being
    // dropped.
    EXPECT_EQ(c.status, QueryRegistryString(value, key, c.name, u"default")) << Utf8(c.name);
    EXPECT_EQ(c.value, std::u16string(value)) << Utf8(c.name);
  }
  platform::RegCloseKey(key);
}

}  // namespace
