#include "bridge_assign/hosts/affinity_hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/threads.h>
#include "bridge_assign/registry/registry_services.h"
#include "client_fixture.h"
#include "test_support/clock.h"
#include "test_support/failing_thread_starts.h"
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
    // What a test set stays for the next one that runs in the same process.
    AffinityHostPool::Get().SetTimeouts(bridge_client::kDefaultReplyTimeoutMs,
                                        bridge_client::kDefaultDiscloseTimeoutMs);
    AffinityHostPool::Get().ResetStartFailure();
    platform::SetStopRequestForTesting(0);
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
      {"4\\nBad\\377name\\n", KovraneStatus::ERROR, 99, "untouched"},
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
  EXPECT_TRUE(m_log->Has("WARNING|" + Lib(Win("h4/Conn.dll")) +
                         " - answered 4 with a connector name that is no UTF-8 text "
                         "(\"Bad\\xFFname\"): the answer is not used"));
  // Not a crash: no restart for it.
  for (const std::string& line : m_log->Lines())
    EXPECT_EQ(line.find("Attempting to restart"), std::string::npos) << line;
}

// Names far longer than one read of the reply, each followed by the next request's reply.
TEST_F(AffinityHostsTest, VeryLongNamesAreReadWhole) {
  const WString library =
      FakeHost("long",
               "n=0; while read l; do n=$((n + 1)); printf '%s\\n' $n; head -c $((n * 9000)) "
               "/dev/zero | tr '\\0' 'n'; echo; done\n");
  for (int n = 1; n <= 3; ++n) {
    AffinityAnswer answer;
    ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\d\\long.plx"),
              KovraneStatus::SUCCESS);
    EXPECT_EQ(answer.affinity, n);
    EXPECT_EQ(U8(answer.connectorName), std::string(n * 9000, 'n'));
  }
  for (const std::string& line : m_log->Lines()) EXPECT_NE(line.rfind("ERROR|", 0), 0u) << line;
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
  EXPECT_TRUE(
      m_log->Has("ERROR|" + Lib(Win("lonely/Conn.dll")) + " - not found or could not be executed"));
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
  // Dropped: later documents are decided without it, quietly, and counted once at the end.
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\2"), KovraneStatus::ERROR);
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\3"), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Lines().size(), 3u);
  EXPECT_EQ(AffinityHostPool::Get().Find(library), nullptr);
  AffinityHostPool::CloseAll();
  EXPECT_EQ(
      m_log->Lines().back(),
      "ERROR|" + lib + " - was dropped after failing twice: 3 documents were decided without it");
  AffinityHostPool::CloseAll();
  EXPECT_EQ(m_log->Lines().size(), 4u);
}

