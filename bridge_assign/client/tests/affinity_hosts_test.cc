#include "bridge_assign_client/affinity_hosts.h"

#include <functional>
#include <thread>

#include "client_fixture.h"
#include "platform/environment.h"
#include "platform/library.h"
#include "platform/threads.h"
#include "test_support/files.h"

namespace client_test {
namespace {

using bridge_client::AffinityAnswer;
using bridge_client::ComputeAffinityToDocument;

// Fake hosts are small shell programs in the place of the host program, beside a "library".
class AffinityHostsTest : public ClientTest {
 protected:
  void TearDown() override {
    AffinityHostPool::CloseAll();
    ClientTest::TearDown();
  }
  // A library in its own folder whose host program runs `script`; returns the library's path.
  WString FakeHost(const std::string& folder, const std::string& script) {
    WriteFile(folder + "/Conn.dll", "");
    WriteFile(folder + "/TesmoBridgeGetAffinityHost.exe", "#!/bin/sh\n" + script);
    fs::permissions(Host(folder + "/TesmoBridgeGetAffinityHost.exe"), fs::perms::owner_all);
    return Win(folder + "/Conn.dll");
  }
  std::string Lib(const WString& library) { return U8(library); }
};

TEST_F(AffinityHostsTest, RepliesAreParsedWithCarriageReturnsDropped) {
  struct Case {
    const char* reply;
    KovraneStatus result;
    int affinity;
    const char* name;
  };
  const Case cases[] = {
      {"3\\r\\nConn A\\r\\n", KovraneStatus::SUCCESS, 3, "Conn A"},
      {"  -2 trailing\\nN\\303\\251\\n", KovraneStatus::SUCCESS, -2, "N\xc3\xa9"},
      {"0\\n\\n", KovraneStatus::SUCCESS, 0, ""},
      {"word\\nConn\\n", KovraneStatus::ERROR, 99, "untouched"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    WString library = FakeHost("h" + std::to_string(n++),
                               std::string("while read l; do printf '") + c.reply + "'; done\n");
    AffinityAnswer answer{u"untouched", 99};
    EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\d\\x.plx"), c.result);
    EXPECT_EQ(answer.affinity, c.affinity);
    EXPECT_EQ(U8(answer.connectorName), c.name);
  }
  EXPECT_TRUE(m_log->Has("ERROR|" + Lib(Win("h3/Conn.dll")) +
                         " - \"word\" is an invalid affinity value?!"));
  // Not a crash: no restart for it.
  for (const std::string& line : m_log->Lines())
    EXPECT_EQ(line.find("Attempting to restart"), std::string::npos) << line;
}

TEST_F(AffinityHostsTest, OneHostPerLibraryReceivesQuotedRequests) {
  // The host records its arguments and every request line, and answers 1.
  const std::string record = Host("record.txt").string();
  WString library = FakeHost("one", "printf 'args:%s:%s\\n' $# \"$1\" >> '" + record +
                                        "'\nwhile read -r l; do printf '%s\\n' \"$l\" >> '" +
                                        record + "'; printf '1\\nC\\n'; done\n");
  WString otherCase = FakeHost("ONE", "while read l; do printf '2\\nD\\n'; done\n");
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\a b\\x.plx"), KovraneStatus::SUCCESS);
  ChildProcess* first = AffinityHostPool::Get().Find(library);
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\y.plx"), KovraneStatus::SUCCESS);
  EXPECT_EQ(AffinityHostPool::Get().Find(library), first);
  EXPECT_EQ(AffinityHostPool::Get().size(), 1u);
  ASSERT_EQ(ComputeAffinityToDocument(answer, otherCase, u"C:\\y.plx"), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 2);
  EXPECT_EQ(AffinityHostPool::Get().size(), 2u);

  // Closing the pool ends the hosts' input: each finishes by itself; the next query starts anew.
  AffinityHostPool::CloseAll();
  EXPECT_EQ(AffinityHostPool::Get().size(), 0u);
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\z.plx"), KovraneStatus::SUCCESS);
  AffinityHostPool::CloseAll();
  const std::string all = test_support::ReadFile(record);
  const std::string args = "args:1:" + Lib(library) + "\n";
  EXPECT_EQ(all, args + "\"C:\\a b\\x.plx\"\n\"C:\\y.plx\"\n" + args + "\"C:\\z.plx\"\n");
}

TEST_F(AffinityHostsTest, HostMissingIsReported) {
  WriteFile("lonely/Conn.dll", "");
  AffinityAnswer answer{u"kept", 5};
  EXPECT_EQ(ComputeAffinityToDocument(answer, Win("lonely/Conn.dll"), u"C:\\x"),
            KovraneStatus::ERROR);
  EXPECT_EQ(U8(answer.connectorName), "kept");
  EXPECT_TRUE(m_log->Has("ERROR|" + Lib(Win("lonely/Conn.dll")) +
                         " - not found or could not be executed"));
}

TEST_F(AffinityHostsTest, HostThatEndsAfterOneReplyIsRestartedOnce) {
  WString library = FakeHost("once", "read l; printf '4\\nOnce\\n'\n");
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::SUCCESS);
  answer = {};
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\2"), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 4);
  const std::string lib = Lib(library);
  const std::vector<std::string> expected = {"ERROR|" + lib + " - has crashed on C:\\2",
                                             "ERROR|" + lib + " - Attempting to restart"};
  EXPECT_EQ(m_log->Lines(), expected);
}

TEST_F(AffinityHostsTest, SecondCrashMarksTheLibraryAndItIsNeverRestartedAgain) {
  WString library = FakeHost("dead", "read l; exit 1\n");
  const std::string lib = Lib(library);
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Lines(), (std::vector<std::string>{"ERROR|" + lib + " - has crashed on C:\\1",
                                                      "ERROR|" + lib + " - Attempting to restart",
                                                      "ERROR|" + lib + " - has crashed on C:\\1"}));
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\2"), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Lines().size(), 4u);
  EXPECT_EQ(m_log->Lines().back(), "ERROR|" + lib + " - has crashed on C:\\2");
}

TEST_F(AffinityHostsTest, RestartThatCannotStartFails) {
  WString library = FakeHost("gone", "read l; exit 1\n");
  AffinityAnswer answer;
  ASSERT_NE(bridge_client::AcquireAffinityHost(library, false), nullptr);
  fs::remove(Host("gone/TesmoBridgeGetAffinityHost.exe"));
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  EXPECT_TRUE(m_log->Has("ERROR|" + Lib(library) + " - Restart failed"));
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
}

TEST_F(AffinityHostsTest, TimeOutsAreTakenFromTheirSettings) {
  struct Case {
    const char* value;  // null: not set
    int64_t ms;         // the time-out then; -1: the one before
  };
  const Case cases[] = {
      {nullptr, -1}, {"90", 90000}, {"0", 0}, {"31622400", 31622400000}, {"", -1},
      {"abc", -1},   {"-5", -1},    {"1.5", -1}, {"12 ", -1},            {"31622401", -1},
      {"99999999999999999999999", -1},
  };
  for (const char* setting : {bridge_client::kReplyTimeoutSetting,
                              bridge_client::kDiscloseTimeoutSetting}) {
    const bool reply = setting == bridge_client::kReplyTimeoutSetting;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(setting) + "=" + (c.value != nullptr ? c.value : "(not set)"));
      bridge_client::SetHostTimeouts(1234, 5678);
      if (c.value != nullptr) {
        ASSERT_TRUE(platform::SetEnv(setting, c.value));
      } else {
        ASSERT_TRUE(platform::UnsetEnv(setting));
      }
      const int64_t before = reply ? 1234 : 5678;
      const std::string warning = "WARNING|" + std::string(setting) + "='" +
                                  (c.value != nullptr ? c.value : "") +
                                  "' is no whole number of seconds from 0 to 31622400: the "
                                  "time-out stays " + std::to_string(before / 1000) + " s";
      const size_t warnings = m_log->Count(warning);
      bridge_client::ApplyHostTimeoutSettings();
      EXPECT_EQ(reply ? bridge_client::GetReplyTimeoutMs() : bridge_client::GetDiscloseTimeoutMs(),
                c.ms < 0 ? before : c.ms);
      // The other one keeps its value.
      EXPECT_EQ(reply ? bridge_client::GetDiscloseTimeoutMs() : bridge_client::GetReplyTimeoutMs(),
                reply ? 5678 : 1234);
      EXPECT_EQ(m_log->Count(warning) - warnings, c.value != nullptr && c.ms < 0 ? 1u : 0u);
      ASSERT_TRUE(platform::UnsetEnv(setting));
    }
  }
}

