// What the callers of processes share: command lines, exit codes, the broken-pipe signal, resource
// limits, stop requests and the redirect of standard output.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/status.h>
#include <kovrane/platform/stream.h>

namespace platform {

// Splits command-line text into arguments as the Windows C run-time does for a program's argv:
// white space separates, double quotes group (and are removed), 2n backslashes before a quote
// give n backslashes, 2n+1 give n and a literal quote, "" inside quotes gives a quote; the first
// argument (the program) ends at the next quote or white space without backslash rules.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The exit code the system reads from a raw wait status: the 8-bit code as a signed value (255
// is -1), or nullopt when the child died by a signal (a failure) or the status is no exit.
std::optional<int32_t> ExitCodeFromWaitStatus(int waitStatus);

// Linux keeps 8 bits of an exit code, read back as -128..127. The code a program exits with to
// report `result`: the result itself when it fits, else kExitCodeResultOutOfRange.
inline constexpr int kExitCodeResultOutOfRange = -128;
int ExitCodeForResult(int32_t result);

// Ignores SIGPIPE process-wide, so writing to a pipe whose reader is gone fails with EPIPE; a
// handler already in place (InstallStopRequestHandlers') stays, as it lets the write fail too.
// Idempotent and thread-safe.
void IgnoreBrokenPipeSignal();

// True when `status` says a limit of this process or of the system was reached: too many open
// descriptors, processes or threads, or no memory (EMFILE, ENFILE, EAGAIN, ENOMEM).
bool IsResourceLimit(const Status& status);

// Raises this process's soft limit on open descriptors to its hard limit. *before and *after
// (not null) get the soft limit before and after the call; they are equal when it was at the hard
// limit already or cannot be raised (the status then says why). Children started afterwards get
// the soft limit as it was before, so that none walks a larger table of descriptors than it was
// given. Not thread-safe against starts of children.
Status RaiseDescriptorLimit(uint64_t* before, uint64_t* after);

// Ctrl-C (SIGINT), SIGTERM, SIGHUP (the terminal closed) and SIGPIPE as requests to stop. From
// the first call on, the first of them sets the stop request instead of ending the process, and
// cuts short the waits of Stream::WaitReadable and Stream::WriteWithin (kStopped); a second
// SIGINT or SIGTERM ends the process as the signal does by default, while a repeated SIGHUP or
// SIGPIPE asks nothing more. A SIGPIPE counts only when another process sends it: one that this
// process's own write to a pipe without a reader raises leaves that write to fail with EPIPE
// (and a standard output whose reader went away asks to stop as SIGPIPE, see
// standard_streams.h). A SIGHUP ignored when the call is made (nohup) stays ignored. Idempotent
// and thread-safe; children start with the default handling.
void InstallStopRequestHandlers();
// 0 while no stop was requested, else the number of the signal that asked (SIGINT 2, SIGTERM 15,
// SIGHUP 1, SIGPIPE 13).
int StopRequestSignal();
// "SIGINT", "SIGTERM", "SIGHUP" or "SIGPIPE" for a stop signal's number, else "signal <n>".
std::string StopSignalName(int signal);
// Sets or clears the stop request as a signal would (tests).
void SetStopRequestForTesting(int signal);

// Redirects this process's standard output to its standard error and gives a private duplicate
// of the original standard output in *originalStdout (close-on-exec, so children do not inherit
// it). Everything printed to standard output afterwards (by libraries too) goes to standard
// error; what is written to the duplicate reaches the original. Not thread-safe against other
// users of the standard streams.
Status RedirectStdoutToStderr(std::unique_ptr<Stream>* originalStdout);

}  // namespace platform

KOVRANE_EXPORTS_END
