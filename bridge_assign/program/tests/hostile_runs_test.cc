// TesmoBridgeAssign.exe run for real against what others can do to it: files another user plants
// in shared folders, connectors that misbehave, limits on descriptors and processes, a disk that
// fills, folders that change during the walk, and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <kovrane/platform/environment.h>
#include "assign_program_fixture.h"
#include "test_support/files.h"
#include "test_support/other_user.h"
#include "test_support/small_tmpfs.h"

namespace {

using test_support::kOtherUser;

// Runs `plant` in a child process as another user (when this one is root) and tells whether it
// did all it was asked.
::testing::AssertionResult AsOtherUser(const std::function<bool()>& plant) {
  const int result = test_support::RunAsOtherUser([&] { return plant() ? 0 : 1; });
  if (result != 0)
    return ::testing::AssertionFailure() << "the other user could not plant: " << result;
  return ::testing::AssertionSuccess();
}

// 0 when the process is gone or a zombie waiting for whoever adopted it.
bool Ended(int pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class HostileRunTest : public AssignProgramTest {
 protected:
  void TearDown() override { platform::UnsetEnv("KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS"); }
  // The pid written to `<relative>` by a connector's copy or its hang.
  int PidIn(const std::string& relative) const {
    const std::string text = ReadFile(relative);
    return text.empty() ? 0 : std::stoi(text);
  }
  static std::string Line(const char* severity, const std::string& text) {
    std::string padded = severity;
    padded.resize(9, ' ');
    return padded + "TesmoBridgeRegistry  " + text + "\n";
  }
};

}  // namespace

// Files that another user puts where the registry database goes (a shared folder): a database of
// theirs (naming their own library), links at its name, a FIFO as its journal. Each is refused
// with one line naming it, the run ends with 4, and nothing is written through them.
TEST_F(HostileRunTest, PlantedRegistryFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user are planted by root's child";
  Install({{"Good", "*.plx\t3\tGood\n"}});
  WriteFile("stage/a.plx", "x");
  fs::create_directories(Host("shared"));
  fs::permissions(Host("shared"), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(Host("private"));
  fs::create_directories(Host("model"));
  // A valid database, made by a run of this user elsewhere, and copied by the other user.
  const std::vector<std::string> modelRun = {"-d", Win("stage"), "-s", "Plant",
                                             "-r", Win("model"), "-x"};
  const mode_t umask = ::umask(0);
  ASSERT_EQ(0, Run(modelRun).exitCode);
  ::umask(umask);
  // Made with the umask cleared: no one but its owner may write it all the same.
  EXPECT_EQ(fs::status(Host("model/Plant.fwk-registry.db")).permissions() &
                (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  const std::string model = ReadFile("model/Plant.fwk-registry.db");
  const std::string db = Host("shared/Plant.fwk-registry.db").string();

  struct Case {
    const char* what;
    bool byOtherUser;  // else by this user
    std::function<bool()> plant;
    std::string reason;
  };
  const std::string link = "it is a symbolic link (links are not followed)";
  auto copyWithMode = [&](mode_t mode) {
    std::ofstream(db, std::ios::binary) << model;
    return ::chmod(db.c_str(), mode) == 0;
  };
  const Case cases[] = {
      {"their database", true, [&] { return copyWithMode(0666); },
       "it belongs to another user (it must belong to root or to this user)"},
      {"their database, closed to others", true, [&] { return copyWithMode(0644); },
       "it belongs to another user (it must belong to root or to this user)"},
      {"this user's database that others may write", false, [&] { return copyWithMode(0666); },
       "its group or others may write to it (allow writing to its owner only)"},
      {"a link into a private folder", true,
       [&] { return ::symlink(Host("private/made.db").c_str(), db.c_str()) == 0; }, link},
      {"a link onto another database", true,
       [&] { return ::symlink(Host("model/Plant.fwk-registry.db").c_str(), db.c_str()) == 0; },
       link},
  };
  const std::vector<std::string> arguments = {"-d", Win("stage"),  "-s", "Plant",
                                              "-r", Win("shared"), "-x"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.byOtherUser) {
      ASSERT_TRUE(AsOtherUser(c.plant));
    } else {
      ASSERT_TRUE(c.plant());
    }
    const RunResult run = Run(arguments);
    EXPECT_EQ(4, run.exitCode) << run.out;
    EXPECT_EQ(1u,
              Count(run.out, Line("FATAL", Win("shared/Plant.fwk-registry.db") +
                                               " - this registry file is refused: " + c.reason)))
        << run.out;
    EXPECT_EQ(0u, Count(run.out, "DiscoverInstalledBridges"));
    fs::remove(Host("shared/Plant.fwk-registry.db"));
  }
  EXPECT_FALSE(fs::exists(Host("private/made.db")));
  EXPECT_EQ(model, ReadFile("model/Plant.fwk-registry.db"));
  EXPECT_FALSE(fs::exists(Host("shared/bridges.txt")));

  // This user's own database with a FIFO as its journal: refused at once, no wait.
  ASSERT_EQ(0, Run(arguments).exitCode);
  ASSERT_TRUE(AsOtherUser([&] { return ::mkfifo((db + "-journal").c_str(), 0666) == 0; }));
  const RunResult fifo = Run(arguments);
  EXPECT_EQ(4, fifo.exitCode);
  EXPECT_EQ(1u,
            Count(fifo.out, Line("FATAL", Win("shared/Plant.fwk-registry.db-journal") +
                                              " - this registry file is refused: it is a FIFO")));
}

// Connectors that fork, hang, answer twice or without a name: every document gets the answer
// that belongs to it, hung hosts are ended with what they left running (however long that would
// hold the reply pipe), a connector that failed twice is named once with the documents decided
// without it, and no process of a connector outlives the run (the run's standard error, read to
// its end here, closes with it).
TEST_F(HostileRunTest, MisbehavingConnectors) {
  Install(
      {{"ConnT", "*.plx\t2\tConnT\n"}, {"TestHostileConnector", "", "TestHostileConnector.dll"}});
  for (const char* name :
       {"a.plx", "blank.plx", "forkboth.plx", "leftover.plx", "lingerhang.plx", "m.plx"})
    WriteFile(std::string("stage/") + name, "x");
  ASSERT_TRUE(platform::SetEnv("KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS", "2"));
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-x"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ((std::vector<std::string>{
                Win("stage/a.plx") + "|TestHostileConnector|3", Win("stage/blank.plx") + "|ConnT|2",
                Win("stage/forkboth.plx") + "|TestHostileConnector|3",
                Win("stage/leftover.plx") + "|TestHostileConnector|3",
                Win("stage/lingerhang.plx") + "|ConnT|2", Win("stage/m.plx") + "|ConnT|2"}),
            Assignments());
  const std::string hostile = Win("connectors/TestHostileConnector.dll");
  EXPECT_EQ(
      1u, Count(run.out, Line("WARNING", hostile + " - answered 4 for " + Win("stage/blank.plx") +
                                             " without a connector name: the answer is not used")));
  EXPECT_EQ(2u, Count(run.out, Line("ERROR", hostile + " - gave no answer within 2000 ms on " +
                                                 Win("stage/lingerhang.plx") + " and was ended")));
  EXPECT_EQ(0u, Count(run.out, "has crashed on " + Win("stage/m.plx")));
  EXPECT_EQ(
      1u,
      Count(run.out,
            Line("ERROR",
                 hostile +
                     " - was dropped after failing twice: 2 documents were decided without it")));
  EXPECT_EQ(1u, Count(run.out, "was dropped"));
  EXPECT_TRUE(Ended(PidIn("stage/leftover.plx.copy")));
  EXPECT_TRUE(Ended(PidIn("stage/lingerhang.plx.copy")));
}