TEST_F(AffinityHostsTest, HostLinesGoWhereTheRegistryLogGoes) {
  WString library = FakeHost("sunk", "read l; exit 1\n");
  const std::string lib = Lib(library);
  std::vector<std::string> sunk;
  SetRegistryLogSink([&sunk](RegistryLogSeverity severity, const Utf8String& text) {
    sunk.push_back(std::to_string(static_cast<int>(severity)) + "|" + text);
  });
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  SetRegistryLogSink(nullptr);
  const std::string error = std::to_string(static_cast<int>(RegistryLogSeverity::ERROR)) + "|";
  EXPECT_EQ(sunk, (std::vector<std::string>{error + lib + " - has crashed on C:\\1",
                                            error + lib + " - Attempting to restart",
                                            error + lib + " - has crashed on C:\\1"}));
  EXPECT_TRUE(m_log->Lines().empty());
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
      {nullptr, -1},
      {"90", 90000},
      {"0", 0},
      {"31622400", 31622400000},
      {"", -1},
      {"abc", -1},
      {"-5", -1},
      {"1.5", -1},
      {"12 ", -1},
      {"31622401", -1},
      {"99999999999999999999999", -1},
  };
  for (const char* setting :
       {bridge_client::kReplyTimeoutSetting, bridge_client::kDiscloseTimeoutSetting}) {
    const bool reply = setting == bridge_client::kReplyTimeoutSetting;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(setting) + "=" + (c.value != nullptr ? c.value : "(not set)"));
      AffinityHostPool::Get().SetTimeouts(1234, 5678);
      if (c.value != nullptr) {
        ASSERT_TRUE(platform::SetEnv(setting, c.value));
      } else {
        ASSERT_TRUE(platform::UnsetEnv(setting));
      }
      const int64_t before = reply ? 1234 : 5678;
      const std::string warning = "WARNING|" + std::string(setting) + "='" +
                                  (c.value != nullptr ? c.value : "") +
                                  "' is no whole number of seconds from 0 to 31622400: the "
                                  "time-out stays " +
                                  std::to_string(before / 1000) + " s";
      const size_t warnings = m_log->Count(warning);
      AffinityHostPool::Get().ApplyTimeoutSettings();
      EXPECT_EQ(reply ? AffinityHostPool::Get().ReplyTimeoutMs()
                      : AffinityHostPool::Get().DiscloseTimeoutMs(),
                c.ms < 0 ? before : c.ms);
      // The other one keeps its value.
      EXPECT_EQ(reply ? AffinityHostPool::Get().DiscloseTimeoutMs()
                      : AffinityHostPool::Get().ReplyTimeoutMs(),
                reply ? 5678 : 1234);
      EXPECT_EQ(m_log->Count(warning) - warnings, c.value != nullptr && c.ms < 0 ? 1u : 0u);
      ASSERT_TRUE(platform::UnsetEnv(setting));
    }
  }
}

TEST_F(AffinityHostsTest, HungHostIsEndedAfterTheTimeOutAndHandledAsACrash) {
  AffinityHostPool::Get().SetTimeouts(300, 300);
  WString library = FakeHost("hung", "exec sleep 600\n");
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  const std::string lib = Lib(library);
  EXPECT_TRUE(
      m_log->Has("ERROR|" + lib + " - gave no answer within 300 ms on C:\\1 and was ended"));
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - has crashed on C:\\1"), 2u);
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
}

