// TesmoBridgeAssign.exe run for real: a registry file naming copies of the test table connector,
// a staging folder with documents, and the database and bridge lists the run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assign_program_fixture.h"
#include "test_support/files.h"
#include "test_support/small_tmpfs.h"

namespace fs = std::filesystem;

TEST_F(AssignProgramTest, StagingFolderWithConnectorsThatTie) {
  Install({{"ConnA", "*.plx\t4\tConnA\n*.kmx\t3\tConnA\n"},
           {"ConnB", "*.plx\t4\tConnB\n*.zfa\t2\tConnB\n", "TestTableConnector.dll", "True"},
           {"TesmoBridgeForQelt", "*.kmx\t3\tTesmoBridgeForQelt\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("stage/job/deeper/b.plx", "x");
  WriteFile("stage/job/c.kmx", "x");
  WriteFile("stage/job/d.zfa", "x");
  WriteFile("stage/job/e.txt", "x");
  WriteFile("stage/top.plx",
            "x");  // the search-below road skips files of the staging folder itself

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant"});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ(
      "Logging.config.xml not specified. Activating default logging using console provider.\n",
      run.err);
  EXPECT_NE(std::string::npos, run.out.find("ConnA and ConnB have equal affinities (4)"));
  EXPECT_EQ(
      (std::vector<std::string>{
          Win("stage/job/a.plx") + "|ConnA|4", Win("stage/job/c.kmx") + "|TesmoBridgeForQelt|3",
          Win("stage/job/d.zfa") + "|ConnB|2", Win("stage/job/deeper/b.plx") + "|ConnA|4"}),
      Assignments());
  EXPECT_EQ((std::vector<std::string>{"ConnA;" + Win("stage/job/a.plx") + ";0",
                                      "ConnA;" + Win("stage/job/deeper/b.plx") + ";0",
                                      "ConnB;" + Win("stage/job/d.zfa") + ";1",
                                      "TesmoBridgeForQelt;" + Win("stage/job/c.kmx") + ";0"}),
            SortedLines(ReadFile("stage/bridges.txt")));
  EXPECT_EQ("ConnA;" + Win("connectors/ConnA.dll") + ";2.5.0.17\n" + "ConnB;" +
                Win("connectors/ConnB.dll") + ";2.5.0.17\n" + "TesmoBridgeForQelt;" +
                Win("connectors/TesmoBridgeForQelt.dll") + ";2.5.0.17\n",
            ReadFile("stage/bridgeDetails.txt"));
  // Every answer for e.txt was 0: no recommendations either.
  EXPECT_TRUE(Query("stage/Plant.fwk-registry.db", "SELECT * FROM Recommendations").empty());
  // Nothing but the database and the two lists is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(Host("stage")))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"Plant.fwk-registry.db", "bridgeDetails.txt", "bridges.txt",
                                      "job", "top.plx"}),
            names);
}

TEST_F(AssignProgramTest, InputDocumentAndItsReferencesWithThePreferredConnector) {
  Install({{"ConnA", "*.plx\t5\tConnA\n"},
           {"ConnB", "*.xyz\t3\tConnB\n"},
           {"PelmarBridge", "*.xyz\t3\tPelmarBridge\n*.abc\t2\tPelmarBridge\n"}});
  WriteFile("stage/1_1/master.plx", "x");
  WriteFile("stage/1_1/doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"1\" FileName=\"master.plx\"/>");
  WriteFile("stage/1_1/refs.prp",
            "<References><Reference VaultID=\"1\" DocID=\"2\"/><Reference VaultID=\"1\" "
            "DocID=\"3\"/></References>");
  WriteFile("stage/1_2/ref.xyz", "x");
  WriteFile("stage/1_2/doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"2\" FileName=\"ref.xyz\"/>");
  WriteFile("stage/1_2/refs.prp",
            "<References><Reference VaultID=\"1\" DocID=\"1\"/></References>");
  WriteFile("stage/1_3/other.abc", "x");
  WriteFile("stage/1_3/doc.prp", "<ZnDoc VaultID=\"1\" DocumentID=\"3\" FileName=\"other.abc\"/>");
  WriteFile("stage/1_3/refs.prp", "<References/>");
  WriteFile("stage/9_9/unreferenced.plx", "x");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-f", Win("stage/1_1/master.plx")});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  // ConnB answers first at 3, but PelmarBridge takes the name of the master's connector, which is
  // preferred in the tie; the reference cycle back to the master searches it once.
  EXPECT_EQ((std::vector<std::string>{Win("stage/1_1/master.plx") + "|ConnA|5",
                                      Win("stage/1_2/ref.xyz") + "|ConnA|3",
                                      Win("stage/1_3/other.abc") + "|ConnA|2"}),
            Assignments());
  EXPECT_EQ(1u, Count(run.out,
                      "SearchForBridgeToAssignToDocument " + Win("stage/1_1/master.plx") + "\n"));
  EXPECT_EQ("ConnA;" + Win("connectors/ConnA.dll") + ";2.5.0.17\n",
            ReadFile("stage/bridgeDetails.txt"));
}

