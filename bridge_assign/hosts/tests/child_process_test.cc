#include "bridge_assign_hosts/child_process.h"

#include "client_fixture.h"

namespace client_test {
namespace {

const WString kChild = WString(platform::FromHostPath(KOVRANE_TEST_CHILD));

// Reads every line the child prints until its output ends.
std::vector<std::string> AllLines(ChildProcess* child) {
  std::vector<std::string> lines;
  Utf8String line;
  while (ReadPipeLine(child->GetStdout(), line) == KovraneStatus::SUCCESS) {
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

TEST(CommandLine, QuotesOnlyArgumentsWithSpacesNotAlreadyQuoted) {
  const WChar* arguments[] = {u"C:\\bin\\p.exe", u"plain", u"with space", u"\"quoted already\"",
                              u"", nullptr};
  EXPECT_EQ(BuildCommandLine(arguments),
            WString(u"C:\\bin\\p.exe plain \"with space\" \"quoted already\" "));
}

// What the child's C run-time splits the line back into: each argument, less the one pair of
// quotes the caller put around it, whatever backslashes and quotes it holds.
TEST(CommandLine, TheChildSplitsTheLineBackIntoTheArguments) {
  struct Case {
    const char16_t* argument;
    const char16_t* written;
    const char16_t* read;
  };
  const Case cases[] = {
      {u"\"C:\\Conn\\Assets\\\"", u"\"C:\\Conn\\Assets\\\\\"", u"C:\\Conn\\Assets\\"},
      {u"C:\\My Assets\\", u"\"C:\\My Assets\\\\\"", u"C:\\My Assets\\"},
      {u"\"\\\\server\\share\\\\\"", u"\"\\\\server\\share\\\\\\\\\"", u"\\\\server\\share\\\\"},
      {u"C:\\plain\\", u"C:\\plain\\", u"C:\\plain\\"},
      {u"\"a\"b\"", u"\"a\\\"b\"", u"a\"b"},
      {u"x\\\"y", u"\"x\\\\\\\"y\"", u"x\\\"y"},
      {u"tab\there", u"\"tab\there\"", u"tab\there"},
      {u"\"\"", u"\"\"", u""},
      {u"C:\\a\\b", u"C:\\a\\b", u"C:\\a\\b"},
  };
  for (const Case& c : cases) {
    const WChar* arguments[] = {u"C:\\Program Files\\host.exe", c.argument, u"\"next\"", nullptr};
    const WString line = BuildCommandLine(arguments);
    EXPECT_EQ(line, WString(u"\"C:\\Program Files\\host.exe\" ") + c.written + u" \"next\"")
        << platform::Utf16ToUtf8(c.argument);
    EXPECT_EQ(platform::SplitCommandLine(line),
              (std::vector<std::u16string>{u"C:\\Program Files\\host.exe", c.read, u"next"}))
        << platform::Utf16ToUtf8(line);
  }
}

TEST(ChildProcessTest, ChildGetsItsArgumentsWithTheClientsQuotesRemoved) {
  WString quoted = u"C:\\Program Files\\lib.dll";
  QuoteString(quoted);
  const WChar* arguments[] = {kChild.c_str(), u"args", u"plain", u"two words", quoted.c_str(),
                              nullptr};
  ChildProcess* child = StartChildProcess(arguments, false, true, false);
  ASSERT_NE(child, nullptr);
  EXPECT_NE(child->GetProcessId(), 0u);
  EXPECT_EQ(child->GetStdin(), nullptr);
  EXPECT_EQ(AllLines(child), (std::vector<std::string>{"[plain]", "[two words]",
                                                       "[C:\\Program Files\\lib.dll]"}));
  EXPECT_EQ(EndChildProcess(child, true), 0);
}

TEST(ChildProcessTest, ExitCodesReadBackSigned) {
  struct Case {
    const WChar* code;
    int expected;
  };
  for (const Case& c : {Case{u"0", 0}, Case{u"2", 2}, Case{u"-1", -1}, Case{u"255", -1}}) {
    const WChar* arguments[] = {kChild.c_str(), u"exit", c.code, nullptr};
    ChildProcess* child = StartChildProcess(arguments, false, false, false);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(EndChildProcess(child, true), c.expected);
  }
  const WChar* abortArguments[] = {kChild.c_str(), u"abort", nullptr};
  ChildProcess* child = StartChildProcess(abortArguments, false, false, false);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(EndChildProcess(child, true), -1);  // a death by a signal is a failure
}

TEST(ChildProcessTest, MissingProgramGivesNull) {
  const WChar* arguments[] = {u"C:\\no\\such\\program.exe", nullptr};
  EXPECT_EQ(StartChildProcess(arguments, true, true, false), nullptr);
  const WChar* empty[] = {nullptr};
  EXPECT_EQ(StartChildProcess(empty, false, false, false), nullptr);
}

TEST(ChildProcessTest, LinesRoundTripAndCarriageReturnsAreDropped) {
  const WChar* arguments[] = {kChild.c_str(), u"echo", nullptr};
  ChildProcess* child = StartChildProcess(arguments, true, true, false);
  ASSERT_NE(child, nullptr);
  const std::string request = "\"C:\\a b\\d\xc3\xa9.plx\"\r\n";
  ASSERT_TRUE(WritePipe(child->GetStdin(), request.data(), request.size()));
  Utf8String line = "kept:";
  ASSERT_EQ(ReadPipeLine(child->GetStdout(), line), KovraneStatus::SUCCESS);
  EXPECT_EQ(line, "kept:echo:\"C:\\a b\\d\xc3\xa9.plx\"");
  // Without waiting the call returns at once; the child sees the end of its input and ends.
  EXPECT_EQ(EndChildProcess(child, false), 0);
}

TEST(ChildProcessTest, WritesToAndReadsFromAnEndedChildFail) {
  const WChar* arguments[] = {kChild.c_str(), u"exit", u"0", nullptr};
  ChildProcess* child = StartChildProcess(arguments, true, true, false);
  ASSERT_NE(child, nullptr);
  Utf8String line;
  EXPECT_EQ(ReadPipeLine(child->GetStdout(), line), KovraneStatus::ERROR);
  // The reader is gone: an error, not a SIGPIPE that ends this process.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(WritePipe(child->GetStdin(), big.data(), big.size()));
  EXPECT_EQ(EndChildProcess(child, true), 0);
  EXPECT_FALSE(WritePipe(nullptr, "x", 1));
  EXPECT_EQ(ReadPipeLine(nullptr, line), KovraneStatus::ERROR);
}

}  // namespace
}  // namespace client_test
