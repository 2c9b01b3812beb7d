// The run over an opened registry, in-process, where a second connection can hold the database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include "bridge_assign/program/exit_codes.h"
#include "bridge_assign/program/registry.h"
#include "bridge_assign/registry/registry_services.h"
#include "test_support/clock.h"
#include "test_support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

class TestRegistry : public TesmoBridgeRegistry {
 public:
  using TesmoBridgeRegistry::TesmoBridgeRegistry;
  using TesmoBridgeRegistryBase::OpenOrCreateStateDb;
};

// Turns a host path into the platform's form before it is stored in the file name type the
// registry takes.
KvFileName Name(const fs::path& host) {
  KvFileName name;
  name.SetName(platform::FromHostPath(host.string()).c_str());
  return name;
}

}  // namespace

TEST(RunAssignTest, AFailedFinalSaveEndsTheRunWithFive) {
  const test_support::TempFolder temp("run_assign_");
  const fs::path& root = temp.path();
  fs::create_directories(root / "stage");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before its permissions change and the run reads it.
  std::ofstream(root / "registry.reg")
      << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Kovrane\\TesmoBridges\\ConnA]\n"
         "\"BridgeLibraryPath\"=\"C:\\\\nowhere\\\\ConnA.dll\"\n";
  // Takes write access from group and others, whatever the umask of the test process gave the new
  // file.
  fs::permissions(root / "registry.reg", fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Has to be set before the run, which takes its connectors from this file.
  ASSERT_TRUE(platform::SetEnv("KOVRANE_REGISTRY_FILE", (root / "registry.reg").string()));

  std::vector<std::string> fatal;
  SetRegistryLogSink([&](RegistryLogSeverity severity, const Utf8String& text) {
    if (severity == RegistryLogSeverity::FATAL) fatal.push_back(text);
  });
  test_support::SleeplessClock clock;
  // Declared after the clock it installs and so destroyed before it.
  test_support::ScopedClock installed(clock);

  TesmoBridgeRegistryBase::AssignCmdLineArgs args;
  args.m_stagingDir = Name(root / "stage");
  // With the name Plant this yields the Plant.fwk-registry.db in the staging folder that the
  // second connection opens below.
  const KvFileName dbPath = TesmoBridgeRegistryBase::MakeDbName(args.m_stagingDir, "Plant");
  RefCountedPtr<TestRegistry> registry = new TestRegistry(args.m_stagingDir, dbPath);
  ASSERT_EQ(KvSQLite::KV_SQLITE_OK, registry->OpenOrCreateStateDb());

  // A reader in the middle of a transaction keeps the run from committing.
  sqlite3* reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((root / "stage" / "Plant.fwk-registry.db").c_str(), &reader));
  // BEGIN alone takes no lock in SQLite; the SELECT does, and the open transaction holds it. The
  // run can still change rows in its own connection but cannot commit them.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM fwk_InstalledBridges;",
                                    nullptr, nullptr, nullptr));

  EXPECT_EQ(kExitSaveFailed, registry->RunAssign(args));
  // Two fatal lines are expected in this order: the reason the save failed, then the number of
  // rows lost.
  ASSERT_EQ(2u, fatal.size());
  // A find result of 0 means the message starts with this text; the error text after the colon is
  // left open.
  EXPECT_EQ(0u, fatal[0].find(Utf8String(dbPath.GetNameUtf8()) +
                              " - the assignments of this run could not be saved: "))
      << fatal[0];
  // The rows left unsaved are counted: the connector's, inserted and then refreshed.
  EXPECT_EQ(Utf8String(dbPath.GetNameUtf8()) + " - 2 rows of this run could not be written",
            fatal[1]);
  // With the save failed, the run must not leave a list of assignments that the database does not
  // hold.
  EXPECT_FALSE(fs::exists(root / "stage" / "bridges.txt"));

  // The reader gives up its lock before the registry is released, and the sink is removed last
  // because it holds a reference to the local list of fatal lines.
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  registry = nullptr;
  SetRegistryLogSink(RegistryLogSink());
}