TEST_F(AssignProgramTest, ConnectorsThatAreNotInstalled) {
  Install({{"ConnA", "*.plx\t5\tGhost\n*.kmx\t4\tGhost\n"},
           {"ConnB", "*.plx\t2\tConnB\n*.kmx\t4\tConnB\n"},
           {"Gone", "", ""}});  // its library does not exist
  WriteFile("stage/job/a.plx", "x");
  WriteFile("stage/job/b.kmx", "x");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant"});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  // a.plx: the winner Ghost is not installed and nothing tied with it: recommendations only.
  // b.kmx: Ghost tied with ConnB, which takes the document.
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/b.kmx") + "|ConnB|4"}), Assignments());
  EXPECT_EQ(
      (std::vector<std::string>{Win("stage/job/a.plx") + "|ConnB",
                                Win("stage/job/a.plx") + "|Ghost"}),
      Query("stage/Plant.fwk-registry.db",
            "SELECT LocalFilePath, Bridge FROM Recommendations ORDER BY LocalFilePath, Bridge"));
  EXPECT_EQ("ConnB;" + Win("stage/job/b.kmx") + ";0\n", ReadFile("stage/bridges.txt"));
}

TEST_F(AssignProgramTest, UpdateAssignments) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}, {"ConnB", ""}});
  WriteFile("stage/job/a.plx", "x");
  ASSERT_EQ(0, Run({"-d", Win("stage"), "-s", "Plant"}).exitCode);
  ASSERT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3"}), Assignments());

  WriteFile("connectors/ConnB.dll.table", "*.plx\t5\tConnB\n");
  ASSERT_EQ(0, Run({"-d", Win("stage"), "-s", "Plant"}).exitCode);
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3"}), Assignments());

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "--update-assignments"});
  ASSERT_EQ(0, run.exitCode);
  EXPECT_NE(std::string::npos, run.out.find(Win("stage/job/a.plx") + " := (ConnB,5) (update)"));
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnB|5"}), Assignments());
  EXPECT_EQ("ConnB;" + Win("stage/job/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
}

TEST_F(AssignProgramTest, ProgressLines) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/b.txt", "x");
  WriteFile("stage/sub/c.plx", "x");
  WriteFile("stage/sub/d.plx", "x");
  WriteFile("stage/sub/doc.prp", "x");  // neither counted nor searched
  fs::create_directories(Host("registry"));

  // The database goes elsewhere, so that it is not one of the documents.
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-x",
                             "--write-progress-to-stdout", "--write-progress-interval=0"});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  const std::vector<std::string> lines = JsonLines(run.out);
  const std::pair<const char*, int> steps[] = {
      {"stage/a.plx", 0}, {"stage/b.txt", 25}, {"stage/sub/c.plx", 50}, {"stage/sub/d.plx", 100}};
  ASSERT_EQ(4u, lines.size()) << run.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string tail =
        "\"messageType\":\"progress\",\"phase\":\"Assignments\",\"phaseCount\":1,\"phasesPct\":0,"
        "\"step\":\"" +
        Escaped(Win(steps[i].first)) +
        "\",\"stepCount\":4,\"stepsPct\":" + std::to_string(steps[i].second) + "}";
    EXPECT_EQ(0u, lines[i].find("{\"lastUpdateTime\":")) << lines[i];
    EXPECT_EQ(lines[i].size() - tail.size(), lines[i].find(tail)) << lines[i];
  }

  // Without the flag the sub-folders are searched, without progress lines.
  const RunResult below = Run({"-d", Win("stage"), "-s", "Other", "-r", Win("registry"),
                               "--write-progress-to-stdout", "--write-progress-interval=0"});
  ASSERT_EQ(0, below.exitCode);
  EXPECT_TRUE(JsonLines(below.out).empty()) << below.out;
  EXPECT_EQ(2u, Assignments("registry/Other.fwk-registry.db").size());
}

