// TesmoBridgeAssign.exe on the affinity-database road: connectors installed through the registry
// file, each a copy of the connector that fills the affinity database from inside its host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "bridge_assign/affinity_db/affinity_json.h"
#include "bridge_assign/affinity_db/source_subset.h"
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
    ASSERT_TRUE(WriteRegistry(BridgeKey("Alpha") + RegistryValue("BridgeLibraryPath", library) +
                              "\r\n" + BridgeKey("Beta") +
                              RegistryValue("BridgeLibraryPath", Win("connectors/Beta.dll")) +
                              RegistryValue("AffinityLibraryPath", library) + "\r\n"));

    // master -> refs/child (a reference back to the master); the child refers to a sheet.
    WriteFile("stage/master.plx",
              "model root 0 0 0 Master root\naffinity Alpha 4\naffinity Beta 2\n"
              "attach root refs/child.plx m1 the child\n");
    WriteFile("stage/refs/child.plx",
              "model m1 10 0 0\naffinity Beta 5\nattach m1 ../master.plx root back\nrefers "
              "../sheet.plx\n");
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
  const std::vector<std::string> common{"-d", Win("stage"),    "-s", "Plant",
                                        "-r", Win("registry"), "-f", master};

  // A database name the host would not take for an affinity database is refused: the road fails.
  std::vector<std::string> arguments = common;
  arguments.insert(arguments.end(), {"-a", "project.sqlite"});
  program_runner::RunResult run = Run(arguments);
  EXPECT_EQ(7, run.exitCode);
  EXPECT_NE(std::string::npos,
            run.out.find("The --affinity-db-name project.sqlite must have the extension db."))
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
  for (const std::string& row :
       Query("SELECT Bridge, Affinity, TesmoBridgeSourceSubset FROM SubTreeAssignment")) {
    const size_t json = row.find('{');
    TesmoBridgeSourceSubset subset(TesmoBridgeJson::ParseJson(row.substr(json)));
    std::string text = row.substr(0, json) + subset.GetParentFile().GetNameUtf8() + "|";
    for (const KvFileName& file : subset.GetAllFiles()) text += file.GetNameUtf8() + ";";
    subtrees.push_back(text);
  }
  EXPECT_EQ((std::vector<std::string>{"Alpha|4||" + master + ";",
                                      "Beta|5|" + master + "|" + child + ";" + sheet + ";"}),
            subtrees);
}

// An affinity database the road cannot read, or whose connector parameters nest too deep for
// JSON, fails the road: its line, and the exit code 7.
TEST_F(AssignAffinityRoadTest, RoadFailuresEndTheRunWithSeven) {
  const std::string master = Win("stage/master.plx");
  const std::vector<std::string> common{"-d", Win("stage"),
                                        "-s", "Plant",
                                        "-r", Win("registry"),
                                        "-f", master,
                                        "-a", Win("registry/project.db")};
  // A whole database of a first run, for the cases that start from one.
  ASSERT_EQ(0, Run(common).exitCode);
  const std::string whole = ReadFile("registry/project.db");
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* what;
    std::string database;  // the bytes of project.db before the run
    const char* sql;       // then run on it, when not null
    bool subtrees;
    std::string line;
  } cases[] = {
      {"no SQLite file", "not a database at all, just some text", nullptr, false,
       Win("registry/project.db") + " - not found or could not be opened"},
      {"empty", "", nullptr, false,
       Win("registry/project.db") + " - not found or could not be opened"},
      {"truncated", whole.substr(0, 4096), nullptr, false,
       Win("registry/project.db") + " - not found or could not be opened"},
      {"lacking a table", whole, "DROP TABLE Affinity", false,
       Win("registry/project.db") + " - no affinity database: the table Affinity is missing"},
      {"parameters nested too deep", whole, nullptr, true,
       "\"" + master +
           "\" - the parameters of Alpha cannot be read: nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("registry/project.db", c.database);
    if (c.sql != nullptr) ProgramTest::Query("registry/project.db", c.sql);
    if (c.subtrees)
      ProgramTest::Query("registry/project.db",
                         "UPDATE Affinity SET JsonData='" + deep + "' WHERE Level=4");
    std::vector<std::string> arguments = common;
    if (c.subtrees) arguments.push_back("--subtree-assignments");
    const program_runner::RunResult run = Run(arguments);
    EXPECT_EQ(7, run.exitCode) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << run.out;
  }
}