TEST_F(AffinityHostsTest, HungHostIsEndedAfterTheTimeOutAndHandledAsACrash) {
  bridge_client::SetHostTimeouts(300, 300);
  WString library = FakeHost("hung", "exec sleep 600\n");
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  const std::string lib = Lib(library);
  EXPECT_TRUE(m_log->Has("ERROR|" + lib + " - gave no answer within 300 ms on C:\\1 and was ended"));
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - has crashed on C:\\1"), 2u);
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
}

// A watchdog thread that cannot be started (a process or memory limit) never ends the process:
// the queries are answered without the time-out, one line says so, and once threads can be had
// again the watchdog starts and ends a hung host.
TEST_F(AffinityHostsTest, WatchdogThatCannotStartLeavesTheQueriesWithoutTheTimeOut) {
  bridge_client::SetHostTimeouts(300, 300);
  platform::FailThreadStarts(0, 1000);
  WString library = FakeHost("slow", "while read l; do sleep 0.5; printf '3\\nConn\\n'; done\n");
  for (int i = 0; i < 3; ++i) {
    AffinityAnswer answer;
    EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\d\\x.plx"), KovraneStatus::SUCCESS);
    EXPECT_EQ(answer.affinity, 3);
  }
  platform::FailThreadStarts(0, 0);
  size_t lines = 0;
  for (const std::string& line : m_log->Lines()) {
    lines += line.rfind("ERROR|The watchdog thread of the affinity hosts cannot be started (", 0) == 0;
    EXPECT_EQ(line.find("gave no answer"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u);

  WString hung = FakeHost("hung", "exec sleep 600\n");
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, hung, u"C:\\1"), KovraneStatus::ERROR);
  EXPECT_TRUE(m_log->Has("ERROR|" + Lib(hung) + " - gave no answer within 300 ms on C:\\1 and was ended"));
}

