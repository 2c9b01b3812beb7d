// The process's standard output and standard error, written without SIGPIPE.
//
// Each write goes to its descriptor whole (over partial writes and interrupted calls), after what
// C stdio holds for the stream, with SIGPIPE blocked on the calling thread and a SIGPIPE that the
// write raised taken back: a reader that went away fails the write with EPIPE, whatever the
// signal's disposition, and never ends the process. A terminal that hung up fails it too (EIO).
// Standard output is given up at its first failure: later writes to it fail at once. In a program
// that asked for stop requests (InstallStopRequestHandlers), a standard output whose reader went
// away asks to stop as SIGPIPE does; and once a stop is requested, a stream that takes nothing for
// a second fails the write with ETIMEDOUT (a pager that shows its first screen reads nothing more
// until the operator scrolls, and the run must reach its save). Thread-safe: writes to one stream
// do not cut into each other.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string_view>

#include <kovrane/platform/status.h>

namespace platform {

// Opens "/dev/null" on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// file the process opens later takes its number (and what is written to standard output or error
// never lands in it, nor a child's stream in it). Call first thing in main, before any thread.
void OpenClosedStandardStreams();

// Writes `text` whole to standard output; the cause of a failure, now or at an earlier write.
Status WriteStandardOutput(std::string_view text);
// Writes `text` whole to standard error; the cause of a failure.
Status WriteStandardError(std::string_view text);

// A line of a console log: to standard output while it takes them; once it does not, to standard
// error, after one line there that says why ("The log cannot be written to standard output
// (<cause>): it goes on to standard error."); nowhere when standard error fails too. A line that
// standard output took in part is written whole to standard error.
void WriteLogLine(std::string_view line);

}  // namespace platform

KOVRANE_EXPORTS_END
