// Process: a child that Env::StartProcess started, and what to start it with.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kovrane/platform/status.h>
#include <kovrane/platform/stream.h>

namespace platform {

// What to start: `arguments[0]` is the program's path (Windows form), the rest are handed to
// the child exactly as given, one argv entry each (no shell, no quote removal: callers that hold
// quoted command-line text split it with SplitCommandLine first).
struct ProcessOptions {
  std::vector<std::u16string> arguments;
  bool pipeStdin = false;  // else the child shares this process's stream
  bool pipeStdout = false;
  bool pipeStderr = false;
  // With pipeStdin and pipeStdout: one socket carries both, so the parent holds one descriptor
  // for the child instead of two. Closing the stdin stream shuts its direction down (the child
  // reads the end of its input), as closing a pipe would.
  bool stdioSocket = false;
  // The child leads a process group of its own, so what it starts stays in that group: Kill
  // ends the whole group, and so does the first wait or reap that sees the child end (what the
  // child left running would otherwise keep the pipes and streams it shares). Ctrl-C at the
  // terminal does not reach the group.
  bool ownProcessGroup = false;
  // The child is killed (SIGKILL) when the thread that starts it ends, which for a program's
  // main thread is when the program dies, however it dies.
  bool endWithParent = false;
};

enum class WaitResult { kExited, kTimedOut, kFailed };

// A started child. Destroying it closes the parent's pipe ends; a child that was not waited for
// keeps running and is reaped in the background when it ends, so no zombie stays behind.
class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // The parent's ends of the pipes asked for, else null. They stay owned by the Process.
  virtual Stream* StdinPipe() = 0;
  virtual Stream* StdoutPipe() = 0;
  virtual Stream* StderrPipe() = 0;
  // Waits up to `timeoutMs` milliseconds (negative: without limit) for the child to end.
  // kExited once it has ended (also on later calls), kTimedOut while it runs, kFailed when it
  // cannot be waited for.
  virtual WaitResult Wait(int64_t timeoutMs) = 0;
  // After kExited: the child's exit code as the system reads it (see ExitCodeFromWaitStatus),
  // nullopt when it died by a signal or has not been seen ending.
  virtual std::optional<int32_t> ExitCode() const = 0;
  // Ends the child at once (SIGKILL), with its whole process group when it leads one of its own
  // (ProcessOptions::ownProcessGroup). Succeeds too when it had already ended.
  virtual Status Kill() = 0;
};

}  // namespace platform

KOVRANE_EXPORTS_END