TEST_F(AffinityHostsTest, DiscloseRunnerReturnsTheHostsExitCode) {
  const std::string record = Host("disclose.txt").string();
  WString library = FakeHost("disc", "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record +
                                         "'; done\nexit 2\n");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(u"C:\\db\\a.db", library,
                                                            u"C:\\assets dir", u"C:\\in.plx",
                                                            u"Conn"),
            2);
  const std::string all = test_support::ReadFile(record);
  EXPECT_EQ(all, "[C:\\db\\a.db]\n[" + Lib(library) + "]\n[C:\\assets dir]\n[C:\\in.plx]\n[Conn]\n");
  EXPECT_TRUE(m_log->Has("TRACE|C:\\db\\a.db <-discloseFilesAndAffinities- (" + Lib(library) +
                         ",Conn,C:\\in.plx)"));

  WriteFile("nohost/Conn.dll", "");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(u"C:\\a.db", Win("nohost/Conn.dll"),
                                                            u"C:\\", u"C:\\in", u"C"),
            -1);
  bridge_client::SetHostTimeouts(300, 300);
  WString hung = FakeHost("dischung", "exec sleep 600\n");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(u"C:\\a.db", hung, u"C:\\", u"C:\\in",
                                                            u"C"),
            -1);
}

TEST(FindHostProgram, FallsBackToTheProgramsSubFolder) {
  WString expected = WString(platform::GetProgramFile());
  expected.resize(expected.find_last_of(u'\\'));
  expected += u"\\TesmoBridgeGetAffinityHost\\TesmoBridgeGetAffinityHost.exe";
  EXPECT_EQ(bridge_client::FindAffinityHostProgram(u"C:\\no\\such\\Conn.dll"), expected);
}

}  // namespace
}  // namespace client_test

#ifdef KOVRANE_HOST_PROGRAM
namespace client_test {
namespace {

// The real host program with the test connectors; the host is found beside them.
class RealHostTest : public ClientTest {
 protected:
  void TearDown() override {
    AffinityHostPool::CloseAll();
    ClientTest::TearDown();
  }
  // The test connector `name` linked into a folder of the test's own, with the host beside it.
  WString Connector(const std::string& name) const {
    const fs::path folder = Host("connectors");
    fs::create_directories(folder);
    const fs::path library = folder / (name + ".dll");
    const fs::path host = folder / "TesmoBridgeGetAffinityHost.exe";
    if (!fs::exists(library)) fs::create_symlink(fs::path(KOVRANE_CONNECTOR_DIR) / (name + ".dll"), library);
    if (!fs::exists(host)) fs::create_symlink(KOVRANE_HOST_PROGRAM, host);
    return Win("connectors/" + name + ".dll");
  }
};

TEST_F(RealHostTest, OneHostProcessAnswersEveryDocumentOfItsLibrary) {
  const WString library = Connector("TestEchoConnector");
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\a b\\d\u00e9.plx"), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 13);
  EXPECT_EQ(answer.connectorName, WString(u"C:\\a b\\d\u00e9.plx"));
  ChildProcess* host = AffinityHostPool::Get().Find(library);
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\x"), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 4);
  EXPECT_EQ(AffinityHostPool::Get().Find(library), host);
  EXPECT_EQ(AffinityHostPool::Get().size(), 1u);
}

TEST_F(RealHostTest, ConnectorThatPrintsStillGivesACleanReply) {
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, Connector("TestPrintingConnector"), u"C:\\x.plx"),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 4);
  EXPECT_EQ(U8(answer.connectorName), "TestPrintingConnector");
  ASSERT_EQ(ComputeAffinityToDocument(answer, Connector("TestPrintingConnector"), u"C:\\y.plx"),
            KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 4);
}

TEST_F(RealHostTest, CrashedHostIsRestartedOnceThenGivenUp) {
  const WString library = Connector("TestCrashConnector");
  const std::string lib = U8(library);
  AffinityAnswer answer;
  const WString once = Win("crashonce.plx");
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, once), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 2);
  EXPECT_TRUE(m_log->Has("ERROR|" + lib + " - has crashed on " + U8(once)));
  EXPECT_TRUE(m_log->Has("ERROR|" + lib + " - Attempting to restart"));

  const WString always = Win("crash.plx");
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, always), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - has crashed on " + U8(always)), 2u);
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
  // No further restart: the crashed host stays and every query of it fails.
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, Win("fine.plx")), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - Attempting to restart"), 2u);
}

TEST_F(RealHostTest, DisclosureRunsInItsOwnHost) {
  const WString target = Win("affinity.db");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(target, Connector("TestDiscloseConnector"),
                                                            Win(""), Win("in put.plx"), u"2"),
            2);
  EXPECT_TRUE(fs::exists(Host("affinity.db.record")));
}

}  // namespace
}  // namespace client_test
#endif
