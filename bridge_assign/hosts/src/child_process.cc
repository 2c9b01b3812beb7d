/*
 * Starts child processes from a null-terminated argument array, exchanges newline-ended text with
 * them over their standard streams, and shuts them down. Arguments are joined into one command
 * line and split again before the start, so quoting decides what the child receives. A started
 * child belongs to the caller until EndChildProcess closes its pipes and deletes it. Line readers
 * append to the caller's string without clearing it, so text read before a failure stays there.
 */
#include "bridge_assign/hosts/child_process.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "bridge_assign/hosts/affinity_hosts.h"

namespace {

// `value` in double quotes, written so that the C run-time's split gives it back unchanged: a run
// of backslashes before a double quote or before the closing quote is doubled, and a double quote
// inside gets one backslash more.
void AppendQuoted(WString& line, std::u16string_view value) {
  line.push_back(u'"');
  size_t backslashes = 0;
  for (char16_t c : value) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a double quote becomes 2 * 1 + 1 = 3, which reads back as a backslash
    // and a literal quote. Before any other character the run is written as it was, so a\b keeps
    // its single backslash.
    line.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, u'\\');
  line.push_back(u'"');
}

}  // namespace

WString BuildCommandLine(const WChar* const* arguments) {
  WString commandLine;
  if (arguments == nullptr) return commandLine;
  for (const WChar* const* argument = arguments; *argument != nullptr; ++argument) {
    std::u16string_view text(*argument);
    if (argument != arguments) commandLine.push_back(u' ');
    const bool quotedAlready = !text.empty() && text.front() == u'"';
    if (argument == arguments) {
      // The program's name is read without the backslash rules.
      const bool quote = !quotedAlready && text.find(u' ') != std::u16string_view::npos;
      if (quote) commandLine.push_back(u'"');
      commandLine.append(text);
      if (quote) commandLine.push_back(u'"');
    } else if (quotedAlready && text.size() >= 2 && text.back() == u'"') {
      // The outer quotes come off and are put on again by AppendQuoted, so that the inside gets
      // its backslashes: "C:\a b\" turns into "C:\a b\\".
      AppendQuoted(commandLine, text.substr(1, text.size() - 2));
    } else if (!quotedAlready && text.find_first_of(u" \t\"") != std::u16string_view::npos) {
      AppendQuoted(commandLine, text);
    } else {
      commandLine.append(text);
    }
  }
  return commandLine;
}

ChildProcess* StartChildProcess(const WChar* const* arguments, bool pipeStdin, bool pipeStdout,
                                bool pipeStderr) {
  platform::Status ignored;
  return StartChildProcess(arguments, pipeStdin, pipeStdout, pipeStderr, &ignored);
}

// The status is set before the list is checked, so a null or empty list reports kInvalidName;
// otherwise StartProcess replaces it. The caller owns the returned child and hands it to
// EndChildProcess.
ChildProcess* StartChildProcess(const WChar* const* arguments, bool pipeStdin, bool pipeStdout,
                                bool pipeStderr, platform::Status* status, StdioChannels channels) {
  *status = platform::Status(platform::ErrorCause::kInvalidName, 0);
  if (arguments == nullptr || arguments[0] == nullptr) return nullptr;
  platform::ProcessOptions options;
  // The child sees the list the C run-time would make of the command line.
  options.arguments = platform::SplitCommandLine(BuildCommandLine(arguments));
  options.pipeStdin = pipeStdin;
  options.pipeStdout = pipeStdout;
  options.pipeStderr = pipeStderr;
  options.stdioSocket = channels == StdioChannels::kOneSocket;
  options.ownProcessGroup = true;
  options.endWithParent = true;
  std::unique_ptr<platform::Process> process;
  *status = platform::Env::Current()->StartProcess(options, &process);
  if (!status->ok() || !process) return nullptr;
  return new ChildProcess(std::move(process));
}

// Takes ownership, so the child pointer must not be used afterwards. Without waiting the result is
// 0, which says nothing about how the child ended; -1 stands for a null child or a wait that gave
// no exit code.
int EndChildProcess(ChildProcess* child, bool wait) {
  if (child == nullptr) return -1;
  int exitCode = 0;
  if (wait) {
    // Our end of its input goes first, so a child reading it to the end can finish.
    if (PipeHandle input = child->GetStdin()) input->Close();
    exitCode = -1;
    if (child->m_process->Wait(-1) == platform::WaitResult::kExited) {
      if (std::optional<int32_t> code = child->m_process->ExitCode()) exitCode = *code;
    }
  }
  for (PipeHandle pipe : {child->GetStdin(), child->GetStdout(), child->GetStderr()}) {
    if (pipe != nullptr) pipe->Close();
  }
  delete child;  // a child not waited for is reaped by the platform layer when it ends
  return exitCode;
}