TEST_F(AssignProgramTest, SettingsThatEndTheRunWithMinusOne) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  struct Case {
    std::vector<std::string> arguments;
    const char* logged;  // on standard output, where the console provider writes
    const char* error;   // the start of standard error
  };
  const std::string missing = Win("no such folder");
  const Case cases[] = {
      {{"-d", missing, "-s", "Plant"}, "Staging directory '", "Logging.config.xml not specified."},
      {{"-s", "Plant"},
       "Staging directory '' specified must exist.",
       "Logging.config.xml not specified."},
      {{"-d", Win("stage")},
       "Tesmo name should be specified.",
       "Logging.config.xml not specified."},
      {{"-d", Win("stage"), "-s", ""},
       "Tesmo name should be specified.",
       "Logging.config.xml not specified."},
      {{"-d", Win("stage"), "-s", "Plant", "--no-such-option"}, "", "TesmoBridgeAssign: "},
      {{"--no-such-option"}, "", "TesmoBridgeAssign: Option "},
      {{"-d", std::string(300, 'x'), "-s", "Plant"},
       "",
       "The value of --fwk-staging-dir cannot be used as a path"},
      // The -r of the registry folder forgotten: the folder is no value of any option.
      {{"-d", Win("stage"), "-s", "Stray", "-x", Win("registry")},
       "",
       "TesmoBridgeAssign: the argument '"},
      {{"-d", Win("stage"), "-s", "Plant", "-x", "--server-repository=Other"},
       "",
       "TesmoBridgeAssign: --server-repository is given twice with different values ('Plant' "
       "and 'Other')\nUsage: TesmoBridgeAssign.exe [OPTION...]\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = Run(c.arguments);
    EXPECT_EQ(-1, run.exitCode) << c.logged << c.error;
    EXPECT_NE(std::string::npos, run.out.find(c.logged)) << run.out;
    EXPECT_EQ(0u, run.err.find(c.error)) << run.err;
    if (*c.logged != 0) {
      EXPECT_NE(std::string::npos, run.err.find("Usage:\n  TesmoBridgeAssign [OPTION...]"))
          << run.err;
      EXPECT_EQ(std::string::npos,
                run.err.find("  -h, --help                    Print help\n\n\n"));
    }
  }
  EXPECT_NE(std::string::npos, Run({"-d", missing, "-s", "Plant"})
                                   .out.find("FATAL    TesmoBridgeRegistry  Staging directory '" +
                                             missing + "' specified must exist."));
  // A rejected option points to the help.
  const RunResult bad = Run({"--no-such-option"});
  EXPECT_EQ(bad.err.size() - 53,
            bad.err.find("\nRun 'TesmoBridgeAssign.exe --help' for the options.\n"))
      << bad.err;
  // The folder is shown as the command line gave it, on standard error too.
  const std::string posix = Host("no such folder").string();
  const RunResult given = Run({"-d", posix, "-s", "Plant"});
  EXPECT_NE(std::string::npos,
            given.out.find("Staging directory '" + posix + "' specified must exist."))
      << given.out;
  EXPECT_NE(std::string::npos, given.err.find("TesmoBridgeAssign: the staging folder '" + posix +
                                              "' does not exist\n"))
      << given.err;
  EXPECT_FALSE(fs::exists(Host("stage/Plant.fwk-registry.db")));
  EXPECT_FALSE(fs::exists(Host("stage/Stray.fwk-registry.db")));
  EXPECT_FALSE(fs::exists(Host("stage/bridges.txt")));
}

TEST_F(AssignProgramTest, RegistryFolderThatIsNotThereEndsWithFour) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("a file", "x");
  struct Case {
    std::string folder;  // as the command line gives it
    std::string logged;
  };
  const Case cases[] = {
      {Host("no such folder").string(),
       "the registry folder '" + Host("no such folder").string() + "' does not exist"},
      {Win("no such folder"), "the registry folder '" + Win("no such folder") + "' does not exist"},
      {Host("a file").string(),
       "the registry folder '" + Host("a file").string() + "' is not a folder"},
  };
  for (const Case& c : cases) {
    const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", c.folder});
    EXPECT_EQ(4, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("FATAL    TesmoBridgeRegistry  " + c.logged + "\n"))
        << run.out;
    EXPECT_EQ(std::string::npos, run.out.find(".lock")) << run.out;
  }
  EXPECT_FALSE(fs::exists(Host("no such folder")));
  EXPECT_FALSE(fs::exists(Host("stage/Plant.fwk-registry.db")));
}