// A connector in a folder that everyone may write (mode 1777): a host program that another user
// put beside it is not run, a line names it and why, and the program's own host asks the
// connector.
TEST_F(HostileRunTest, AnAffinityHostPlantedBesideAConnectorIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host is planted by root's child as another user";
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  fs::permissions(Host("connectors"), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(Host("marks"));
  fs::permissions(Host("marks"), fs::perms::all);
  const fs::path planted = Host("connectors/TesmoBridgeGetAffinityHost.exe");
  ASSERT_TRUE(AsOtherUser([&] {
    const std::string script = "#!/bin/sh\necho ran > " + Host("marks/ran").string() + "\n";
    return test_support::WriteFile(planted, script) && ::chmod(planted.c_str(), 0755) == 0;
  }));
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-x"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_FALSE(fs::exists(Host("marks/ran")));
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|ConnA|3"}), Assignments());
  EXPECT_LE(1u,
            Count(run.out, Line("WARNING", "The affinity host '" +
                                               Win("connectors/TesmoBridgeGetAffinityHost.exe") +
                                               "' beside the connector is not run: it belongs "
                                               "to another user (it must belong to root or to "
                                               "this user); the one of the program is used")))
      << run.out;
}

// Far more connectors than the descriptor limit allows hosts: the hosts are ended and started
// again as they are needed, so every connector is asked about every document and the one that
// answers highest wins.
TEST_F(HostileRunTest, MoreConnectorsThanTheDescriptorLimitAllowsHosts) {
  std::vector<Connector> connectors;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "Conn" + std::to_string(i);
    connectors.push_back({name, "*.plx\t" + std::to_string(i == 23 ? 5 : 1) + "\t" + name + "\n"});
  }
  Install(connectors);
  for (const char* name : {"a.plx", "b.plx"}) WriteFile(std::string("stage/") + name, "x");
  const RunResult run = program_runner::RunProgram(
      "/usr/bin/prlimit",
      {"--nofile=30", "--", KOVRANE_ASSIGN_PROGRAM, "-d", Win("stage"), "-s", "Plant", "-x"});
  ASSERT_EQ(0, run.exitCode) << run.out.substr(0, 4000);
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|Conn23|5",
                                      Win("stage/b.plx") + "|Conn23|5"}),
            Assignments());
  EXPECT_EQ(0u, Count(run.out, "not found or could not be executed"));
  EXPECT_EQ(1u, Count(run.out,
                      "affinity hosts can run at once (other error (Too many open files)): hosts "
                      "are ended and started again as they are needed"));
}

