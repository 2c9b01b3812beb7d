#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/process_services.h>
#include <kovrane/platform/threads.h>
#include <kovrane/platform/unicode.h>
#include "test_support/failing_thread_starts.h"

using platform::Env;
using platform::ErrorCause;
using platform::Process;
using platform::ProcessOptions;
using platform::Status;
using platform::WaitResult;

namespace {

std::u16string ChildPath() { return platform::FromHostPath(KOVRANE_TEST_CHILD); }

std::unique_ptr<Process> Start(std::vector<std::u16string> args, bool in, bool out,
                               bool err = false, bool group = false) {
  ProcessOptions options;
  options.ownProcessGroup = group;
  options.arguments.push_back(ChildPath());
  for (auto& a : args) options.arguments.push_back(std::move(a));
  options.pipeStdin = in;
  options.pipeStdout = out;
  options.pipeStderr = err;
  std::unique_ptr<Process> p;
  Status s = Env::Default()->StartProcess(options, &p);
  EXPECT_TRUE(s) << s.ToString();
  return p;
}

std::string ReadAll(platform::Stream* stream) {
  std::string out;
  char buf[4096];
  size_t got = 0;
  while (stream->Read(buf, sizeof buf, &got) && got > 0) out.append(buf, got);
  return out;
}

std::string ReadLine(platform::Stream* stream) {
  std::string line;
  char c;
  size_t got = 0;
  while (stream->Read(&c, 1, &got) && got == 1 && c != '\n') line.push_back(c);
  return line;
}

std::optional<int32_t> RunToEnd(std::vector<std::u16string> args) {
  auto p = Start(std::move(args), false, false);
  if (!p) return 99;
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  return p->ExitCode();
}

TEST(ProcessTest, ArgumentsArriveAsGiven) {
  auto p = Start({u"args", u"plain", u"with space", u"\"quoted\"", u"back\\slash\\", u"",
                  u"caf\u00e9", u"a\"b"},
                 false, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(p->StdoutPipe()),
            "[plain]\n[with space]\n[\"quoted\"]\n[back\\slash\\]\n[]\n[caf\xc3\xa9]\n[a\"b]\n");
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), 0);
}

TEST(ProcessTest, SplitCommandLineAsTheCRunTime) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" \"C:\\my docs\\a.txt\"",
       {u"C:\\Program Files\\x.exe", u"C:\\my docs\\a.txt"}},
      {u"C:\\dir\\prog.exe \"a b\"  c\t\td", {u"C:\\dir\\prog.exe", u"a b", u"c", u"d"}},
      {u"p \"\"", {u"p", u""}},
      {u"p a\\\\b \"c\\\\\"", {u"p", u"a\\\\b", u"c\\"}},
      {u"p \\\"x\\\"", {u"p", u"\"x\""}},
      {u"p \"a \"\"b\"\" c\"", {u"p", u"a \"b\" c"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"C:\\dir with space\\\\\"", {u"p", u"C:\\dir with space\\"}},
      {u"  ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << platform::Utf16ToUtf8(c.line);
  }
}

