// TesmoBridgeAssign.exe on the external-source road: the installed graph connector discloses the
// master files into the graph database in host processes, and the run leaves the subsets file and
// the assignments the subset builder asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    for (const auto& entry :
         fs::directory_iterator(fs::path(KOVRANE_GRAPH_CONNECTOR).parent_path())) {
      const std::string file = entry.path().filename().string();
      if (file.size() > 7 && file.compare(file.size() - 7, 7, "R02.dll") == 0)
        fs::create_symlink(entry.path(), root_ / "connectors" / file);
    }
    WriteFile("connectors/ConnA.dll.table", "*.plx\t4\tConnA\n");
    ASSERT_TRUE(WriteRegistry(BridgeKey("ConnA") +
                              RegistryValue("BridgeLibraryPath", Win("connectors/ConnA.dll")) +
                              "\r\n"));
  }

  // A Windows path below the test folder as a JSON string.
  std::string J(const std::string& relative) const {
    return "\"" + program_runner::Escaped(Win(relative)) + "\"";
  }
};

TEST_F(ExternalSourceProgramTest, WritesTheSubsetsFileOfTheDisclosedMasterFiles) {
  WriteFile("m/one.plx", "attach " + Win("m/ref.plx") + "\nsheet S1\n");
  WriteFile("m/ref.plx", "");
  WriteFile("m/two.plx", "fail ConnA 5\n");
  WriteFile("masters.json", "[" + J("m/one.plx") + "," + J("m/two.plx") + "]");
  const program_runner::RunResult run =
      Run({"-d", Win("stage"), "-s", "Plant", "--external-source-graph-db-name", Win("graph.kgx"),
           "--external-source-masterfiles", Win("masters.json"),
           "--external-source-subsets-filename", Win("subsets.json")});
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

// A master-files list the road cannot use, JSON nested too deep for it, and a subsets file that
// cannot be written each fail the road: its lines, no disclosure where the list is at fault, and
// the exit code 7.
TEST_F(ExternalSourceProgramTest, RoadFailuresEndTheRunWithSeven) {
  WriteFile("m/one.plx", "");
  const std::string masterFatal =
      "--external-source-masterfiles must be a JSON file containing an array of filenames.";
  struct Case {
    const char* what;
    const char* masters;  // null: no file
    const char* subsets;  // the subsets file
    std::vector<std::string> lines;
  } cases[] = {
      {"missing list",
       nullptr,
       "subsets.json",
       {Win("masters.json") + " - read failed", masterFatal}},
      {"malformed list",
       "[\"a\",",
       "subsets.json",
       {Win("masters.json") + " - not JSON: Line 1", masterFatal}},
      {"no array", "{\"masters\":[]}", "subsets.json", {masterFatal}},
      {"entries that are no strings",
       "[17, {}, null, [[\"x\"]], true]",
       "subsets.json",
       {"element 0 is no file name (a JSON string): 17",
        "element 4 is no file name (a JSON string): true", masterFatal}},
      {"nested too deep",
       "deep",
       "subsets.json",
       {Win("masters.json") + " - not JSON: nested deeper than 1000 levels", masterFatal}},
      {"subsets file that cannot be written", "one", "taken", {Win("taken") + " - write failed"}},
  };
  fs::create_directories(Host("taken"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Host("masters.json"));
    fs::remove(Host("graph.kgx.disclosures"));
    const std::string masters = c.masters == nullptr ? "" : c.masters;
    if (masters == "deep") {
      WriteFile("masters.json", std::string(100000, '[') + std::string(100000, ']'));
    } else if (masters == "one") {
      WriteFile("masters.json", "[" + J("m/one.plx") + "]");
    } else if (c.masters != nullptr) {
      WriteFile("masters.json", masters);
    }
    const program_runner::RunResult run =
        Run({"-d", Win("stage"), "-s", "Plant", "--external-source-graph-db-name", Win("graph.kgx"),
             "--external-source-masterfiles", Win("masters.json"),
             "--external-source-subsets-filename", Win(c.subsets)});
    const std::string output = run.out + run.err;
    EXPECT_EQ(7, run.exitCode) << output;
    for (const std::string& line : c.lines)
      EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    EXPECT_EQ(fs::exists(Host("graph.kgx.disclosures")), masters == "one") << output;
  }
}

}  // namespace