// The reply deadline is on the process clock: a clock that leaps two minutes at every read ends a
// hung host under a time-out of 20 s at once.
TEST_F(AffinityHostsTest, ReplyDeadlineIsOnTheProcessClock) {
  AffinityHostPool::Get().SetTimeouts(20000, 20000);
  WString library = FakeHost("hung", "exec sleep 600\n");
  AffinityAnswer answer;
  test_support::ManualClock clock(1000000000, 120000000000);
  const auto start = std::chrono::steady_clock::now();
  {
    test_support::ScopedClock installed(clock);
    EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(m_log->Has("ERROR|" + Lib(library) +
                         " - gave no answer within 20000 ms on C:\\1 and was ended"));
}

// The time-out is kept on the caller's thread: without any thread to be had (a process or
// memory limit), a hung host is still ended, and what it left running in its group with it,
// however long that would have kept the reply pipe.
TEST_F(AffinityHostsTest, TimeOutNeedsNoThreadAndEndsTheHostsGroup) {
  AffinityHostPool::Get().SetTimeouts(300, 300);
  std::optional<test_support::FailingThreadStarts> failing;
  failing.emplace(0, 1000000);
  const std::string pidFile = Host("copy.pid").string();
  WString library = FakeHost("hung", "sleep 600 & echo $! > '" + pidFile + "'\nexec sleep 600\n");
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  failing.reset();
  const std::string lib = Lib(library);
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - gave no answer within 300 ms on C:\\1 and was ended"),
            2u);
  for (const std::string& line : m_log->Lines())
    EXPECT_EQ(line.find("watchdog"), std::string::npos) << line;
  const std::string copy = test_support::ReadFile(pidFile);
  ASSERT_FALSE(copy.empty());
  const fs::path proc = "/proc/" + std::to_string(std::stoi(copy)) + "/stat";
  std::string state = "gone";
  for (int i = 0; i < 500 && fs::exists(proc); ++i) {
    std::ifstream in(proc);
    std::string text;
    std::getline(in, text);
    state = text.substr(text.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

// Output while no reply is due (a second reply, or one nobody asked for) ends the host as a
// crash: the extra reply is never taken as the answer about a document. The restarted host here
// answers as it should.
TEST_F(AffinityHostsTest, RepliesThatBelongToNoRequestEndTheHost) {
  struct Case {
    const char* what;
    const char* misbehaving;  // the first host's script; restarted, it answers 2 "Good"
    bool firstQueryAnswered;  // whether the first query got its answer before the extra came
  };
  const Case cases[] = {
      {"two replies at once", "read l; printf '1\\nFirst\\n9\\nExtra\\n'; exec sleep 600", false},
      {"a part of a line at once", "read l; printf '1\\nFirst\\nExtra'; exec sleep 600", false},
      {"a reply later",
       "read l; printf '1\\nFirst\\n'; sleep 0.3; printf '9\\nExtra\\n'; exec sleep 600", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "twice" + std::to_string(n++);
    const std::string marker = Host(folder + ".started").string();
    const WString library =
        FakeHost(folder, "if [ -e '" + marker +
                             "' ]; then while read l; do printf '2\\nGood\\n'; done; else touch '" +
                             marker + "'; " + c.misbehaving + "; fi\n");
    const std::string lib = Lib(library);
    AffinityAnswer answer;
    ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::SUCCESS);
    EXPECT_EQ(U8(answer.connectorName), c.firstQueryAnswered ? "First" : "Good");
    if (c.firstQueryAnswered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the extra reply is there
      ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\2"), KovraneStatus::SUCCESS);
      EXPECT_EQ(U8(answer.connectorName), "Good");
    }
    const std::string document = c.firstQueryAnswered ? "C:\\2" : "C:\\1";
    EXPECT_EQ(m_log->Count("ERROR|" + lib +
                           " - wrote to its reply channel when no reply was due (a second reply, "
                           "or one without a request): it is ended as a crash"),
              1u);
    EXPECT_EQ(m_log->Count("ERROR|" + lib + " - has crashed on " + document), 1u);
    EXPECT_EQ(m_log->Count("ERROR|" + lib + " - Attempting to restart"), 1u);
    for (const std::string& line : m_log->Lines()) EXPECT_EQ(line.find("Extra"), std::string::npos);
  }
}

// A host that cannot be started for want of descriptors makes room by ending the host used last,
// which is started again when it is next needed: asked in the same order for every document, the
// hosts that fit keep their places and one place changes hands, so a round over N libraries with
// room for K hosts starts no more than N-K+1 of them (ending the host used longest ago would start
// all N every round). With no room at all the search stops with the cause. Run in a child process
// under its own descriptor limit.
TEST_F(AffinityHostsTest, HostsBeyondTheDescriptorLimitAreRecycled) {
  constexpr int kLibraries = 6;
  constexpr int kRounds = 4;
  const std::string starts = Host("starts").string();
  std::vector<WString> libraries;
  for (int i = 0; i < kLibraries; ++i) {
    libraries.push_back(
        FakeHost("lim" + std::to_string(i), "echo " + std::to_string(i) + " >> '" + starts +
                                                "'\nwhile read l; do printf '" + std::to_string(i) +
                                                "\\nC" + std::to_string(i) + "\\n'; done\n"));
  }
  // The lowest limit that leaves `room` descriptors free below it, whatever this process was
  // given open by whoever started it (a limit counts descriptor numbers, not open descriptors).
  auto limitLeaving = [](int room) {
    int fd = 0;
    for (int free = 0;; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ++free > room) break;
    }
    return fd;
  };
  auto startsSoFar = [&starts] {
    std::ifstream in(starts);
    return static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  };
  struct Case {
    const char* what;
    int room;  // descriptors free below the limit
    int expected;
  };
  // A host holds one socket; starting one takes two socket ends and a pipe for a moment and two
  // more descriptors in the child; the stop request pipe holds two.
  const Case cases[] = {{"room for some hosts", 12, 0}, {"room for none", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's type check opens a pipe, which no process without a free descriptor can.
    if (c.room == 0) continue;
#endif
    fs::remove(starts);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlim_t limit = static_cast<rlim_t>(limitLeaving(c.room));
      struct rlimit rl = {limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
      int failures = 0;
      int fit = 0;
      int mostStarts = 0;
      for (int round = 0; round < kRounds; ++round) {
        const int before = startsSoFar();
        for (int i = 0; i < kLibraries; ++i) {
          AffinityAnswer answer;
          const KovraneStatus asked = ComputeAffinityToDocument(answer, libraries[i], u"C:\\d.plx");
          if (c.room == 0) {
            failures += asked == KovraneStatus::ERROR ? 0 : 1;
          } else if (asked != KovraneStatus::SUCCESS || answer.affinity != i) {
            ++failures;
          }
        }
        if (round == 0) fit = static_cast<int>(AffinityHostPool::Get().size());
        if (round != 0) mostStarts = std::max(mostStarts, startsSoFar() - before);
      }
      const bool stopped = AffinityHostPool::Get().StartFailed();
      size_t warnings = 0, fatal = 0, notFound = 0;
      for (const std::string& line : m_log->Lines()) {
        warnings += line.rfind("WARNING|No more than ", 0) == 0 &&
                    line.find(
                        "affinity hosts can run at once (other error (Too many open files)): hosts "
                        "are ended and started again as they are needed") != std::string::npos;
        fatal +=
            line == "FATAL|" + Lib(libraries[0]) +
                        " - no host can be started for it: other error (Too many open files). The "
                        "run stops: not every connector could be asked about the documents left.";
        notFound += line.find("not found or could not be executed") != std::string::npos;
      }
      AffinityHostPool::CloseAll();
      if (failures != 0) ::_exit(11);
      if (notFound != 0) ::_exit(12);
      if (c.room != 0 && (stopped || warnings != 1 || fatal != 0)) ::_exit(13);
      if (c.room != 0 && (fit < 2 || fit >= kLibraries)) ::_exit(15);
      if (c.room != 0 && mostStarts > kLibraries - fit + 1) ::_exit(16);
      if (c.room == 0 && (!stopped || fatal != 1)) ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
  }
}

// The hosts talk over two pipes, which a request and its reply cross faster, where the limit on
// descriptors leaves room for thousands of hosts, and over one socket, one descriptor a host,
// under a tighter limit: what RaiseDescriptorLimit leaves decides, in a child process under the
// limit of the case.
TEST_F(AffinityHostsTest, HostChannelsFollowTheDescriptorLimit) {
  struct Case {
    const char* what;
    rlim_t limit;
    StdioChannels channels;
    int descriptorsPerHost;
  };
  const Case cases[] = {
      {"tight limit", 256, StdioChannels::kOneSocket, 1},
      {"just below the floor", bridge_client::kPipeHostsDescriptorLimit - 1,
       StdioChannels::kOneSocket, 1},
      {"at the floor", bridge_client::kPipeHostsDescriptorLimit, StdioChannels::kPipes, 2},
  };
  const WString library = FakeHost("chan", "while read l; do printf '5\\nC\\n'; done\n");
  auto openDescriptors = [] {
    int open = 0;
    for (int fd = 0; fd < 256; ++fd) open += ::fcntl(fd, F_GETFD) >= 0;
    return open;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit rl = {c.limit, c.limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(10);
      AffinityHostPool::Get().RaiseDescriptorLimit();
      if (AffinityHostPool::Get().HostChannels() != c.channels) ::_exit(11);
      auto ask = [&library] {
        AffinityAnswer answer;
        return ComputeAffinityToDocument(answer, library, u"C:\\d.plx") == KovraneStatus::SUCCESS &&
               answer.affinity == 5;
      };
      // The first host start also makes what every later one shares (the stop request's pipe).
      if (!ask()) ::_exit(12);
      AffinityHostPool::CloseAll();
      const int before = openDescriptors();
      if (!ask()) ::_exit(12);
      if (openDescriptors() - before != c.descriptorsPerHost) ::_exit(13);
      AffinityHostPool::CloseAll();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A stop request (Ctrl-C, SIGTERM) cuts a reply wait short: the host is ended, no crash is
// logged and nothing is restarted.
TEST_F(AffinityHostsTest, StopRequestEndsTheWaitForAReply) {
  AffinityHostPool::Get().SetTimeouts(0, 0);
  WString library = FakeHost("stop", "exec sleep 600\n");
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::SetStopRequestForTesting(SIGTERM);
  });
  AffinityAnswer answer;
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\1"), KovraneStatus::ERROR);
  stopper.join();
  EXPECT_TRUE(m_log->Lines().empty());
  // No host is started while the stop stands.
  EXPECT_EQ(bridge_client::AcquireAffinityHost(FakeHost("later", "exec sleep 600\n"), false),
            nullptr);
  platform::SetStopRequestForTesting(0);
}

TEST_F(AffinityHostsTest, DiscloseRunnerReturnsTheHostsExitCode) {
  const std::string record = Host("disclose.txt").string();
  WString library = FakeHost(
      "disc", "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record + "'; done\nexit 2\n");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(
                u"C:\\db\\a.db", library, u"C:\\assets dir", u"C:\\in.plx", u"Conn"),
            2);
  const std::string all = test_support::ReadFile(record);
  EXPECT_EQ(all,
            "[C:\\db\\a.db]\n[" + Lib(library) + "]\n[C:\\assets dir]\n[C:\\in.plx]\n[Conn]\n");
  EXPECT_TRUE(m_log->Has("TRACE|C:\\db\\a.db <-discloseFilesAndAffinities- (" + Lib(library) +
                         ",Conn,C:\\in.plx)"));

  WriteFile("nohost/Conn.dll", "");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(u"C:\\a.db", Win("nohost/Conn.dll"),
                                                            u"C:\\", u"C:\\in", u"C"),
            -1);
  AffinityHostPool::Get().SetTimeouts(300, 300);
  WString hung = FakeHost("dischung", "exec sleep 600\n");
  EXPECT_EQ(
      bridge_client::DiscloseFilesAndAffinitiesInHost(u"C:\\a.db", hung, u"C:\\", u"C:\\in", u"C"),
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
    AffinityHostPool::Get().SetTimeouts(bridge_client::kDefaultReplyTimeoutMs,
                                        bridge_client::kDefaultDiscloseTimeoutMs);
    ClientTest::TearDown();
  }
  // The test connector `name` linked into a folder of the test's own, with the host beside it.
  WString Connector(const std::string& name) const {
    const fs::path folder = Host("connectors");
    fs::create_directories(folder);
    const fs::path library = folder / (name + ".dll");
    const fs::path host = folder / "TesmoBridgeGetAffinityHost.exe";
    if (!fs::exists(library))
      fs::create_symlink(fs::path(KOVRANE_CONNECTOR_DIR) / (name + ".dll"), library);
    if (!fs::exists(host)) fs::create_symlink(KOVRANE_HOST_PROGRAM, host);
    return Win("connectors/" + name + ".dll");
  }
};

TEST_F(RealHostTest, OneHostProcessAnswersEveryDocumentOfItsLibrary) {
  const WString library = Connector("TestEchoConnector");
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, u"C:\\a b\\d\u00e9.plx"),
            KovraneStatus::SUCCESS);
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
  // No further restart: the library is dropped and every later query of it fails.
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, Win("fine.plx")), KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - Attempting to restart"), 2u);
}