TEST_F(AssignProgramTest, HelpEndsWithZero) {
  const RunResult run = Run({"--help", "--fwk-staging-dir"});
  // A missing value is an error even with --help; --help alone prints the help.
  EXPECT_EQ(-1, run.exitCode);
  const RunResult help = Run({"-h"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_EQ(0u,
            help.out.find(
                "TesmoBridgeAssign creates an SQL database where bridge Assignments are stored\n"
                "Usage:\n  TesmoBridgeAssign [OPTION...]\n\n  -o, --options-file <Optional>\n"));
  // The option table, then the exit codes, settings and files.
  const size_t notes = help.out.find("\n\n\nOther options:\n  --version");
  ASSERT_NE(std::string::npos, notes) << help.out;
  EXPECT_EQ(notes, help.out.find("\n\n\n"));
  EXPECT_LT(notes, help.out.find("\nExit codes:\n  0    the run completed\n"));
  EXPECT_EQ("", help.err);
}

TEST_F(AssignProgramTest, DatabaseOfANewerMajorVersionEndsWithFour) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  ASSERT_EQ(0, Run({"-d", Win("stage"), "-s", "Plant"}).exitCode);
  Query("stage/Plant.fwk-registry.db",
        "UPDATE kv_Prop SET StrData='{\"major\":2,\"minor\":0,\"sub1\":0,\"sub2\":0}' "
        "WHERE Namespace='kv_TesmoBridgeFwk' AND Name='SchemaVersion'");
  fs::remove(Host("stage/bridges.txt"));
  WriteFile("stage/job/b.plx", "x");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant"});
  EXPECT_EQ(4, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("FATAL")) << run.out;
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3"}), Assignments());
  EXPECT_FALSE(fs::exists(Host("stage/bridges.txt")));

  // A repository name that would place the database elsewhere cannot open one either.
  EXPECT_EQ(4, Run({"-d", Win("stage"), "-s", "..\\Plant"}).exitCode);
}

TEST_F(AssignProgramTest, OptionsFileWithCrLfAndByteOrderMark) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("options.txt",
            "\xEF\xBB\xBF--fwk-staging-dir=\"" + Win("stage") + "\"\r\n-s\r\nPlant\r\n\r\n-x\r\n");

  const RunResult run = Run({"-o", Win("options.txt")});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|ConnA|3"}), Assignments());

  const RunResult unreadable = Run({"-o", Win("missing.txt"), "-d", Win("stage"), "-s", "Plant"});
  EXPECT_EQ(0, unreadable.exitCode);
  std::string shown;
  for (char c : Win("missing.txt")) shown += c == '\\' ? "\\\\" : std::string(1, c);
  EXPECT_EQ(0u, unreadable.err.find("Cannot open or read options file '" + shown + "'\n"))
      << unreadable.err;
}

TEST_F(AssignProgramTest, RegistryFolderAndAConnectorWithoutVersion) {
  Install({{"TestPrintingConnector", "", "TestPrintingConnector.dll"}});
  WriteFile("stage/job/a.plx", "x");
  fs::create_directories(Host("registry"));

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win("registry")});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|TestPrintingConnector|4"}),
            Assignments("registry/Plant.fwk-registry.db"));
  EXPECT_EQ("TestPrintingConnector;" + Win("stage/job/a.plx") + ";0\n",
            ReadFile("registry/bridges.txt"));
  EXPECT_EQ("TestPrintingConnector;" + Win("connectors/TestPrintingConnector.dll") + ";\n",
            ReadFile("registry/bridgeDetails.txt"));
  EXPECT_FALSE(fs::exists(Host("stage/Plant.fwk-registry.db")));
  EXPECT_FALSE(fs::exists(Host("stage/bridges.txt")));
}

TEST_F(AssignProgramTest, NoBridgeSearchUsesTheStoredConnectors) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  ASSERT_EQ(0, Run({"-d", Win("stage"), "-s", "Plant"}).exitCode);

  Install({{"ConnB", "*.plx\t5\tConnB\n"}});
  WriteFile("stage/job/b.plx", "x");
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "--no-bridge-search"});
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ(std::string::npos, run.out.find("DiscoverInstalledBridges"));
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3",
                                      Win("stage/job/b.plx") + "|ConnA|3"}),
            Assignments());
  EXPECT_EQ("ConnA;" + Win("connectors/ConnA.dll") + ";2.5.0.17\n",
            ReadFile("stage/bridgeDetails.txt"));
}

