// Child processes of the assignment program, with optional pipes on their standard streams, over
// the platform layer: pipes are close-on-exec (a child inherits only its own ends), SIGPIPE is
// ignored (writing to a dead child fails instead of killing this process), a child that is not
// waited for is still reaped, and the child gets its arguments as the Windows C run-time would
// split the command line built here (so the one pair of quotes put around an argument is removed).
// Each child leads a process group of its own, which ends with it: what a connector starts in a
// host, and leaves running, is ended when the host is, and cannot keep the host's pipes or this
// program's standard error open. A child is killed when this program dies. Children are started
// from the program's main thread. Used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>
#include <kovrane/platform/env.h>

// The parent's end of a pipe to a child.
using PipeHandle = platform::Stream*;

// How a child's piped standard input and output reach this process: a pipe each, or one socket
// for both (one descriptor of this process instead of two).
enum class StdioChannels { kPipes, kOneSocket };

// Lines read from a pipe through a buffer of its own: it waits for the pipe (in poll, under the
// deadline), then one read takes what the pipe holds, up to the buffer's size. Bytes behind a
// line stay in the buffer for the next line.
class PipeLineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // As ReadPipeLineBefore: Ok at the line feed (carriage returns dropped, the rest appended to
  // `line`); kTimedOut when `deadlineMs` (bridge_client::NowMs, negative: none) passes with no
  // byte come, kStopped at a stop request, another error when a read fails, and kOther with no
  // host errno at the end of the pipe.
  platform::Status ReadLineBefore(PipeHandle pipe, Utf8String& line, int64_t deadlineMs);
  // Bytes read from the pipe that no line has taken yet.
  size_t Buffered() const { return m_end - m_begin; }

 private:
  std::unique_ptr<char[]> m_buffer;  // made at the first read
  size_t m_begin = 0;
  size_t m_end = 0;
};

// One started child; made by StartChildProcess, freed by EndChildProcess. Its pid and pipes are
// those of its platform process.
class ChildProcess {
 public:
  PipeHandle GetStdout() const { return m_process->StdoutPipe(); }
  PipeHandle GetStdin() const { return m_process->StdinPipe(); }
  PipeHandle GetStderr() const { return m_process->StderrPipe(); }
  uint32_t GetProcessId() const { return static_cast<uint32_t>(m_process->pid()); }
  platform::Process* GetProcess() const { return m_process.get(); }
  // The reader of the child's output, kept with the child so no byte it buffered is lost
  // between two lines.
  PipeLineReader& StdoutReader() { return m_stdoutReader; }

 private:
  friend ChildProcess* StartChildProcess(const WChar* const* arguments, bool pipeStdin,
                                         bool pipeStdout, bool pipeStderr, platform::Status* status,
                                         StdioChannels channels);
  friend int EndChildProcess(ChildProcess* child, bool wait);

  explicit ChildProcess(std::unique_ptr<platform::Process> process)
      : m_process(std::move(process)) {}

  std::unique_ptr<platform::Process> m_process;
  PipeLineReader m_stdoutReader;
};

// The command line for `arguments` (null-terminated): joined by single spaces. An argument that
// holds a space, a tab or a double quote and does not begin with one is enclosed in double quotes;
// one that the caller enclosed already keeps its pair. Inside the quotes, backslashes before a
// double quote or the closing one are doubled and an inner double quote is escaped, so the Windows
// C run-time splits the line back into the arguments (less the quotes around them). Any other
// argument, and the program's name, is taken unchanged.
WString BuildCommandLine(const WChar* const* arguments);

// Starts arguments[0] with the rest of the null-terminated list, with pipes on the streams asked
// for (the others are shared with this process). Null when it cannot be started.
ChildProcess* StartChildProcess(const WChar* const* arguments, bool pipeStdin, bool pipeStdout,
                                bool pipeStderr);
// The same; *status (not null) says why when the result is null (platform::IsResourceLimit tells
// a limit reached from a program that cannot be run).
ChildProcess* StartChildProcess(const WChar* const* arguments, bool pipeStdin, bool pipeStdout,
                                bool pipeStderr, platform::Status* status,
                                StdioChannels channels = StdioChannels::kPipes);

// Closes every pipe end still held and frees the record. With `wait`, first blocks until the
// child ends and returns its exit code (-1 when it cannot be read: a death by a signal
// included); without, returns 0 at once and the child is reaped when it ends.
int EndChildProcess(ChildProcess* child, bool wait);

// Reads one line, byte by byte up to a line feed; carriage returns are dropped, other bytes
// appended to `line`. SUCCESS at the line feed, ERROR when a read fails or reaches the end.
KovraneStatus ReadPipeLine(PipeHandle pipe, Utf8String& line);
// The same with a time limit: Ok at the line feed; kTimedOut when `deadlineMs` (a value of
// bridge_client::NowMs, negative: none) passes first, kStopped at a stop request, another error
// when a read fails, and kOther with no host errno at the end of the pipe.
platform::Status ReadPipeLineBefore(PipeHandle pipe, Utf8String& line, int64_t deadlineMs);

// Writes all `count` bytes; false when the write fails (the reader gone included).
bool WritePipe(PipeHandle pipe, const void* bytes, size_t count);

// Puts one double quote in front of the text and one behind it.
void QuoteString(Utf8String& text);
void QuoteString(WString& text);