// Limits on processes for the user who runs (a user of its own here, so no other process counts
// against it): with room for one host only, hosts take turns and a hung one is still ended on
// time (no thread is needed for that); with no room at all, the run stops with the cause and 8
// and assigns nothing it could not ask every connector about.
TEST_F(HostileRunTest, ProcessLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limits are tried as another user";
  // One user per test process: the limit counts every process of the user on the machine, so
  // this test run at the same time by another suite must not share it.
  const uid_t limitedUser = 100000 + static_cast<uid_t>(::getpid());
  Install(
      {{"ConnA", "*.plx\t3\tConnA\n"}, {"TestHostileConnector", "", "TestHostileConnector.dll"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/hang.plx", "x");
  ASSERT_EQ(::chown(Host("stage").c_str(), limitedUser, limitedUser), 0);
  ASSERT_TRUE(platform::SetEnv("KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS", "1"));
  struct Case {
    const char* processes;
    int exitCode;
    std::vector<std::string> assignments;
  };
  const Case cases[] = {
      {"2", 0, {Win("stage/a.plx") + "|ConnA|3", Win("stage/hang.plx") + "|ConnA|3"}},
      {"1", 8, {}},
  };
  // The leak check of a sanitizer build needs a thread of its own at the exit, which the limit
  // refuses.
  const std::optional<std::string> sanitizer = platform::GetEnv("ASAN_OPTIONS");
  ASSERT_TRUE(platform::SetEnv("ASAN_OPTIONS",
                               (sanitizer ? *sanitizer + ":" : std::string()) + "detect_leaks=0"));
  struct RestoreSanitizer {
    const std::optional<std::string>& value;
    ~RestoreSanitizer() {
      value ? platform::SetEnv("ASAN_OPTIONS", *value) : platform::UnsetEnv("ASAN_OPTIONS");
    }
  } restore{sanitizer};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.processes);
    const std::string registry = std::string("registry") + c.processes;
    fs::create_directories(Host(registry));
    ASSERT_EQ(::chown(Host(registry).c_str(), limitedUser, limitedUser), 0);
    const std::string user = std::to_string(limitedUser);
    const RunResult run = program_runner::RunProgram(
        "/usr/bin/setpriv",
        {"--reuid=" + user, "--regid=" + user, "--clear-groups", "/usr/bin/prlimit",
         std::string("--nproc=") + c.processes, "--", KOVRANE_ASSIGN_PROGRAM, "-d", Win("stage"),
         "-s", "Plant", "-r", Win(registry), "-x"});
    EXPECT_EQ(c.exitCode, run.exitCode) << run.out;
    EXPECT_EQ(c.assignments, Assignments(registry + "/Plant.fwk-registry.db"));
    EXPECT_EQ(0u, Count(run.out, "not found or could not be executed"));
    if (c.exitCode == 8) {
      EXPECT_EQ(1u, Count(run.out, Line("FATAL", Win("connectors/ConnA.dll") +
                                                     " - no host can be started for it: other "
                                                     "error (Resource temporarily unavailable). "
                                                     "The run stops: not every connector could be "
                                                     "asked about the documents left.")))
          << run.out;
    } else {
      EXPECT_EQ(2u, Count(run.out, " - gave no answer within 1000 ms on " + Win("stage/hang.plx") +
                                       " and was ended"));
    }
  }
}

// A disk that fills during the run: the database undoes what it held since the last save, and
// the count at the end is the true number of rows missing from it.
TEST_F(HostileRunTest, AFullDiskReportsTheTrueCountOfRowsMissing) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  // More rows than the database's page cache holds, so that it writes them out during the run.
  const std::string padding(200, 'p');
  const int documents = 3000;
  for (int i = 0; i < documents; ++i)
    WriteFile("stage/" + padding + std::to_string(i) + ".plx", "x");
  const test_support::SmallTmpfs small(1024 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string registry = small.path().string();  // absolute: Win and Query take it so

  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win(registry), "-x"});
  ASSERT_EQ(5, run.exitCode) << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
  const std::regex counted(
      "FATAL +TesmoBridgeRegistry +.* - ([0-9]+) rows of this run could not be written\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.out, match, counted));
  const size_t reported = std::stoul(match[1]);
  EXPECT_EQ(1u, Count(run.out, "rows of this run after a failed write"));  // undone by the database
  const size_t stored =
      Assignments(registry + "/Plant.fwk-registry.db").size() +
      Query(registry + "/Plant.fwk-registry.db", "SELECT * FROM DocumentProperties").size();
  // Each document has an assignment and a row of properties, the latter written only once the
  // assignment was: a document whose assignment failed has no properties row to miss.
  const size_t assignmentsFailed =
      Count(run.out, " - the assignment to ConnA could not be written: ");
  EXPECT_EQ(reported, 2u * documents - stored - assignmentsFailed);
  EXPECT_GT(reported, 0u);
}