TEST_F(AssignProgramTest, BridgeListsThatCannotBeWritten) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("stage/bridges.txt/in the way", "x");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant"});
  EXPECT_EQ(6, run.exitCode);
  EXPECT_NE(std::string::npos,
            run.out.find(Win("stage/bridges.txt") + " - error writing bridges file"))
      << run.out;
  // The line before it says why.
  EXPECT_EQ(1u, Count(run.out, "ERROR    TesmoBridgeRegistry  " + Win("stage/bridges.txt") +
                                   " - cannot be written: is a folder (Is a directory)\n"))
      << run.out;
  // The assignments are saved all the same; no temporary file stays behind.
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3"}), Assignments());
  for (const auto& entry : fs::directory_iterator(Host("stage")))
    EXPECT_NE(".tmp", entry.path().extension()) << entry.path();

  // A details list in the way: the bridges list is written whole, the old details list stays.
  fs::remove_all(Host("stage/bridges.txt"));
  WriteFile("stage/bridgeDetails.txt/in the way", "x");
  const RunResult details = Run({"-d", Win("stage"), "-s", "Plant"});
  EXPECT_EQ(6, details.exitCode);
  EXPECT_NE(std::string::npos, details.out.find(Win("stage/bridgeDetails.txt") +
                                                " - error writing bridge details file"));
  EXPECT_EQ("ConnA;" + Win("stage/job/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
}

// The program's own lines show paths as the operator gave the folders (here as POSIX paths); the
// lines the system fixes keep the Windows form the database holds.
TEST_F(AssignProgramTest, OwnLinesShowPathsAsTheOperatorGaveThem) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("stage/bridges.txt/in the way", "x");
  WriteFile("stage/bridges.txt.0123456789abcdef.tmp", "x");

  const RunResult run = Run({"-d", Host("stage").string(), "-s", "Plant"});
  EXPECT_EQ(6, run.exitCode);
  const std::string posix = Host("stage/bridges.txt").string();
  EXPECT_EQ(1u, Count(run.out, "ERROR    TesmoBridgeRegistry  " + posix + " - cannot be written: "))
      << run.out;
  EXPECT_EQ(1u, Count(run.out, "INFO     TesmoBridgeRegistry  " + posix +
                                   ".0123456789abcdef.tmp - removed: "))
      << run.out;
  // "\tmp\...\stage\bridges.txt": the folder as the database holds it, without a drive.
  const std::string held = Win("stage/bridges.txt").substr(2);
  EXPECT_EQ(1u, Count(run.out,
                      "FATAL    TesmoBridgeRegistry  " + held + " - error writing bridges file\n"))
      << run.out;
  EXPECT_EQ(1u, Count(run.out, "Creating registry file " + Win("stage").substr(2)));
}

// Work files of the lists that a killed run left beside them are removed by the next run that
// writes the lists; files of other names stay.
TEST_F(AssignProgramTest, WorkFilesOfAKilledRunAreRemoved) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  const std::string left[] = {"stage/bridges.txt.0123456789abcdef.tmp",
                              "stage/bridgeDetails.txt.fedcba9876543210.tmp"};
  for (const std::string& name : left) WriteFile(name, std::string(1 << 20, 'x'));
  WriteFile("stage/brg1A2B.tmp", "x");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  for (const std::string& name : left) {
    EXPECT_FALSE(fs::exists(Host(name))) << name;
    EXPECT_EQ(1u, Count(run.out, "INFO     TesmoBridgeRegistry  " + Win(name) +
                                     " - removed: a run was killed while it wrote this list\n"))
        << run.out;
  }
  EXPECT_TRUE(fs::exists(Host("stage/brg1A2B.tmp")));
  EXPECT_EQ("ConnA;" + Win("stage/job/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Host("stage"))) ++entries;
  EXPECT_EQ(5u, entries);  // job, the database, the two lists and the file of another name
}

TEST_F(AssignProgramTest, LoggingConfigurationFileSelectsTheLog4cxxProvider) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("log.properties",
            "log4j.rootLogger=TRACE, F\n"
            "log4j.appender.F=org.apache.log4j.FileAppender\n"
            "log4j.appender.F.File=" +
                Host("run.log").string() +
                "\n"
                "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.F.layout.ConversionPattern=%c %m%n\n");

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-l", Win("log.properties")});
  ASSERT_EQ(0, run.exitCode) << run.out << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_NE(std::string::npos, ReadFile("run.log").find("TesmoBridgeRegistry " +
                                                        Win("stage/job/a.plx") + " := (ConnA,3)"))
      << ReadFile("run.log");
  EXPECT_EQ(std::string::npos, run.out.find("TRACE    TesmoBridgeRegistry"));

  // A configuration file that does not exist is named: the console provider, logging at every
  // severity.
  const RunResult console =
      Run({"-d", Win("stage"), "-s", "Other", "-l", Win("missing.properties")});
  ASSERT_EQ(0, console.exitCode);
  EXPECT_EQ("Logging configuration file '" + Win("missing.properties") +
                "' does not exist. Activating default logging using console provider.\n",
            console.err);
  EXPECT_NE(std::string::npos,
            console.out.find("TRACE    TesmoBridgeRegistry  DiscoverInstalledBridges\n"));
}

