#include "bridge_assign/hosts/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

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
  const WChar* arguments[] = {u"C:\\bin\\p.exe",     u"plain", u"with space",
                              u"\"quoted already\"", u"",      nullptr};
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
  const WChar* arguments[] = {kChild.c_str(), u"args",        u"plain",
                              u"two words",   quoted.c_str(), nullptr};
  ChildProcess* child = StartChildProcess(arguments, false, true, false);
  ASSERT_NE(child, nullptr);
  EXPECT_NE(child->GetProcessId(), 0u);
  EXPECT_EQ(child->GetStdin(), nullptr);
  EXPECT_EQ(AllLines(child),
            (std::vector<std::string>{"[plain]", "[two words]", "[C:\\Program Files\\lib.dll]"}));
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

// A pipe that hands out the given pieces: one read takes at most the rest of one piece. A null
// piece is a wait that runs out; after the last piece the pipe is at its end.
class PiecesPipe final : public platform::Stream {
 public:
  explicit PiecesPipe(std::vector<const char*> pieces) {
    for (const char* piece : pieces)
      m_pieces.push_back(piece ? std::optional<std::string>(piece) : std::nullopt);
  }
  explicit PiecesPipe(std::deque<std::optional<std::string>> pieces)
      : m_pieces(std::move(pieces)) {}
  size_t reads() const { return m_reads; }

  platform::Status Read(void* buffer, size_t count, size_t* bytesRead) override {
    return ReadWithin(buffer, count, bytesRead, -1);
  }
  platform::Status Write(const void*, size_t) override {
    return platform::Status(platform::ErrorCause::kOther, EBADF);
  }
  void Close() override {}
  platform::Status WaitReadable(int64_t) override {
    if (!m_pieces.empty() && !m_pieces.front())
      return platform::Status(platform::ErrorCause::kTimedOut, ETIMEDOUT);
    return platform::Status();
  }
  platform::Status ReadWithin(void* buffer, size_t count, size_t* bytesRead,
                              int64_t timeoutMs) override {
    *bytesRead = 0;
    if (platform::Status waited = WaitReadable(timeoutMs); !waited.ok()) return waited;
    ++m_reads;
    if (m_pieces.empty()) return platform::Status();
    std::string& piece = *m_pieces.front();
    *bytesRead = std::min(count, piece.size());
    std::memcpy(buffer, piece.data(), *bytesRead);
    piece.erase(0, *bytesRead);
    if (piece.empty()) m_pieces.pop_front();
    return platform::Status();
  }
  platform::Status WriteWithin(const void* data, size_t count, int64_t) override {
    return Write(data, count);
  }

 private:
  std::deque<std::optional<std::string>> m_pieces;
  size_t m_reads = 0;
};

// Reads one reply's two lines from `pipe`; each line read gives its text, or "<end>" or
// "<timed out>" for the status that ended it (and the reading stops there).
std::vector<std::string> ReadReply(PipeLineReader& reader, PiecesPipe& pipe) {
  std::vector<std::string> results;
  for (int i = 0; i < 2; ++i) {
    Utf8String line;
    const platform::Status status = reader.ReadLineBefore(&pipe, line, -1);
    if (status.ok()) {
      results.push_back(line);
      continue;
    }
    EXPECT_TRUE(status.cause() == platform::ErrorCause::kTimedOut ||
                (status.cause() == platform::ErrorCause::kOther && status.sysError() == 0))
        << status.ToString();
    results.push_back(status.cause() == platform::ErrorCause::kTimedOut ? "<timed out>" : "<end>");
    break;
  }
  return results;
}

TEST(PipeLineReaderTest, RepliesCutIntoPiecesReadAsWhole) {
  struct Case {
    const char* what;
    std::vector<const char*> pieces;
    std::vector<std::string> lines;
    size_t reads;     // one per piece the reply needed
    size_t buffered;  // bytes behind the reply
  };
  const Case cases[] = {
      {"in one piece", {"3\r\nConn A\r\n"}, {"3", "Conn A"}, 1, 0},
      {"a byte a piece", {"3", "\r", "\n", "C", "\r", "\n"}, {"3", "C"}, 6, 0},
      {"cut after each carriage return", {"3\r", "\nConn A\r", "\n"}, {"3", "Conn A"}, 3, 0},
      {"the name comes with the number's end", {"1", "2\nName\n"}, {"12", "Name"}, 2, 0},
      {"an empty name", {"0\n\n"}, {"0", ""}, 1, 0},
      {"bytes behind the reply", {"1\nA\n9\nExtra"}, {"1", "A"}, 1, 7},
      {"a line feed behind the reply", {"1\nA\n", "\n"}, {"1", "A"}, 1, 0},
      {"the end inside the name", {"1\nAb"}, {"1", "<end>"}, 2, 0},
      {"the end before any byte", {}, {"<end>"}, 1, 0},
      {"no name in time", {"1\n", nullptr}, {"1", "<timed out>"}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PiecesPipe pipe(c.pieces);
    PipeLineReader reader;
    EXPECT_EQ(ReadReply(reader, pipe), c.lines);
    EXPECT_EQ(pipe.reads(), c.reads);
    EXPECT_EQ(reader.Buffered(), c.buffered);
  }
  PipeLineReader reader;
  Utf8String line;
  EXPECT_EQ(reader.ReadLineBefore(nullptr, line, -1).sysError(), EBADF);
}

// Names longer than the buffer take one read per buffer-full; the reply's end may fall on the
// buffer's edge or just behind it, and what follows a long reply stays buffered.
TEST(PipeLineReaderTest, NamesLongerThanTheBuffer) {
  const size_t size = PipeLineReader::kBufferSize;
  struct Case {
    size_t nameSize;
    const char* behind;
    size_t reads;
    size_t buffered;
  };
  const Case cases[] = {
      {size - 3, "", 1, 0},     // "7\n", the name and its line feed fill the buffer
      {size - 2, "", 2, 0},     // the last line feed comes in a read of its own
      {size - 4, "9\n", 1, 1},  // the buffer ends inside the bytes behind the reply
      {size - 3, "9\n", 1, 0},  // they stay in the pipe
      {5 * size, "x", 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameSize);
    const std::string name(c.nameSize, 'n');
    PiecesPipe pipe(std::deque<std::optional<std::string>>{"7\n" + name + "\n" + c.behind});
    PipeLineReader reader;
    EXPECT_EQ(ReadReply(reader, pipe), (std::vector<std::string>{"7", name}));
    EXPECT_EQ(pipe.reads(), c.reads);
    EXPECT_EQ(reader.Buffered(), c.buffered);
  }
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