// A connector that writes its rows (level 9) and then aborts is logged and left out: the run
// assigns as if it had disclosed nothing.
TEST_F(AssignAffinityRoadTest, ACrashingConnectorIsLeftOut) {
  fs::copy_file(KOVRANE_FAILING_CONNECTOR, Host("connectors/Crashy.dll"));
  const std::string library =
      platform::Utf16ToUtf8(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR));
  ASSERT_TRUE(WriteRegistry(BridgeKey("Alpha") + RegistryValue("BridgeLibraryPath", library) +
                            "\r\n" + BridgeKey("Crashy") +
                            RegistryValue("BridgeLibraryPath", Win("connectors/Crashy.dll")) +
                            "\r\n"));
  const std::string master = Win("stage/master.plx");
  for (const bool subtrees : {false, true}) {
    SCOPED_TRACE(subtrees ? "subtrees" : "assignments");
    std::vector<std::string> arguments{"-d", Win("stage"), "-s", "Plant",     "-r", Win("registry"),
                                       "-f", master,       "-a", "project.db"};
    if (subtrees) arguments.push_back("--subtree-assignments");
    const program_runner::RunResult run = Run(arguments);
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("Connector Crashy (" + Win("connectors/Crashy.dll") +
                                              ") - DiscloseFilesAndAffinities file = " + master +
                                              " failed with status=0xffffffff"))
        << run.out;
    EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4"}),
              Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                    "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge AND a.SourceFile = '" +
                    master + "'"));
    EXPECT_EQ((std::vector<std::string>{"Crashy"}),
              Query("SELECT Bridge FROM DiscloseNotSupported"));
    EXPECT_TRUE(ProgramTest::Query("registry/project.db", "SELECT * FROM Affinity WHERE Level = 9")
                    .empty());
  }
}
// KOVRANE_DISCLOSE_TIMEOUT_SECONDS sets how long a disclose host may run: a hanging connector is
// ended after it and left out. A value that is no whole number is ignored with a warning.
TEST_F(AssignAffinityRoadTest, DiscloseTimeOutSetting) {
  fs::copy_file(KOVRANE_FAILING_CONNECTOR, Host("connectors/Hangy.dll"));
  const std::string library =
      platform::Utf16ToUtf8(platform::FromHostPath(KOVRANE_AFFINITY_CONNECTOR));
  ASSERT_TRUE(WriteRegistry(BridgeKey("Alpha") + RegistryValue("BridgeLibraryPath", library) +
                            "\r\n" + BridgeKey("Hangy") +
                            RegistryValue("BridgeLibraryPath", Win("connectors/Hangy.dll")) +
                            "\r\n"));
  const std::string master = Win("stage/master.plx");
  const std::vector<std::string> arguments{
      "-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-f", master, "-a", "project.db"};
  // Long enough for the connector that discloses as it should, in a sanitizer build too.
  ASSERT_TRUE(platform::SetEnv("KOVRANE_DISCLOSE_TIMEOUT_SECONDS", "010"));
  program_runner::RunResult run = Run(arguments);
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_NE(std::string::npos, run.out.find(Win("connectors/Hangy.dll") + " - disclosure of " +
                                            master + " ran past 10000 ms and was ended"))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("Connector Hangy (" + Win("connectors/Hangy.dll") +
                                            ") - DiscloseFilesAndAffinities file = " + master +
                                            " failed with status=0xffffffff"))
      << run.out;
  EXPECT_EQ((std::vector<std::string>{master + "|Alpha|4"}),
            Query("SELECT a.SourceFile, b.Name, a.Affinity FROM fwk_BridgeAssignments a, "
                  "fwk_InstalledBridges b WHERE b.ROWID = a.Bridge AND a.SourceFile = '" +
                  master + "'"));

  // Values that are ignored; these runs have a registry of their own, without the hanging
  // connector.
  ASSERT_TRUE(
      WriteRegistry(BridgeKey("Alpha") + RegistryValue("BridgeLibraryPath", library) + "\r\n"));
  fs::create_directories(root_ / "plain");
  const std::vector<std::string> plain{"-d",         Win("stage"), "-s",   "Plant", "-r",
                                       Win("plain"), "-f",         master, "-a",    "project.db"};
  for (const std::string value : {"", "abc", "-5", "1.5", " 2", "31622401", "x\ty"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(platform::SetEnv("KOVRANE_DISCLOSE_TIMEOUT_SECONDS", value));
    run = Run(plain);
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    const std::string shown = value == "x\ty" ? "x?y" : value;
    EXPECT_NE(std::string::npos,
              run.out.find("KOVRANE_DISCLOSE_TIMEOUT_SECONDS='" + shown +
                           "' is no whole number of seconds from 0 to 31622400: the time-out stays "
                           "1800 s"))
        << run.out;
  }
  platform::UnsetEnv("KOVRANE_DISCLOSE_TIMEOUT_SECONDS");
}
#endif