// Connectors that fork: a copy that returns as well never answers a request, and a copy left
// running with the reply pipe in hand while its host hangs is ended with the host at the
// time-out.
TEST_F(RealHostTest, ForkingConnectorsCannotShiftOrHoldTheReplies) {
  const WString library = Connector("TestHostileConnector");
  const std::string lib = U8(library);
  AffinityAnswer answer;
  for (const char* document : {"forkboth.plx", "after.plx", "forkboth2.plx", "last.plx"}) {
    SCOPED_TRACE(document);
    ASSERT_EQ(ComputeAffinityToDocument(answer, library, Win(document)), KovraneStatus::SUCCESS);
    EXPECT_EQ(answer.affinity, 3);
    EXPECT_EQ(U8(answer.connectorName), "TestHostileConnector");
  }
  EXPECT_TRUE(m_log->Lines().empty());

  // The pid of the last copy forked for a document (0 when the host was ended before it forked).
  auto copyOf = [this](const std::string& document) {
    const std::string text = test_support::ReadFile(Host(document + ".copy").string());
    return text.empty() ? 0 : std::stoi(text);
  };
  auto ended = [](int pid) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      if (!std::getline(in, text) || text.substr(text.rfind(')') + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // On the running host, the copy is made at once; the restarted host may be ended before it
  // gets that far.
  AffinityHostPool::Get().SetTimeouts(1000, 1000);
  EXPECT_EQ(ComputeAffinityToDocument(answer, library, Win("lingerhang.plx")),
            KovraneStatus::ERROR);
  EXPECT_EQ(m_log->Count("ERROR|" + lib + " - gave no answer within 1000 ms on " +
                         U8(Win("lingerhang.plx")) + " and was ended"),
            2u);
  const int hung = copyOf("lingerhang.plx");
  ASSERT_NE(hung, 0);
  EXPECT_TRUE(ended(hung));
  EXPECT_TRUE(AffinityHostPool::Get().HasFailedRestart(library));
}

// A copy a connector leaves running after its answer ends with its host when the pool closes.
TEST_F(RealHostTest, ACopyLeftRunningEndsWithItsHost) {
  const WString library = Connector("TestHostileConnector");
  AffinityAnswer answer;
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, Win("leftover.plx")),
            KovraneStatus::SUCCESS);
  const int leftover = std::stoi(test_support::ReadFile(Host("leftover.plx.copy").string()));
  std::ifstream running("/proc/" + std::to_string(leftover) + "/stat");
  EXPECT_TRUE(running.good());
  AffinityHostPool::CloseAll();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream in("/proc/" + std::to_string(leftover) + "/stat");
    std::string text;
    gone = !std::getline(in, text) || text.substr(text.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A connector that writes a reply into the host's reply pipe itself: the reply too many ends the
// host, and the next document gets the answer of a new one.
TEST_F(RealHostTest, AReplyWrittenByTheConnectorIsNeverTakenForTheNextDocument) {
  const WString library = Connector("TestHostileConnector");
  AffinityAnswer answer;
  ComputeAffinityToDocument(answer, library, Win("ownreply.plx"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(ComputeAffinityToDocument(answer, library, Win("next.plx")), KovraneStatus::SUCCESS);
  EXPECT_EQ(answer.affinity, 3);
  EXPECT_EQ(U8(answer.connectorName), "TestHostileConnector");
  EXPECT_EQ(m_log->Count("ERROR|" + U8(library) +
                         " - wrote to its reply channel when no reply was due (a second reply, or "
                         "one without a request): it is ended as a crash"),
            1u);
}

TEST_F(RealHostTest, DisclosureRunsInItsOwnHost) {
  const WString target = Win("affinity.db");
  EXPECT_EQ(bridge_client::DiscloseFilesAndAffinitiesInHost(
                target, Connector("TestDiscloseConnector"), Win(""), Win("in put.plx"), u"2"),
            2);
  EXPECT_TRUE(fs::exists(Host("affinity.db.record")));
}

}  // namespace
}  // namespace client_test
#endif
