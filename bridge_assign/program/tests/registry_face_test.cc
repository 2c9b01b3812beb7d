// The registry class's members that do more than forward to one object of the room: finding the
// repository's database in a folder or its parents, and the refresh of connectors whose paths
// went missing, which asks the registry's own discovery for each.
#include <fstream>
#include <memory>

#include "bridge_assign/program/registry.h"
#include "discovery_fixture.h"

using namespace KvSQLite;
using Severity = RegistryLogSeverity;
namespace fs = std::filesystem;

namespace {

using FaceTest = RegistryTest;

// The using-declarations open these members to the fixture and the tests and take over the base
// constructors; behaviour stays that of the registry class.
class DiscoveryRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::DiscoverInstalledBridges;
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::m_stateDb;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

class FaceDiscoveryTest : public DiscoveryFixture {
 protected:
  // The registry is made anew for each test on the fixture's folder and database path. The log is
  // emptied last, so lines written while the database was opened do not count in a test's
  // expectations.
  void SetUp() override {
    DiscoveryFixture::SetUp();
    m_registry = new DiscoveryRegistry(Folder(), DbPath());
    ASSERT_EQ(KV_SQLITE_OK, m_registry->OpenOrCreateStateDb());
    m_log.clear();
  }
  // Drops the fixture's reference to the registry before the base class clears up what the
  // registry was built on.
  void TearDown() override {
    m_registry = nullptr;
    DiscoveryFixture::TearDown();
  }
  // Points the base fixture at the database of this registry instead of one of its own. It
  // dereferences m_registry, so it may be called only between the creation in SetUp and the reset
  // in TearDown.
  KvSQLite::Db& StateDb() override { return m_registry->m_stateDb; }

  RefCountedPtr<DiscoveryRegistry> m_registry;
};

}  // namespace

TEST_F(FaceTest, OpenForFwkLooksInParentFolders) {
  std::filesystem::create_directories(Host("a/b"));
  // The database is placed in a while the lookup starts in a/b, so it can be found only by going
  // up one folder.
  const KvFileName parentDb = RunDb::MakeDbName(Folder("a"), "Plant");
  {
    // The block releases this registry before the lookup opens the same database file.
    auto made = std::make_unique<RunDb>(parentDb);
    ASSERT_EQ(KV_SQLITE_OK, made->OpenOrCreateStateDb());
  }
  // Starts as an error, so the OK expected below must have been set by the call.
  DbResult status = KV_SQLITE_ERROR;
  auto found = TesmoBridgeRegistry::OpenForFwk(status, Folder("a/b"), "Plant");
  ASSERT_TRUE(found);
  EXPECT_EQ(KV_SQLITE_OK, status);
  // A file here would mean that an empty database was created in the starting folder instead of
  // the parent's being used.
  EXPECT_FALSE(std::filesystem::exists(Host("a/b/Plant.fwk-registry.db")));
  found = nullptr;

  m_log.clear();
  // No folder on the way up holds a database of this name, so one is created in the folder where
  // the search began. The call still succeeds, yet the message is logged as an error.
  auto created = TesmoBridgeRegistry::OpenForFwk(status, Folder("a/b"), "Other");
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(Host("a/b/Other.fwk-registry.db")));
  EXPECT_TRUE(Logged(Severity::ERROR, Utf8(Folder("a/b")) +
                                          " - cannot find fwk registry db in this directory or "
                                          "any of its parents. Creating an empty db."));

  // A name that would step out of the folder gives an empty pointer and a failing status, where a
  // merely unknown name led to a new database.
  auto refused = TesmoBridgeRegistry::OpenForFwk(status, Folder("a/b"), "..\\..\\evil");
  EXPECT_FALSE(refused);
  EXPECT_NE(KV_SQLITE_OK, status);

  // A file that is no database fails the open and gives an empty pointer.
  std::ofstream(Host("a/b/Bad.fwk-registry.db")) << std::string(3000, 'x');
  EXPECT_FALSE(TesmoBridgeRegistry::OpenForFwk(status, Folder("a/b"), "Bad"));
  EXPECT_EQ(KV_SQLITE_NOTADB, status);
}

TEST_F(FaceDiscoveryTest, RefreshOfConnectorsWithMissingPaths) {
  // The file lib/old.dll is left out on purpose: the first store names it, which gives Moved a
  // missing path.
  for (const char* file : {"lib/good.dll", "lib/goodAff.dll", "lib/moved.dll", "lib/movedAff.dll",
                           "lib/solo.dll", "assets/x"})
    Touch(file);
  const std::string good = Connector("Good", {PathValue("BridgeLibraryPath", "lib/good.dll"),
                                              PathValue("AffinityLibraryPath", "lib/goodAff.dll"),
                                              PathValue("BridgeAssetsDir", "assets")});
  // No affinity library: its empty path never exists, so it is re-read on every pass.
  const std::string solo = Connector("Solo", {PathValue("BridgeLibraryPath", "lib/solo.dll"),
                                              PathValue("BridgeAssetsDir", "assets")});
  // Builds the Moved entry with a chosen library path and everything else equal, so the two stores
  // differ in that one value. It alone sets IsObrenicBased, which the rows read back at the end
  // show as 1 for Moved and NULL for the others.
  auto moved = [&](const char* library) {
    return Connector("Moved",
                     {PathValue("BridgeLibraryPath", library),
                      PathValue("AffinityLibraryPath", "lib/movedAff.dll"),
                      PathValue("BridgeAssetsDir", "assets"), "\"IsObrenicBased\"=\"True\""});
  };
  WriteStore(good + moved("lib/old.dll") + solo);
  m_registry->DiscoverInstalledBridges(nullptr);
  // Commits the rows of the first discovery, so the refresh starts from saved paths, among them
  // the missing lib/old.dll.
  ASSERT_EQ(KV_SQLITE_OK, m_registry->m_stateDb.SaveChanges());

  // Only the store changes here; the saved row still names the old library until the refresh reads
  // the entry again.
  WriteStore(good + moved("lib/moved.dll") + solo);
  m_log.clear();
  m_registry->DiscoverUpdatedBridges();
  const std::string folder = Utf8(Folder());
  // A refreshed connector logs three lines in this order, the unchanged paths included.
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
  // Comparing the whole list also proves that Good, whose three paths exist, was not read again:
  // one line for it would break the equality.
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
  // The saved path of Moved now exists, so that connector drops out, while the empty affinity path
  // of Solo brings its three lines again.
  m_registry->DiscoverUpdatedBridges();
  EXPECT_EQ(updating("Solo", "solo.dll", ""), Lines(Severity::INFO));
}
