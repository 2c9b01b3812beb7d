// Standard output and standard error of a child process whose readers go away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <kovrane/platform/process_services.h>
#include <kovrane/platform/standard_streams.h>

namespace {

struct Outcome {
  int exitStatus = -1;  // the raw wait status
  std::string out;
  std::string err;
};

// Runs `body` in a child process whose standard output and standard error go to pipes. A stream
// named "gone" has no reader left; the other is read here. SIGPIPE keeps its default disposition
// unless `body` changes it. The child exits with what `body` returns.
Outcome InChild(bool outputGone, bool errorGone, const std::function<int()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  if (outputGone) ::close(out[0]);
  if (errorGone) ::close(err[0]);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[1]);
    ::close(err[1]);
    if (!outputGone) ::close(out[0]);
    if (!errorGone) ::close(err[0]);
    ::_exit(body());
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome outcome;
  auto readAll = [](int fd, std::string* text) {
    char buffer[512];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, got);
    ::close(fd);
  };
  // Read only after the child ended: what it writes fits in a pipe.
  ::waitpid(child, &outcome.exitStatus, 0);
  if (!outputGone) readAll(out[0], &outcome.out);
  if (!errorGone) readAll(err[0], &outcome.err);
  return outcome;
}

constexpr char kMoved[] =
    "The log cannot be written to standard output (Broken pipe): it goes on to standard error.\n";

}  // namespace

TEST(StandardStreamsTest, LogLinesFollowTheStreamsThatRemain) {
  struct Case {
    const char* what;
    bool outputGone;
    bool errorGone;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"both there", false, false, "held one\ntwo\n", ""},
      {"output gone", true, false, "", std::string(kMoved) + "one\ntwo\n"},
      {"both gone", true, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = InChild(c.outputGone, c.errorGone, [&] {
      // Text C stdio still holds goes out first.
      std::fputs("held ", stdout);
      platform::WriteLogLine("one\n");
      platform::WriteLogLine("two\n");
      // Standard output, once failed, stays failed.
      if (platform::WriteStandardOutput("").ok() == c.outputGone) return 2;
      if (c.errorGone && platform::WriteStandardError("e").ok()) return 3;
      // No one asked for stop requests: a gone reader asks nothing.
      return platform::StopRequestSignal() == 0 ? 0 : 4;
    });
    ASSERT_TRUE(WIFEXITED(outcome.exitStatus)) << outcome.exitStatus;
    EXPECT_EQ(WEXITSTATUS(outcome.exitStatus), 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// In a program that takes stop requests, a standard output whose reader went away stops it as
// SIGPIPE does; its log goes on to standard error.
TEST(StandardStreamsTest, GoneOutputAsksToStop) {
  const Outcome outcome = InChild(true, false, [] {
    platform::InstallStopRequestHandlers();
    platform::WriteLogLine("stopping\n");
    platform::WriteLogLine("saved\n");
    return platform::StopRequestSignal() == SIGPIPE ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(outcome.exitStatus)) << outcome.exitStatus;
  EXPECT_EQ(WEXITSTATUS(outcome.exitStatus), 0);
  EXPECT_EQ(outcome.err, std::string(kMoved) + "stopping\nsaved\n");
}

// Once a stop is requested, a standard output that takes nothing more (a pager showing its first
// screen) is given up after a second, and the log goes on to standard error: the run reaches its
// save.
TEST(StandardStreamsTest, OutputThatTakesNothingWhileStoppingIsGivenUp) {
  const Outcome outcome = InChild(false, false, [] {
    // Standard output full: its reader reads nothing until the end.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(STDOUT_FILENO, block.data(), block.size()) > 0) {
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
    platform::InstallStopRequestHandlers();
    platform::SetStopRequestForTesting(SIGTERM);
    platform::WriteLogLine("stopped\n");
    platform::WriteLogLine("saved\n");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(outcome.exitStatus)) << outcome.exitStatus;
  EXPECT_EQ(WEXITSTATUS(outcome.exitStatus), 0);
  EXPECT_EQ(std::string::npos, outcome.out.find("stopped"));
  EXPECT_EQ(outcome.err,
            "The log cannot be written to standard output (its reader took nothing while the run "
            "stopped): it goes on to standard error.\nstopped\nsaved\n");
}

// A process started with its standard streams closed gets "/dev/null" on them, so that nothing it
// opens later takes their numbers.
TEST(StandardStreamsTest, ClosedStandardStreamsAreOpenedOnDevNull) {
  const Outcome outcome = InChild(false, false, [] {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    platform::OpenClosedStandardStreams();
    struct stat null, stream;
    if (::stat("/dev/null", &null) != 0) return 2;
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fstat(fd, &stream) != 0 || stream.st_rdev != null.st_rdev) return 3;
    }
    int ends[2];
    if (::pipe(ends) != 0 || ends[0] <= 2 || ends[1] <= 2) return 4;
    return platform::WriteStandardOutput("nowhere\n").ok() ? 0 : 5;
  });
  ASSERT_TRUE(WIFEXITED(outcome.exitStatus)) << outcome.exitStatus;
  EXPECT_EQ(WEXITSTATUS(outcome.exitStatus), 0);
  EXPECT_EQ(outcome.out, "");
}