TEST(ProcessTest, ExitCodesReadBackSigned) {
  struct Case {
    const char16_t* code;
    std::optional<int32_t> expected;
  };
  const Case cases[] = {{u"0", 0},   {u"2", 2},      {u"127", 127}, {u"255", -1},
                        {u"-1", -1}, {u"128", -128}, {u"256", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(RunToEnd({u"exit", c.code}), c.expected) << platform::Utf16ToUtf8(c.code);
  }
  // Death by a signal is no exit code.
  EXPECT_EQ(RunToEnd({u"abort"}), std::nullopt);

  struct Result {
    int32_t result;
    int code;
  };
  const Result results[] = {{0, 0},      {-1, -1},    {127, 127},   {-128, -128},
                            {128, -128}, {256, -128}, {-129, -128}, {INT32_MAX, -128}};
  for (const auto& r : results) {
    EXPECT_EQ(platform::ExitCodeForResult(r.result), r.code) << r.result;
    // A failure never reaches the parent as success.
    if (r.result != 0) {
      EXPECT_NE(platform::ExitCodeForResult(r.result) & 0xFF, 0) << r.result;
    }
  }
}

TEST(ProcessTest, PipedLinesAndEndOfInput) {
  auto p = Start({u"echo"}, true, true);
  ASSERT_TRUE(p);
  for (std::string line : {"first", "second line", "third"}) {
    std::string request = line + "\n";
    ASSERT_TRUE(p->StdinPipe()->Write(request.data(), request.size()));
    EXPECT_EQ(ReadLine(p->StdoutPipe()), "echo:" + line);
  }
  p->StdinPipe()->Close();
  EXPECT_EQ(ReadAll(p->StdoutPipe()), "");
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(p->StderrPipe(), nullptr);
}

TEST(ProcessTest, StandardErrorPipe) {
  auto p = Start({u"stderr", u"oops"}, false, true, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(p->StderrPipe()), "oops");
  EXPECT_EQ(ReadAll(p->StdoutPipe()), "");
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
}

TEST(ProcessTest, ChildInheritsOnlyItsOwnEnds) {
  auto alone = Start({u"fds"}, false, true);
  ASSERT_TRUE(alone);
  std::string before = ReadAll(alone->StdoutPipe());
  alone->Wait(-1);

  auto other = Start({u"echo"}, true, true, true);  // its pipe ends stay open in this process
  ASSERT_TRUE(other);
  auto second = Start({u"fds"}, false, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadAll(second->StdoutPipe()), before);
  second->Wait(-1);
}

TEST(ProcessTest, WaitWithTimeOutAndKill) {
  auto p = Start({u"sleep", u"20000"}, false, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(0), WaitResult::kTimedOut);
  EXPECT_EQ(p->Wait(30), WaitResult::kTimedOut);
  EXPECT_EQ(p->ExitCode(), std::nullopt);
  ASSERT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), std::nullopt);
  EXPECT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait(10), WaitResult::kExited);

  auto quick = Start({u"exit", u"7"}, false, false);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Wait(60000), WaitResult::kExited);
  EXPECT_EQ(quick->ExitCode(), 7);
}

TEST(ProcessTest, WritingToADeadChildIsAnError) {
  auto p = Start({u"exit", u"0"}, true, false);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(-1), WaitResult::kExited);
  std::string big(1 << 16, 'x');
  Status s = p->StdinPipe()->Write(big.data(), big.size());
  EXPECT_FALSE(s);
  EXPECT_EQ(s.sysError(), EPIPE);
}

TEST(ProcessTest, ChildGetsTheDefaultBrokenPipeSignal) {
  auto p = Start({u"flood"}, false, true);
  ASSERT_TRUE(p);
  char buf[100];
  size_t got = 0;
  ASSERT_TRUE(p->StdoutPipe()->Read(buf, sizeof buf, &got));
  p->StdoutPipe()->Close();
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), std::nullopt);  // killed by SIGPIPE, not exit code 3
}

