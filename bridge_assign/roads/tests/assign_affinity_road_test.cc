// TesmoBridgeAssign.exe on the affinity-database road: connectors installed through the registry
// file, each a copy of the connector that fills the affinity database from inside its host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "affinity_db/affinity_json.h"
#include "affinity_db/source_subset.h"
#include "platform/paths.h"
#include "platform/unicode.h"
#include "program_runner.h"

#ifdef KOVRANE_ASSIGN_PROGRAM
namespace fs = std::filesystem;

namespace {

class AssignAffinityRoadTest : public program_runner::ProgramTest {
 protected:
  AssignAffinityRoadTest() : ProgramTest("assign_roads_", KOVRANE_ASSIGN_PROGRAM) {}
  void SetUp() override {
    fs::create_directories(root_ / "stage");
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "connectors");
    // The connector stays beside the libraries it needs (and the host): Alpha names it as its
    // library, Beta as its affinity library.
    const std::string library =
        platform::Utf16ToUtf8(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR));
    WriteFile("connectors/Beta.dll", "");
    ASSERT_TRUE(WriteRegistry(BridgeKey("Alpha") + RegistryValue("BridgeLibraryPath", library) + "\r\n" +
                              BridgeKey("Beta") + RegistryValue("BridgeLibraryPath", Win("connectors/Beta.dll")) +
                              RegistryValue("AffinityLibraryPath", library) + "\r\n"));

    // master -> refs/child (a reference back to the master); the child refers to a sheet.
    WriteFile("stage/master.plx",
              "model root 0 0 0 Master root\naffinity Alpha 4\naffinity Beta 2\n"
              "attach root refs/child.plx m1 the child\n");
    WriteFile("stage/refs/child.plx",
              "model m1 10 0 0\naffinity Beta 5\nattach m1 ../master.plx root back\nrefers ../sheet.plx\n");
    // Asked for its affinity, the sheet answers Beta 3.
    WriteFile("stage/sheet.plx", "sheet\naffinity Alpha 1\nanswer Beta 3\n");
  }
  std::vector<std::string> Query(const std::string& sql) const {
    return ProgramTest::Query("registry/Plant.fwk-registry.db", sql);
  }
};

}  // namespace

TEST_F(AssignAffinityRoadTest, AssignmentsThenSubtrees) {
  const std::string master = Win("stage/master.plx");
  const std::string child = Win("stage/refs/child.plx");
  const std::string sheet = Win("stage/sheet.plx");
  const std::vector<std::string> common{"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-f", master};

  // A database name the host would not take for an affinity database is refused.
  std::vector<std::string> arguments = common;
  arguments.insert(arguments.end(), {"-a", "project.sqlite"});
  program_runner::RunResult run = Run(arguments);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_NE(std::string::npos, run.out.find("The --affinity-db-name project.sqlite must have the extension db."))
      << run.out;
  EXPECT_FALSE(fs::exists(root_ / "registry" / "project.sqlite"));
  EXPECT_TRUE(Query("SELECT * FROM fwk_BridgeAssignments").empty());

  // A bare name lies in the registry folder.
  arguments = common;
  arguments.insert(arguments.end(), {"-a", "project.db"});
  run = Run(arguments);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_TRUE(fs::exists(root_ / "registry" / "project.db"));
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4", child + "|Beta|5", sheet + "|Alpha|1"}),
            Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                  "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.ROWID"));
  EXPECT_EQ((std::vector<std::string>{master + "|" + child + "|0", child + "|" + master + "|1"}),
            Query("SELECT * FROM FileReferenceAttachments ORDER BY isCycleToMasterfile"));
  EXPECT_TRUE(Query("SELECT * FROM DiscloseNotSupported").empty()) << run.out;

  // Subtrees over the same database: every document is searched again with updates on, so the
  // sheet's better answer replaces its assignment and it joins Beta's subtree.
  arguments.push_back("--subtree-assignments");
  run = Run(arguments);
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("has crashed")) << run.out;
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4", child + "|Beta|5", sheet + "|Beta|3"}),
            Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                  "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge ORDER BY a.ROWID"));
  std::vector<std::string> subtrees;
  for (const std::string& row : Query("SELECT Bridge, Affinity, TesmoBridgeSourceSubset FROM SubTreeAssignment")) {
    const size_t json = row.find('{');
    TesmoBridgeSourceSubset subset(TesmoBridgeJson::ParseJson(row.substr(json)));
    std::string text = row.substr(0, json) + subset.GetParentFile().GetNameUtf8() + "|";
    for (const KvFileName& file : subset.GetAllFiles()) text += file.GetNameUtf8() + ";";
    subtrees.push_back(text);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha|4||" + master + ";", "Beta|5|" + master + "|" + child + ";" + sheet + ";"}),
            subtrees);
}
#endif
