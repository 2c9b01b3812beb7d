// The file appenders that a configuration of this provider gets in place of log4cxx's own.
//
// A configuration that names "FileAppender" (as "org.apache.log4j.FileAppender",
// "log4cxx.FileAppender" or alone) gets an appender whose file is opened through the platform's
// open for files in folders that others may write: no link followed, no wait on a FIFO, only a
// regular file, in a folder that its group or others may write only a file of this user, not
// inherited by child processes; Append=false empties it only after those checks. Each event goes
// to the file in one write at its end, so several processes sharing the file (the disclose hosts
// of one run) never cut into each other's lines, and a full disk loses lines without an exception:
// the first lost line says why on standard error, the next one written says how many were lost.
//
// "RollingFileAppender" (also "org.apache.log4j.rolling.RollingFileAppender") keeps log4cxx's
// writing and rolling; its file is checked and made the same way before log4cxx opens it.
//
// A file refused fails the appender's activation with one line on standard error that names the
// file and says why, and is counted for the provider (RefusedLogFiles).
#pragma once

#include <string>

namespace kovrane_log4cxx {

// Puts the appenders above in place of log4cxx's for the names above. Idempotent.
void RegisterLogFileAppenders();

// The number of log files refused since the process started.
int RefusedLogFiles();

// Writes "kovranelog4cxxR02: <line>" and a line feed to standard error, whole, and flushes it.
void Report(const std::string& line);

}  // namespace kovrane_log4cxx