bool Gone(int pid) {
  // Polls until the process entry is gone (reaped), for at most ten seconds.
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 1000; ++i) {
    if (!std::filesystem::exists(proc)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessTest, ChildrenNotWaitedForAreReaped) {
  auto ended = Start({u"exit", u"0"}, false, false);
  auto running = Start({u"sleep", u"100"}, true, true);
  ASSERT_TRUE(ended && running);
  int endedPid = ended->pid(), runningPid = running->pid();
  ended.reset();
  running.reset();
  EXPECT_TRUE(Gone(endedPid));
  EXPECT_TRUE(Gone(runningPid));
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when it is gone.
char ProcessState(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Without a thread to reap it, a child nobody waits for is reaped when the next child starts.
TEST(ProcessTest, ChildrenNotWaitedForAreReapedWithoutAThread) {
  std::optional<test_support::FailingThreadStarts> failing;
  failing.emplace(0, 1000);
  auto running = Start({u"sleep", u"100"}, true, true);
  ASSERT_TRUE(running);
  const int pid = running->pid();
  running.reset();
  for (int i = 0; i < 1000 && ProcessState(pid) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ProcessState(pid), 'Z');
  auto next = Start({u"exit", u"0"}, false, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(ProcessState(pid), 0);
  EXPECT_EQ(next->Wait(-1), WaitResult::kExited);
  failing.reset();
}

TEST(ProcessTest, StartFailures) {
  std::unique_ptr<Process> p;
  ProcessOptions options;
  EXPECT_EQ(Env::Default()->StartProcess(options, &p).cause(), ErrorCause::kInvalidName);
  options.arguments = {u"C:\\no\\such\\program.exe"};
  EXPECT_EQ(Env::Default()->StartProcess(options, &p).cause(), ErrorCause::kPathNotFound);
  auto folder =
      platform::FromHostPath(std::filesystem::path(KOVRANE_TEST_CHILD).parent_path().string());
  options.arguments = {folder + u"\\no_such_program.exe"};
  EXPECT_EQ(Env::Default()->StartProcess(options, &p).cause(), ErrorCause::kNotFound);
  options.arguments = {folder};
  EXPECT_EQ(Env::Default()->StartProcess(options, &p).cause(), ErrorCause::kAccessDenied);
  EXPECT_FALSE(p);
}

TEST(ProcessTest, RedirectKeepsAPrivateStandardOutput) {
  auto p = Start({u"redirect"}, false, true, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(p->StdoutPipe()), "to-stdout\n");
  EXPECT_EQ(ReadAll(p->StderrPipe()), "to-stderr\n");
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_EQ(p->ExitCode(), 0);
}

// A child that dies at start, through the wrapper.
class DeadChildEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Status StartProcess(const ProcessOptions& options, std::unique_ptr<Process>* result) override {
    ProcessOptions dying = options;
    dying.arguments.resize(1);
    dying.arguments.push_back(u"abort");
    return target()->StartProcess(dying, result);
  }
};

TEST(ProcessTest, WrapperGivesADyingChild) {
  DeadChildEnv env(Env::Default());
  ProcessOptions options;
  options.arguments = {ChildPath(), u"echo"};
  options.pipeStdin = options.pipeStdout = true;
  std::unique_ptr<Process> p;
  ASSERT_TRUE(env.StartProcess(options, &p));
  EXPECT_EQ(ReadLine(p->StdoutPipe()), "");
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
  EXPECT_FALSE(p->StdinPipe()->Write("x\n", 2));
  EXPECT_EQ(p->ExitCode(), std::nullopt);
}

// The state letter of a process that is not this one's child: 0 when it is gone, 'Z' while it
// waits to be reaped by whoever adopted it.
bool Ended(int pid) {
  for (int i = 0; i < 1000; ++i) {
    const char state = ProcessState(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child leading its own group takes what it left running with it: killed, or seen ending, it
// ends the copy that keeps its standard output, so the pipe reaches its end at once.
TEST(ProcessTest, OwnProcessGroupEndsWithTheChild) {
  struct Case {
    const char* what;
    const char16_t* mode;
    bool kill;
  };
  const Case cases[] = {{"killed while it runs", u"lingerwait", true},
                        {"seen ending by itself", u"linger", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Start({c.mode, u"600000"}, false, true, false, true);
    ASSERT_TRUE(p);
    const int copy = std::stoi(ReadLine(p->StdoutPipe()));
    if (c.kill) {
      ASSERT_TRUE(p->Kill());
    }
    EXPECT_EQ(p->Wait(-1), WaitResult::kExited);
    EXPECT_EQ(ReadAll(p->StdoutPipe()), "");  // no copy keeps the pipe
    EXPECT_TRUE(Ended(copy));
  }
  // Without its own group the copy lives on; it is ended here by hand.
  auto plain = Start({u"linger", u"600000"}, false, true);
  ASSERT_TRUE(plain);
  const int copy = std::stoi(ReadLine(plain->StdoutPipe()));
  EXPECT_EQ(plain->Wait(-1), WaitResult::kExited);
  EXPECT_NE(ProcessState(copy), 0);
  ::kill(copy, SIGKILL);
}

// A child started to end with its parent dies with the thread that started it, however that
// thread's process ends.
TEST(ProcessTest, ChildEndsWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ProcessOptions options;
    options.arguments = {ChildPath(), u"sleep", u"600000"};
    options.endWithParent = true;
    std::unique_ptr<Process> p;
    if (!Env::Default()->StartProcess(options, &p)) ::_exit(2);
    const int pid = p->pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int child = 0;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  EXPECT_EQ(ProcessState(child) == 'S' || ProcessState(child) == 'R', true);
  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(Ended(child));
}

// Waits with a time limit on the caller's thread: for output, for room to write, and cut short by
// a stop request.
TEST(ProcessTest, TimedWaitsOnPipes) {
  auto p = Start({u"sleep", u"600000"}, true, true);
  ASSERT_TRUE(p);
  char buffer[16];
  size_t got = 99;
  EXPECT_EQ(p->StdoutPipe()->WaitReadable(0).cause(), ErrorCause::kTimedOut);
  EXPECT_EQ(p->StdoutPipe()->ReadWithin(buffer, sizeof buffer, &got, 50).cause(),
            ErrorCause::kTimedOut);
  EXPECT_EQ(got, 0u);
  // The child reads nothing: a write larger than the pipe holds cannot finish.
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(p->StdinPipe()->WriteWithin(big.data(), big.size(), 50).cause(), ErrorCause::kTimedOut);

  platform::SetStopRequestForTesting(SIGINT);
  EXPECT_EQ(platform::StopRequestSignal(), SIGINT);
  EXPECT_EQ(p->StdoutPipe()->ReadWithin(buffer, sizeof buffer, &got, -1).cause(),
            ErrorCause::kStopped);
  EXPECT_EQ(p->StdoutPipe()->WaitReadable(-1).cause(), ErrorCause::kStopped);
  EXPECT_EQ(p->StdinPipe()->WriteWithin(big.data(), big.size(), -1).cause(), ErrorCause::kStopped);
  platform::SetStopRequestForTesting(0);
  EXPECT_EQ(p->StdoutPipe()->WaitReadable(0).cause(), ErrorCause::kTimedOut);
  ASSERT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait(-1), WaitResult::kExited);

  // Output and the end of the pipe make it readable; the reads give them.
  auto echo = Start({u"echo"}, true, true);
  ASSERT_TRUE(echo);
  ASSERT_TRUE(echo->StdinPipe()->WriteWithin("hi\n", 3, 10000));
  ASSERT_TRUE(echo->StdoutPipe()->WaitReadable(10000));
  std::string line;
  while (line.find('\n') == std::string::npos) {
    ASSERT_TRUE(echo->StdoutPipe()->ReadWithin(buffer, sizeof buffer, &got, 10000));
    ASSERT_GT(got, 0u);
    line.append(buffer, got);
  }
  EXPECT_EQ(line, "echo:hi\n");
  echo->StdinPipe()->Close();
  ASSERT_TRUE(echo->StdoutPipe()->WaitReadable(10000));
  ASSERT_TRUE(echo->StdoutPipe()->ReadWithin(buffer, sizeof buffer, &got, 0));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(echo->Wait(-1), WaitResult::kExited);
}

// In a child process: the first Ctrl-C or SIGTERM sets the stop request, the second ends the
// process as the signal does.
TEST(ProcessTest, StopRequestSignals) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::InstallStopRequestHandlers();
      ::kill(::getpid(), signal);
      if (platform::StopRequestSignal() != signal) ::_exit(2);
      if (platform::StopSignalName(signal) != (signal == SIGINT ? "SIGINT" : "SIGTERM")) ::_exit(3);
      ::kill(::getpid(), signal);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

// Sends `signal` to this process from a helper process and returns once it was handled.
void SendFromAnotherProcess(int signal) {
  const pid_t target = ::getpid();
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::kill(target, signal);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
}

// In a child process: SIGHUP and a SIGPIPE that another process sends stop as SIGTERM does, but a
// repeat of them ends nothing (a closing terminal signals more than once), while a SIGTERM after
// them still ends the process. A SIGPIPE raised by the child's own write, and a SIGHUP ignored
// from the start (nohup), ask nothing.
TEST(ProcessTest, HangUpAndBrokenPipeStopLikeSigterm) {
  struct Case {
    const char* what;
    std::function<int()> run;  // in the child: 0 when as expected before the final SIGTERM
  };
  auto stopsOnce = [](int signal, const char* name) {
    return [signal, name] {
      platform::InstallStopRequestHandlers();
      SendFromAnotherProcess(signal);
      if (platform::StopRequestSignal() != signal) return 2;
      if (platform::StopSignalName(signal) != name) return 3;
      SendFromAnotherProcess(signal);
      return platform::StopRequestSignal() == signal ? 0 : 4;
    };
  };
  const Case cases[] = {
      {"SIGHUP", stopsOnce(SIGHUP, "SIGHUP")},
      {"SIGPIPE", stopsOnce(SIGPIPE, "SIGPIPE")},
      {"own broken pipe",
       [] {
         platform::InstallStopRequestHandlers();
         int ends[2];
         if (::pipe(ends) != 0) return 5;
         ::close(ends[0]);
         if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) return 6;
         // Ignoring SIGPIPE for the pipes to children keeps the handler.
         platform::IgnoreBrokenPipeSignal();
         if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) return 7;
         if (platform::StopRequestSignal() != 0) return 10;
         SendFromAnotherProcess(SIGPIPE);
         return platform::StopRequestSignal() == SIGPIPE ? 0 : 8;
       }},
      {"nohup",
       [] {
         ::signal(SIGHUP, SIG_IGN);
         platform::InstallStopRequestHandlers();
         SendFromAnotherProcess(SIGHUP);
         return platform::StopRequestSignal() == 0 ? 0 : 9;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int result = c.run();
      if (result != 0) ::_exit(result);
      ::kill(::getpid(), SIGTERM);
      ::kill(::getpid(), SIGTERM);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

// A limit on descriptors or processes fails the start with a cause that says so; a parent
// whose own standard streams are closed still gives its child the right pipes.
TEST(ProcessTest, StartsUnderLimitsAndWithoutStandardStreams) {
  struct Case {
    const char* what;
    std::function<int()> run;  // the child's exit code: 0 when as expected
  };
  const Case cases[] = {
      {"no descriptors",
       [] {
         struct rlimit limit = {8, 8};
         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
         std::vector<std::unique_ptr<Process>> started;
         for (int i = 0; i < 8; ++i) {
           ProcessOptions options;
           options.arguments = {ChildPath(), u"sleep", u"600000"};
           options.pipeStdin = options.pipeStdout = true;
           options.ownProcessGroup = options.endWithParent = true;
           std::unique_ptr<Process> p;
           const Status s = Env::Default()->StartProcess(options, &p);
           if (!s) return s.sysError() == EMFILE && platform::IsResourceLimit(s) ? 0 : 11;
           started.push_back(std::move(p));
         }
         return 12;
       }},
      {"no processes",
       [] {
         if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 20;
         struct rlimit limit = {0, 0};
         if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 21;
         ProcessOptions options;
         options.arguments = {platform::FromHostPath("/bin/true")};
         std::unique_ptr<Process> p;
         const Status s = Env::Default()->StartProcess(options, &p);
         return !s && s.sysError() == EAGAIN && platform::IsResourceLimit(s) && !p ? 0 : 22;
       }},
      {"standard streams closed",
       [] {
         ::close(0);
         ::close(1);
         ProcessOptions options;
         options.arguments = {ChildPath(), u"echo"};
         options.pipeStdin = options.pipeStdout = true;
         std::unique_ptr<Process> p;
         if (!Env::Default()->StartProcess(options, &p)) return 30;
         if (!p->StdinPipe()->Write("x\n", 2)) return 31;
         p->StdinPipe()->Close();
         return ReadAll(p->StdoutPipe()) == "echo:x\n" ? 0 : 32;
       }},
      {"one socket for both streams",
       [] {
         auto open = [] {
           int count = 0;
           for (int fd = 0; fd < 256; ++fd) count += ::fcntl(fd, F_GETFD) >= 0;
           return count;
         };
         ProcessOptions options;
         options.arguments = {ChildPath(), u"echo"};
         options.pipeStdin = options.pipeStdout = options.stdioSocket = true;
         const int before = open();
         std::unique_ptr<Process> p;
         if (!Env::Default()->StartProcess(options, &p)) return 40;
         if (open() != before + 1) return 41;
         if (!p->StdinPipe()->Write("x\n", 2) || ReadLine(p->StdoutPipe()) != "echo:x") return 42;
         // Closing the input ends the child's input; its output is still read to its end.
         if (!p->StdinPipe()->Write("y\n", 2)) return 43;
         p->StdinPipe()->Close();
         if (ReadAll(p->StdoutPipe()) != "echo:y\n") return 44;
         if (p->Wait(-1) != WaitResult::kExited || p->ExitCode() != 0) return 45;
         p.reset();
         return open() == before ? 0 : 46;
       }},
      {"descriptor limit raised, children keep theirs",
       [] {
         struct rlimit limit = {64, 128};
         if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 50;
         uint64_t before = 0, after = 0;
         if (!platform::RaiseDescriptorLimit(&before, &after) || before != 64 || after != 128)
           return 51;
         if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 128) return 52;
         // At the hard limit already: nothing to raise.
         if (!platform::RaiseDescriptorLimit(&before, &after) || before != 128 || after != 128)
           return 53;
         ProcessOptions options;
         options.arguments = {platform::FromHostPath("/bin/sh"), u"-c", u"ulimit -n"};
         options.pipeStdout = true;
         std::unique_ptr<Process> p;
         if (!Env::Default()->StartProcess(options, &p)) return 54;
         return ReadAll(p->StdoutPipe()) == "64\n" ? 0 : 55;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(c.run());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