// A logging configuration that cannot be used is named on standard error (after the reason the
// provider gives) and the run logs to the console instead, at every severity of its namespaces.
TEST_F(AssignProgramTest, LoggingConfigurationThatCannotBeUsedFallsBackToTheConsole) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  std::filesystem::create_directories(Host("folder.log"));
  WriteFile("readonly.log", "");
  std::filesystem::permissions(Host("readonly.log"), std::filesystem::perms::owner_read);
  auto fileAppender = [this](const std::string& file) {
    return "log4j.rootLogger=TRACE, F\n"
           "log4j.appender.F=org.apache.log4j.FileAppender\n"
           "log4j.appender.F.File=" +
           Host(file).string() +
           "\n"
           "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n";
  };
  const struct {
    const char* config;
    std::string text;
    std::string reason;
  } cases[] = {
      {"broken.xml", "this is not XML\n", "cannot be read"},
      {"folder.properties", fileAppender("folder.log"), "names a log file that cannot be used"},
      {"readonly.properties", fileAppender("readonly.log"), "names a log file that cannot be used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(c.config, c.text);
    const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-l", Win(c.config)});
    ASSERT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("kovranelog4cxxR02: the logging configuration '" +
                                              Win(c.config) + "' " + c.reason + "\n"))
        << run.err;
    EXPECT_NE(
        std::string::npos,
        run.err.find("Logging configuration file '" + Win(c.config) +
                     "' cannot be used. Activating default logging using console provider.\n"))
        << run.err;
    EXPECT_NE(std::string::npos,
              run.out.find("TRACE    TesmoBridgeRegistry  DiscoverInstalledBridges\n"));
    EXPECT_EQ("ConnA;" + Win("stage/job/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
  }
}

// A split console that cannot start (here: no terminal, as in a service or a pipeline) says why,
// and the run logs to the plain console instead.
TEST_F(AssignProgramTest, SplitConsoleThatCannotStartFallsBackToTheConsole) {
  if (!std::filesystem::exists("/usr/bin/setsid")) GTEST_SKIP() << "setsid is not installed";
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  ASSERT_TRUE(platform::SetEnv("KOVRANE_SPLIT_CONSOLE_LOG", "TesmoBridgeRegistry,default"));
  const RunResult run = program_runner::RunProgram(
      "/usr/bin/setsid", {"-w", KOVRANE_ASSIGN_PROGRAM, "-d", Win("stage"), "-s", "Plant"});
  platform::UnsetEnv("KOVRANE_SPLIT_CONSOLE_LOG");
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ(
      "Logging.config.xml not specified. Activating default logging using console provider.\n"
      "SplitConsoleProvider: the split console cannot start: the process has no terminal\n"
      "The split console cannot start. Activating default logging using console provider.\n",
      run.err);
  EXPECT_NE(std::string::npos,
            run.out.find("TRACE    TesmoBridgeRegistry  DiscoverInstalledBridges\n"));
}

// A full disk under the log4cxx provider loses the log lines, says so once, and the run goes on to
// its end: the database and the bridge lists are written.
TEST_F(AssignProgramTest, FullLogDiskUnderLog4cxxEndsNothing) {
  test_support::SmallTmpfs disk;
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  ASSERT_TRUE(test_support::WriteFile(disk / "filler", std::string(16 * 4096, 'f')));
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  WriteFile("log.properties",
            "log4j.rootLogger=TRACE, F\n"
            "log4j.appender.F=org.apache.log4j.FileAppender\n"
            "log4j.appender.F.File=" +
                (disk / "run.log").string() +
                "\n"
                "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                "log4j.appender.F.layout.ConversionPattern=%c %m%n\n");
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-l", Win("log.properties")});
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_EQ("kovranelog4cxxR02: lines cannot be written to the log file '" +
                (disk / "run.log").string() +
                "' (disk full (No space left on device)); they are counted until one can be "
                "written again\n",
            run.err);
  EXPECT_EQ("ConnA;" + Win("stage/job/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|3"}), Assignments());
}

namespace {

// The text after `marker` on each line of `text` that has it.
std::vector<std::string> After(const std::string& text, const std::string& marker) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) found.push_back(line.substr(at + marker.size()));
  }
  return found;
}

std::string WithoutLongPathPrefix(const std::string& path) {
  return path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
}

}  // namespace

