#include <fstream>

#include <kovrane/platform/environment.h>
#include "registry_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;
namespace fs = std::filesystem;

namespace {

class DiscoveryRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::DiscoverInstalledBridges;
  using TesmoBridgeRegistry::ReadBridgeRegistryEntry;
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

constexpr char kKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovrane\\TesmoBridges";
constexpr char kAllColumns[] =
    "SELECT Name, BridgeLibraryPath, AffinityLibraryPath, IsObrenicBased, BridgeAssetsDir "
    "FROM fwk_InstalledBridges ORDER BY ROWID";

class DiscoveryTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", Host("registry.reg").string()));
    m_registry =
        new DiscoveryRegistry(Folder(), TesmoBridgeRegistryBase::MakeDbName(Folder(), "Plant"));
    ASSERT_EQ(KV_SQLITE_OK, m_registry->OpenOrCreateStateDb());
    m_log.clear();
  }
  void TearDown() override {
    m_registry = nullptr;
    RegistryTest::TearDown();
  }

  // Writes the store: the header, then the text; writable by its owner only unless asked.
  void WriteStore(const std::string& text,
                  fs::perms perms = fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read) {
    std::ofstream(Host("registry.reg"), std::ios::binary | std::ios::trunc)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << kKey << "]\r\n"
        << text;
    fs::permissions(Host("registry.reg"), perms);
  }
  // One connector sub-key with its values ("Name"="value" lines).
  static std::string Connector(const std::string& name, const std::vector<std::string>& values) {
    std::string text = std::string(kKey) + "\\" + name + "]\r\n";
    for (const auto& value : values) text += value + "\r\n";
    return text + "\r\n";
  }
  // A "Name"="path" line for a path below the test folder.
  std::string PathValue(const std::string& name, const std::string& relative) const {
    std::string path = Utf8(Folder(relative));
    std::string escaped;
    for (char c : path) {
      escaped += c;
      if (c == '\\') escaped += '\\';
    }
    return "\"" + name + "\"=\"" + escaped + "\"";
  }
  void Touch(const std::string& relative) {
    fs::create_directories(Host(relative).parent_path());
    std::ofstream(Host(relative)) << "x";
  }

  std::vector<std::string> Rows(const std::string& sql = kAllColumns, bool save = true) {
    if (save) {
      EXPECT_EQ(KV_SQLITE_OK, m_registry->m_stateDb.SaveChanges());
    }
    return Query(Host("Plant.fwk-registry.db"), sql);
  }
  std::vector<std::string> Lines(Severity severity) const {
    std::vector<std::string> lines;
    for (const LogLine& line : m_log)
      if (line.severity == severity) lines.push_back(line.text);
    return lines;
  }

  RefCountedPtr<DiscoveryRegistry> m_registry;
};