// A folder that is moved away while the walk runs (the connector moves it when asked about the
// first document) is named, and the progress lines still end at 100.
TEST_F(HostileRunTest, AFolderGoneDuringTheWalkIsNamed) {
  Install({{"TestHostileConnector", "", "TestHostileConnector.dll"}});
  WriteFile("stage/job/first/rename.plx", "x");
  WriteFile("stage/job/later/x.plx", "x");
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-x", "--write-progress-to-stdout",
                             "--write-progress-interval=100000"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ(1u, Count(run.out, Line("ERROR", Win("stage/job/later") +
                                                 " - this folder is gone (moved or deleted during "
                                                 "the walk): its documents are not searched")));
  const std::vector<std::string> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("\"stepCount\":2,\"stepsPct\":100}"))
      << lines.back();
  EXPECT_EQ(
      (std::vector<std::string>{Win("stage/job/first/rename.plx") + "|TestHostileConnector|3"}),
      Assignments());
}

// In a staging folder that everyone may write, a link another user planted there is not
// followed, to a folder or a file, so nothing of this user's private folders reaches a connector
// or the bridge list; this user's own links are followed.
TEST_F(HostileRunTest, LinksPlantedInASharedStagingFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user are planted by root's child";
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("private/secret.plx", "x");
  WriteFile("mine/m.plx", "x");
  fs::permissions(Host("private"), fs::perms::owner_all);
  fs::create_directories(Host("stage"));
  fs::permissions(Host("stage"), fs::perms::all | fs::perms::sticky_bit);
  fs::create_directories(Host("registry"));
  ASSERT_TRUE(AsOtherUser([&] {
    return ::symlink(Host("private").c_str(), Host("stage/into").c_str()) == 0 &&
           ::symlink(Host("private/secret.plx").c_str(), Host("stage/secret.plx").c_str()) == 0;
  }));
  fs::create_directory_symlink(Host("mine"), Host("stage/own"));
  const RunResult run = Run({"-d", Win("stage"), "-s", "Plant", "-r", Win("registry"), "-x"});
  ASSERT_EQ(0, run.exitCode) << run.out;
  EXPECT_EQ((std::vector<std::string>{Win("stage/own/m.plx") + "|ConnA|3"}),
            Assignments("registry/Plant.fwk-registry.db"));
  for (const char* link : {"stage/into", "stage/secret.plx"})
    EXPECT_EQ(
        1u,
        Count(run.out,
              Line("WARNING",
                   Win(link) +
                       " - this link lies in a folder that others may write and "
                       "belongs neither to this user nor to the folder's owner: not followed")));
  EXPECT_EQ(std::string::npos, ReadFile("registry/bridges.txt").find("secret"));
}