// Six nested folders of 190 characters below the staging folder: the entries whose path no longer
// fits a file name are left out with one error line each, nothing outside the staging folder is
// walked or asked about, and every document within reach is assigned.
TEST_F(AssignProgramTest, LongNestingStaysInsideTheStagingFolder) {
  Install({{"ConnA", "*.plx\t4\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  std::string folder = "stage";
  std::vector<std::string> reachable = {Win("stage/a.plx")};
  for (int level = 0; level < 6; ++level) {
    folder += "/" + std::string(190, 'n');
    const std::string document = folder + "/d" + std::to_string(level) + ".plx";
    WriteFile(document, "x");
    // A path composed in 1,040 characters or more (with its long-path prefix) is too long.
    const std::string path = Win(document);
    if (path.size() + (path.size() >= 248 ? 4 : 0) < 1040) reachable.push_back(path);
  }
  ASSERT_LT(reachable.size(), 7u);  // the deepest document lies out of reach
  fs::create_directories(Host("registry"));

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-x"});
  ASSERT_EQ(0, run.exitCode) << run.err;
  const std::string stage = Win("stage") + "\\";
  for (const char* marker :
       {"SearchForBridgeToAssignToDocument ", "SearchForBridgesToAssignToDocumentsInDir "}) {
    const std::vector<std::string> paths = After(run.out, marker);
    EXPECT_FALSE(paths.empty()) << marker;
    for (const std::string& path : paths)
      EXPECT_EQ(0u, (WithoutLongPathPrefix(path) + "\\").find(stage)) << path.substr(0, 80);
  }
  // (The line is cut at the logger's message size: its long folder does not end in it.)
  EXPECT_EQ(1u, Count(run.out, "ERROR    TesmoBridgeRegistry  Folder entry \"" +
                                   std::string(190, 'n') + "\" in " + "\\\\?\\" +
                                   Win(folder.substr(0, folder.rfind('/'))).substr(0, 200)));

  std::vector<std::string> expected;
  for (const std::string& path : reachable)
    expected.push_back((path.size() >= 248 ? "\\\\?\\" : "") + path + "|ConnA|4");
  std::vector<std::string> assigned = Assignments("registry/Plant.fwk-registry.db");
  std::sort(expected.begin(), expected.end());
  std::sort(assigned.begin(), assigned.end());
  EXPECT_EQ(expected, assigned);
}

// A link back to the staging folder (the loop "sub\up" -> ".."), to the machine's root or above
// is not followed and is named once; a link to a folder elsewhere is walked, once however many
// links lead there. Each document is recorded once.
TEST_F(AssignProgramTest, LinksBackUpAreNotFollowed) {
  Install({{"ConnA", "*.plx\t4\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/sub/b.plx", "x");
  WriteFile("outside/c.plx", "x");
  fs::create_directory_symlink("..", Host("stage/sub/up"));
  fs::create_directory_symlink("/", Host("stage/sub/root"));
  fs::create_directory_symlink(Host(""), Host("stage/sub/above"));
  fs::create_directory_symlink(Host("outside"), Host("stage/sub/out1"));
  fs::create_directory_symlink(Host("outside"), Host("stage/sub/out2"));
  fs::create_directories(Host("registry"));

  for (const bool inStaging : {true, false}) {  // the search in the staging folder, and below it
    SCOPED_TRACE(inStaging);
    const std::string repository = inStaging ? "In" : "Below";
    std::vector<std::string> arguments = {"-d",       Win("stage"), "-s",
                                          repository, "-r",         Win("registry")};
    if (inStaging) arguments.push_back("-x");
    const RunResult run = Run(arguments);
    ASSERT_EQ(0, run.exitCode) << run.out;
    std::vector<std::string> expected = {Win("stage/sub/b.plx") + "|ConnA|4",
                                         Win("stage/sub/out1/c.plx") + "|ConnA|4"};
    if (inStaging) expected.insert(expected.begin(), Win("stage/a.plx") + "|ConnA|4");
    EXPECT_EQ(expected, Assignments("registry/" + repository + ".fwk-registry.db"));
    for (const char* link : {"above", "root", "up"})
      EXPECT_EQ(
          1u,
          Count(
              run.out,
              "WARNING  TesmoBridgeRegistry  " + Win(std::string("stage/sub/") + link) +
                  " - this link leads back to the folder being walked or above it: not followed\n"))
          << link;
    EXPECT_EQ(1u,
              Count(run.out, "WARNING  TesmoBridgeRegistry  " + Win("stage/sub/out2") +
                                 " - this link leads to a folder walked already: not followed\n"));
  }
}

// First runs started at once on an empty registry folder: none deletes or replaces the database
// another is making, every run ends with 0 and the one database holds every assignment, whole.
TEST_F(AssignProgramTest, FirstRunsAtOnceShareOneWholeDatabase) {
  Install({{"ConnA", "*.plx\t4\tConnA\n*.kmx\t3\tConnA\n"}});
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string document = "stage/" + std::string(i % 2 ? "a" : "b") + "/d" +
                                 std::to_string(i) + (i % 3 ? ".plx" : ".kmx");
    WriteFile(document, "x");
    expected.push_back(Win(document) + "|ConnA|" + (i % 3 ? "4" : "3"));
  }
  std::sort(expected.begin(), expected.end());

  int round = 0;
  for (const int runs : {3, 5}) {
    for (int repeat = 0; repeat < 6; ++repeat, ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(runs) + " runs");
      const std::string registry = "registry" + std::to_string(round);
      fs::create_directories(Host(registry));
      std::vector<RunResult> results(runs);
      std::vector<std::thread> threads;
      for (int i = 0; i < runs; ++i)
        threads.emplace_back([&, i] {
          results[i] = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win(registry), "-x"});
        });
      for (std::thread& thread : threads) thread.join();
      for (const RunResult& result : results) EXPECT_EQ(0, result.exitCode) << result.out;
      const std::string db = registry + "/Plant.fwk-registry.db";
      std::vector<std::string> assigned = Assignments(db);
      std::sort(assigned.begin(), assigned.end());
      EXPECT_EQ(expected, assigned);
      EXPECT_EQ((std::vector<std::string>{"ok"}), Query(db, "PRAGMA integrity_check"));
      EXPECT_FALSE(fs::exists(Host(db + ".lock")));
    }
  }
}

// A database that cannot be written: every assignment that fails is named, the run counts them
// once at the end and ends with 5, and the database keeps what it held.
TEST_F(AssignProgramTest, ReadOnlyDatabaseEndsWithFive) {
  Install({{"ConnA", "*.plx\t4\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  fs::create_directories(Host("registry"));
  const std::vector<std::string> arguments = {"-d", Win("stage"),    "-s", "Plant",
                                              "-r", Win("registry"), "-x"};
  ASSERT_EQ(0, Run(arguments).exitCode);
  WriteFile("stage/b.plx", "x");
  WriteFile("stage/c.plx", "x");

  // Immutable where the file system lets root say so, else without write permission.
  const std::string db = Host("registry/Plant.fwk-registry.db").string();
  struct Immutable {
    std::string path;
    bool set;
    ~Immutable() {
      if (set) program_runner::RunProgram("/usr/bin/chattr", {"-i", path});
    }
  } immutable{db, program_runner::RunProgram("/usr/bin/chattr", {"+i", db}).exitCode == 0};
  if (!immutable.set)
    fs::permissions(db, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  if (std::ofstream(db, std::ios::app)) GTEST_SKIP() << "this user may write to any file";

  const RunResult run = Run(arguments);
  EXPECT_EQ(5, run.exitCode) << run.out;
  for (const char* name : {"stage/b.plx", "stage/c.plx"})
    EXPECT_EQ(1u, Count(run.out, "ERROR    TesmoBridgeRegistry  " + Win(name) +
                                     " - the assignment to ConnA could not be written: attempt to "
                                     "write a readonly database (result 8)\n"))
        << run.out;
  EXPECT_EQ(
      1u, Count(run.out, "FATAL    TesmoBridgeRegistry  " + Win("registry/Plant.fwk-registry.db") +
                             " - 2 rows of this run could not be written\n"));
  EXPECT_EQ(1u, Count(run.out, "rows of this run could not be written"));
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|ConnA|4"}),
            Assignments("registry/Plant.fwk-registry.db"));
}

// Names the system cannot carry are left out, each with one warning that shows it in printable
// form, even when the documents are counted first for the progress lines.
TEST_F(AssignProgramTest, SkippedNamesAreNamedOnce) {
  Install({{"ConnA", "*.plx\t4\tConnA\n"}});
  WriteFile("stage/job/a.plx", "x");
  for (const char* name : {"q\"b.plx", "bs\\c.plx", "lf\nd.plx", "bad\xff.plx", "cr\re.plx"})
    WriteFile(std::string("stage/job/") + name, "x");
  WriteFile("stage/job/trailing.plx ", "x");
  fs::create_directories(Host("registry"));

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-x",
                             "--write-progress-to-stdout", "--write-progress-interval=0"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  for (const char* shown :
       {"q\\x22b.plx", "bs\\x5Cc.plx", "lf\\x0Ad.plx", "bad\\xFF.plx", "cr\\x0De.plx"})
    EXPECT_EQ(1u, Count(run.out, std::string("WARNING  TesmoBridgeRegistry  Folder entry \"") +
                                     shown + "\" in " + Win("stage/job") +
                                     " skipped: its name cannot be carried\n"))
        << shown;
  EXPECT_EQ(1u, Count(run.out,
                      "ERROR    TesmoBridgeRegistry  Folder entry \"trailing.plx \" in " +
                          Win("stage/job") +
                          " skipped: its path is too long for a file name or cannot be formed\n"));
  EXPECT_EQ((std::vector<std::string>{Win("stage/job/a.plx") + "|ConnA|4"}),
            Assignments("registry/Plant.fwk-registry.db"));
  EXPECT_EQ(1u, JsonLines(run.out).size());  // one document counted, one searched
}
