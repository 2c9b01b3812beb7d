// TesmoBridgeAssign.exe on the external-source road: the installed graph connector discloses the
// master files into the graph database in host processes, and the run leaves the subsets file and
// the assignments the subset builder asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program_runner.h"

namespace fs = std::filesystem;

namespace {

class ExternalSourceProgramTest : public program_runner::ProgramTest {
 protected:
  ExternalSourceProgramTest() : ProgramTest("external_program_", KOVRANE_ASSIGN_PROGRAM) {}
  void SetUp() override {
    fs::create_directories(root_ / "stage");
    fs::create_directories(root_ / "connectors");
    // The connector and its host find the libraries they need beside them.
    fs::copy_file(KOVRANE_HOST_PROGRAM, root_ / "connectors" / "TesmoBridgeGetAffinityHost.exe");
    fs::copy_file(KOVRANE_GRAPH_CONNECTOR, root_ / "connectors" / "ConnA.dll");
    for (const auto& entry : fs::directory_iterator(fs::path(KOVRANE_GRAPH_CONNECTOR).parent_path())) {
      const std::string file = entry.path().filename().string();
      if (file.size() > 7 && file.compare(file.size() - 7, 7, "R02.dll") == 0)
        fs::create_symlink(entry.path(), root_ / "connectors" / file);
    }
    WriteFile("connectors/ConnA.dll.table", "*.plx\t4\tConnA\n");
    ASSERT_TRUE(WriteRegistry(BridgeKey("ConnA") + RegistryValue("BridgeLibraryPath", Win("connectors/ConnA.dll")) +
                              "\r\n"));
  }

  // A Windows path below the test folder as a JSON string.
  std::string J(const std::string& relative) const { return "\"" + program_runner::Escaped(Win(relative)) + "\""; }
};

TEST_F(ExternalSourceProgramTest, WritesTheSubsetsFileOfTheDisclosedMasterFiles) {
  WriteFile("m/one.plx", "attach " + Win("m/ref.plx") + "\nsheet S1\n");
  WriteFile("m/ref.plx", "");
  WriteFile("m/two.plx", "fail ConnA 5\n");
  WriteFile("masters.json", "[" + J("m/one.plx") + "," + J("m/two.plx") + "]");
  const program_runner::RunResult run =
      Run({"-d", Win("stage"), "-s", "Plant", "--external-source-graph-db-name", Win("graph.kgx"),
           "--external-source-masterfiles", Win("masters.json"), "--external-source-subsets-filename",
           Win("subsets.json")});
  // Standard output, then standard error.
  const std::string output = run.out + run.err;
  ASSERT_EQ(0, run.exitCode) << output;
  // Elements: the configuration 1, one.plx 2-3, ref.plx 4-5, S1 6; one subset 7 for ConnA.
  EXPECT_EQ(ReadFile("subsets.json"),
            "{\"failures\":[{\"affinityLibrary\":" + J("connectors/ConnA.dll") +
                ",\"connector\":\"ConnA\",\"exitCode\":5,\"masterFile\":" + J("m/two.plx") +
                "}],\"subsets\":[{\"connector\":\"ConnA\",\"files\":[" + J("m/one.plx") + "," +
                J("m/ref.plx") + "],\"id\":\"0x7\",\"masterFile\":" + J("m/one.plx") +
                "}],\"unassigned\":[" + J("m/two.plx") + "]}\n")
      << output;
  // The subset builder's searches were saved with the run.
  EXPECT_NE(output.find(Win("m/ref.plx") + " := (ConnA,4)"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(Host("stage/Plant.fwk-registry.db")));
}

}  // namespace