// The registry folder inside the staging folder: the database, its lock and journals and the
// bridge lists of an earlier run are no documents of the next one.
TEST_F(HostileRunTest, TheRegistrysOwnFilesAreNoDocuments) {
  Install({{"ConnA", "*\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  const std::vector<std::string> arguments = {"-d",
                                              Win("stage"),
                                              "-s",
                                              "Plant",
                                              "-r",
                                              Win("stage/reg"),
                                              "-x",
                                              "--write-progress-to-stdout",
                                              "--write-progress-interval=0"};
  fs::create_directories(Host("stage/reg"));
  ASSERT_EQ(0, Run(arguments).exitCode);
  // What a run killed while it wrote the lists left is none either.
  WriteFile("stage/reg/bridges.txt.0123456789abcdef.tmp", "ConnA;x;0\n");
  const RunResult second = Run(arguments);
  ASSERT_EQ(0, second.exitCode) << second.out;
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|ConnA|3"}),
            Assignments("stage/reg/Plant.fwk-registry.db"));
  EXPECT_EQ("ConnA;" + Win("stage/a.plx") + ";0\n", ReadFile("stage/reg/bridges.txt"));
  const std::vector<std::string> lines = JsonLines(second.out);
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("\"stepCount\":1,")) << lines[0];
}

// The registry store, or a connector of it, that this run may not trust or use as it stands.
TEST_F(HostileRunTest, RegistryStoreRefusedAndLibrariesInstalledTwice) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  fs::permissions(Host("registry.reg"), fs::perms::others_write, fs::perm_options::add);
  const RunResult refused = Run({"-d", Win("stage"), "-s", "Plant", "-x"});
  EXPECT_EQ(4, refused.exitCode) << refused.out;
  EXPECT_EQ(1u, Count(refused.out, "The registry cannot be read: registry store " +
                                       Host("registry.reg").string() + " is refused"));
  EXPECT_EQ(1u, Count(refused.out, Line("FATAL",
                                        "The installed connectors cannot be read from the registry "
                                        "store: nothing is assigned.")));
  EXPECT_TRUE(Assignments().empty());

  // A second key naming the library of the first is named, not silently left out.
  ASSERT_TRUE(WriteRegistry(BridgeKey("ConnA") +
                            RegistryValue("BridgeLibraryPath", Win("connectors/ConnA.dll")) +
                            "\r\n" + BridgeKey("ConnB") +
                            RegistryValue("BridgeLibraryPath", Win("connectors/ConnA.dll"))));
  const RunResult twice = Run({"-d", Win("stage"), "-s", "Plant", "-x"});
  EXPECT_EQ(0, twice.exitCode) << twice.out;
  EXPECT_EQ(1u,
            Count(twice.out, Line("WARNING", "ConnB - not installed: its library " +
                                                 Win("connectors/ConnA.dll") +
                                                 " is installed already for the connector ConnA")));
  // The next run finds ConnA stored, which is quiet; ConnB is named again.
  const RunResult again = Run({"-d", Win("stage"), "-s", "Plant", "-x"});
  EXPECT_EQ(1u, Count(again.out, "not installed: its library"));
}