TEST_F(DiscoveryTest, FullDiscoveryInsertsInWindowsOrder) {
  ASSERT_EQ(KV_SQLITE_OK, m_registry->m_stateDb.ExecuteSql(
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

  m_registry->DiscoverInstalledBridges(nullptr);
  // Sub-keys come sorted ordinally after upper-casing, so "_Under" is last; clashing rows stay out.
  const std::vector<std::string> expected{
      "Stored|C:\\old\\stored.dll|NULL|NULL|NULL",
      "Alpha|C:\\b\\alpha.dll|NULL|NULL|NULL",
      "beta|C:\\b\\beta.dll|C:\\b\\betaAff.dll|1|C:\\b\\beta",
      "_Under|C:\\b\\under.dll|NULL|0|NULL",
  };
  EXPECT_EQ(expected, Rows());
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
  m_registry->DiscoverInstalledBridges(nullptr);
  EXPECT_EQ(before, Rows("SELECT ROWID, * FROM fwk_InstalledBridges ORDER BY ROWID"));
}

TEST_F(DiscoveryTest, NoConnectorKey) {
  const std::string notFound =
      "HKLM\\Software\\Kovrane\\TesmoBridges not found -- no TesmoBridges are installed on this "
      "machine.";
  ASSERT_EQ(
      KV_SQLITE_OK,
      m_registry->m_stateDb.ExecuteSql(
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
    fs::remove(Host("registry.reg"));
    if (c.store != nullptr) std::ofstream(Host("registry.reg")) << c.store;
    if (c.store != nullptr)
      fs::permissions(Host("registry.reg"), fs::perms::owner_read | fs::perms::owner_write);
    m_log.clear();
    m_registry->DiscoverInstalledBridges(nullptr);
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

TEST_F(DiscoveryTest, StoreOthersMayWriteIsRefused) {
  WriteStore(Connector("A", {"\"BridgeLibraryPath\"=\"C:\\\\a.dll\""}),
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  m_registry->DiscoverInstalledBridges(nullptr);
  const auto errors = Lines(Severity::ERROR);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("The registry cannot be read: registry store " +
                               Host("registry.reg").string() + " is refused"))
      << errors[0];
  EXPECT_TRUE(Lines(Severity::INFO).empty());
  EXPECT_TRUE(Rows().empty());

  WString library, assets;
  EXPECT_EQ(KovraneStatus::ERROR, m_registry->ReadBridgeRegistryEntry(library, assets, u"A"));
}

TEST_F(DiscoveryTest, RefreshOfConnectorsWithMissingPaths) {
  for (const char* file : {"lib/good.dll", "lib/goodAff.dll", "lib/moved.dll", "lib/movedAff.dll",
                           "lib/solo.dll", "assets/x"})
    Touch(file);
  const std::string good = Connector("Good", {PathValue("BridgeLibraryPath", "lib/good.dll"),
                                              PathValue("AffinityLibraryPath", "lib/goodAff.dll"),
                                              PathValue("BridgeAssetsDir", "assets")});
  // No affinity library: its empty path never exists, so it is re-read on every pass.
  const std::string solo = Connector("Solo", {PathValue("BridgeLibraryPath", "lib/solo.dll"),
                                              PathValue("BridgeAssetsDir", "assets")});
  auto moved = [&](const char* library) {
    return Connector("Moved",
                     {PathValue("BridgeLibraryPath", library),
                      PathValue("AffinityLibraryPath", "lib/movedAff.dll"),
                      PathValue("BridgeAssetsDir", "assets"), "\"IsObrenicBased\"=\"True\""});
  };
  WriteStore(good + moved("lib/old.dll") + solo);
  m_registry->DiscoverInstalledBridges(nullptr);
  ASSERT_EQ(KV_SQLITE_OK, m_registry->m_stateDb.SaveChanges());

  WriteStore(good + moved("lib/moved.dll") + solo);
  m_log.clear();
  m_registry->DiscoverUpdatedBridges();
  const std::string folder = Utf8(Folder());
  const auto updating = [&](const std::string& name, const std::string& library,
                            const std::string& affinity) {
    return std::vector<std::string>{
        "Updating BridgeAssetsDir     to " + folder + "\\assets for Bridge : " + name,
        "Updating BridgeLibraryPath   to " + folder + "\\lib\\" + library + " for Bridge : " + name,
        "Updating AffinityLibraryPath to " + affinity + " for Bridge : " + name,
    };
  };
  std::vector<std::string> expected =
      updating("Moved", "moved.dll", folder + "\\lib\\movedAff.dll");
  for (const auto& line : updating("Solo", "solo.dll", "")) expected.push_back(line);
  EXPECT_EQ(expected, Lines(Severity::INFO));
  // Saved: another connection sees the refreshed row.
  EXPECT_EQ(
      (std::vector<std::string>{"Good|" + folder + "\\lib\\good.dll|NULL",
                                "Moved|" + folder + "\\lib\\moved.dll|1",
                                "Solo|" + folder + "\\lib\\solo.dll|NULL"}),
      Rows(
          "SELECT Name, BridgeLibraryPath, IsObrenicBased FROM fwk_InstalledBridges ORDER BY ROWID",
          false));

  // The next pass re-reads only the connector without an affinity library.
  m_log.clear();
  m_registry->DiscoverUpdatedBridges();
  EXPECT_EQ(updating("Solo", "solo.dll", ""), Lines(Severity::INFO));
}

TEST_F(DiscoveryTest, RefreshByNameMatchesTheSubKeyExactly) {
  WriteStore(Connector("Abc", {"\"BridgeLibraryPath\"=\"C:\\\\one.dll\""}));
  m_registry->DiscoverInstalledBridges(nullptr);
  WriteStore(Connector("ABC", {"\"BridgeLibraryPath\"=\"C:\\\\two.dll\""}));

  m_log.clear();
  const WString stored(u"Abc");
  m_registry->DiscoverInstalledBridges(&stored);
  EXPECT_TRUE(Lines(Severity::INFO).empty());
  EXPECT_EQ(std::vector<std::string>{"Abc|C:\\one.dll|NULL|NULL|NULL"}, Rows());

  // The sub-key's own name updates the row, which the column matches ignoring case.
  const WString current(u"ABC");
  m_registry->DiscoverInstalledBridges(&current);
  EXPECT_EQ(3u, Lines(Severity::INFO).size());
  EXPECT_EQ(std::vector<std::string>{"ABC|C:\\two.dll|NULL|NULL|NULL"}, Rows());
}

TEST_F(DiscoveryTest, SubKeyThatCannotBeListedDoesNotStopTheOthers) {
  // A name longer than the 1024-character buffer comes between two readable connectors.
  WriteStore(Connector("A", {"\"BridgeLibraryPath\"=\"C:\\\\a.dll\""}) +
             Connector(std::string(1100, 'B'), {"\"BridgeLibraryPath\"=\"C:\\\\b.dll\""}) +
             Connector("C", {"\"BridgeLibraryPath\"=\"C:\\\\c.dll\""}));
  m_registry->DiscoverInstalledBridges(nullptr);
  EXPECT_EQ((std::vector<std::string>{"A|C:\\a.dll|NULL|NULL|NULL", "C|C:\\c.dll|NULL|NULL|NULL"}),
            Rows());
  EXPECT_EQ(1u, Lines(Severity::ERROR).size());
}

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
    WString library(u"stale"), assets(u"stale");
    EXPECT_EQ(c.status, m_registry->ReadBridgeRegistryEntry(library, assets, c.name))
        << Utf8(c.name);
    EXPECT_EQ(WString(c.library), library) << Utf8(c.name);
    EXPECT_EQ(WString(c.assets), assets) << Utf8(c.name);
  }
}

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
    EXPECT_EQ(c.status, QueryRegistryString(value, key, c.name, u"default")) << Utf8(c.name);
    EXPECT_EQ(c.value, std::u16string(value)) << Utf8(c.name);
  }
  platform::RegCloseKey(key);
}

}  // namespace