// Reading one byte at a time leaves everything after the newline in the pipe for the next reader.
// End of input before a newline counts as an error, even when part of a line has arrived.
KovraneStatus ReadPipeLine(PipeHandle pipe, Utf8String& line) {
  if (pipe == nullptr) return KovraneStatus::ERROR;
  for (;;) {
    char byte = 0;
    size_t count = 0;
    if (!pipe->Read(&byte, 1, &count).ok() || count == 0) return KovraneStatus::ERROR;
    if (byte == '\n') return KovraneStatus::SUCCESS;
    if (byte != '\r') line.push_back(byte);
  }
}

platform::Status ReadPipeLineBefore(PipeHandle pipe, Utf8String& line, int64_t deadlineMs) {
  if (pipe == nullptr) return platform::Status(platform::ErrorCause::kOther, EBADF);
  for (;;) {
    char byte = 0;
    size_t count = 0;
    int64_t left = -1;
    if (deadlineMs >= 0) {
      // The deadline is a point in time on the NowMs clock, so all bytes of a line share it. With
      // a deadline of 5000 at time 5200 the rest is -200 and becomes 0, because a negative value
      // stands for no deadline.
      left = deadlineMs - bridge_client::NowMs();
      if (left < 0) left = 0;
    }
    const platform::Status status = pipe->ReadWithin(&byte, 1, &count, left);
    if (!status.ok()) return status;
    // Code 0 tells the end of input from the null pipe above, which gives EBADF.
    if (count == 0) return platform::Status(platform::ErrorCause::kOther, 0);
    if (byte == '\n') return platform::Status();
    if (byte != '\r') line.push_back(byte);
  }
}

// Reads in blocks and keeps what follows the newline for the next call, so a reader has to stay
// with one pipe. If "3\r\nConn A\r\n" arrives at once, the first call gives "3" and leaves m_begin
// at 3 and m_end at 11; the second gives "Conn A" without touching the pipe or the deadline.
platform::Status PipeLineReader::ReadLineBefore(PipeHandle pipe, Utf8String& line,
                                                int64_t deadlineMs) {
  if (pipe == nullptr) return platform::Status(platform::ErrorCause::kOther, EBADF);
  for (;;) {
    if (m_begin < m_end) {
      const char* begin = m_buffer.get() + m_begin;
      const char* end = m_buffer.get() + m_end;
      const char* feed = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      const char* stop = feed != nullptr ? feed : end;
      for (const char* p = begin; p != stop; ++p) {
        if (*p != '\r') line.push_back(*p);
      }
      if (feed != nullptr) {
        m_begin = static_cast<size_t>(feed + 1 - m_buffer.get());
        return platform::Status();
      }
    }
    // Whatever was buffered held no newline and is already in the line, so the buffer can be
    // refilled from its start; a long line takes several rounds.
    m_begin = m_end = 0;
    if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
    int64_t left = -1;
    if (deadlineMs >= 0) {
      left = deadlineMs - bridge_client::NowMs();
      if (left < 0) left = 0;
    }
    const platform::Status waited = pipe->WaitReadable(left);
    if (!waited.ok()) return waited;
    size_t count = 0;
    // The waiting was done by WaitReadable, hence no further time here; the block may be shorter
    // than the buffer, and m_end records its real length.
    const platform::Status status = pipe->ReadWithin(m_buffer.get(), kBufferSize, &count, 0);
    if (!status.ok()) return status;
    if (count == 0) return platform::Status(platform::ErrorCause::kOther, 0);
    m_end = count;
  }
}

bool WritePipe(PipeHandle pipe, const void* bytes, size_t count) {
  if (pipe == nullptr) return false;
  return pipe->Write(bytes, count).ok();
}

// Only adds the outer quotes; quotes and backslashes inside stay unescaped.
void QuoteString(Utf8String& text) {
  text.insert(text.begin(), '"');
  text.push_back('"');
}

void QuoteString(WString& text) {
  text.insert(text.begin(), u'"');
  text.push_back(u'"');
}