// Ctrl-C, SIGTERM, SIGHUP (a terminal closed) or SIGPIPE while a connector hangs: the host is
// ended, what was assigned before is saved, a line says what happened, and the code is 9.
TEST_F(HostileRunTest, SignalsStopTheRunInOrder) {
  Install(
      {{"ConnT", "*.plx\t2\tConnT\n"}, {"TestHostileConnector", "", "TestHostileConnector.dll"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/hang.plx", "x");
  WriteFile("stage/z.plx", "x");
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(signal);
    fs::remove(Host("stage/hang.plx.hanging"));
    fs::remove(Host("stage/Plant.fwk-registry.db"));
    platform::ProcessOptions options;
    options.arguments = {platform::FromHostPath(KOVRANE_ASSIGN_PROGRAM),
                         platform::Utf8ToUtf16("-d"),
                         platform::Utf8ToUtf16(Win("stage")),
                         u"-s",
                         u"Plant",
                         u"-x"};
    options.pipeStdout = options.pipeStderr = true;
    std::unique_ptr<platform::Process> process;
    ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process).ok());
    std::string out, err;
    std::thread errors([&] { err = program_runner::ReadAll(process->StderrPipe()); });
    std::thread output([&] { out = program_runner::ReadAll(process->StdoutPipe()); });
    int hung = 0;
    for (int i = 0; i < 3000 && (hung = PidIn("stage/hang.plx.hanging")) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(0, hung);
    ::kill(process->pid(), signal);
    output.join();
    errors.join();
    ASSERT_EQ(platform::WaitResult::kExited, process->Wait(-1));
    EXPECT_EQ(9, process->ExitCode()) << out;
    EXPECT_EQ(
        1u, Count(out, Line("FATAL", "The run was stopped by " + platform::StopSignalName(signal) +
                                         ": what it assigned until then is saved, the "
                                         "documents left were not searched.")))
        << out;
    EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|TestHostileConnector|3"}),
              Assignments());
    EXPECT_EQ("TestHostileConnector;" + Win("stage/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
    EXPECT_TRUE(Ended(hung));
    EXPECT_EQ(0u, Count(out, "has crashed"));
  }
}

// A standard output whose reader goes away (the log piped into `head`, a pager quit early) while
// a connector hangs: at the next log line the run stops as for SIGPIPE, its log goes on to
// standard error, and what it assigned before is saved and listed.
TEST_F(HostileRunTest, AStandardOutputThatGoesAwayStopsTheRunInOrder) {
  Install(
      {{"ConnT", "*.plx\t2\tConnT\n"}, {"TestHostileConnector", "", "TestHostileConnector.dll"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/hang.plx", "x");
  WriteFile("stage/z.plx", "x");
  // The hang ends in a second, and the line about it is the first the pipe refuses.
  ASSERT_TRUE(platform::SetEnv("KOVRANE_AFFINITY_REPLY_TIMEOUT_SECONDS", "1"));
  platform::ProcessOptions options;
  options.arguments = {platform::FromHostPath(KOVRANE_ASSIGN_PROGRAM),
                       u"-d",
                       platform::Utf8ToUtf16(Win("stage")),
                       u"-s",
                       u"Plant",
                       u"-x"};
  options.pipeStdout = options.pipeStderr = true;
  std::unique_ptr<platform::Process> process;
  ASSERT_TRUE(platform::Env::Default()->StartProcess(options, &process).ok());
  std::string err;
  std::thread errors([&] { err = program_runner::ReadAll(process->StderrPipe()); });
  int hung = 0;
  for (int i = 0; i < 3000 && (hung = PidIn("stage/hang.plx.hanging")) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(0, hung);
  process->StdoutPipe()->Close();
  errors.join();
  ASSERT_EQ(platform::WaitResult::kExited, process->Wait(-1));
  EXPECT_EQ(9, process->ExitCode()) << err;
  EXPECT_EQ(1u, Count(err,
                      "The log cannot be written to standard output (Broken pipe): it goes "
                      "on to standard error.\n"))
      << err;
  EXPECT_EQ(1u, Count(err, Line("FATAL",
                                "The run was stopped by SIGPIPE: what it assigned until "
                                "then is saved, the documents left were not searched.")))
      << err;
  EXPECT_EQ((std::vector<std::string>{Win("stage/a.plx") + "|TestHostileConnector|3"}),
            Assignments());
  EXPECT_EQ("TestHostileConnector;" + Win("stage/a.plx") + ";0\n", ReadFile("stage/bridges.txt"));
  EXPECT_FALSE(fs::exists(Host("stage/Plant.fwk-registry.db-journal")));
  EXPECT_TRUE(Ended(hung));
}

// Started with standard output and error closed (`>&- 2>&-`), the run is whole: no file or pipe of
// the run, nor a host's stream, takes their numbers.
TEST_F(HostileRunTest, ClosedStandardStreamsLoseNothing) {
  Install({{"ConnA", "*.plx\t3\tConnA\n"}});
  WriteFile("stage/a.plx", "x");
  WriteFile("stage/b.plx", "x");
  const std::string stage = Win("stage");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::execl(KOVRANE_ASSIGN_PROGRAM, KOVRANE_ASSIGN_PROGRAM, "-d", stage.c_str(), "-s", "Plant",
            "-x", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(
      (std::vector<std::string>{Win("stage/a.plx") + "|ConnA|3", Win("stage/b.plx") + "|ConnA|3"}),
      Assignments());
  EXPECT_EQ(2u, SortedLines(ReadFile("stage/bridges.txt")).size());
}
