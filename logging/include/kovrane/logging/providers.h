// The built-in console and file providers, their per-namespace thresholds and the severity names.
//
// Both providers hand out contexts that are heap copies of the namespace text. Options are set
// before activation, from one thread; the thresholds are guarded by each SeverityMap's mutex, so
// logging may come from any thread.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <kovrane/base/clock.h>
#include <kovrane/base/mutex.h>
#include <kovrane/base/strings.h>
#include <kovrane/logging/log_provider.h>

namespace platform {
class Env;
class File;
}  // namespace platform

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

// One of "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE" in any case gives its severity;
// null or any other text gives WARNING.
SEVERITY SeverityFromName(const WChar* name);
// The upper-case name, or null for a value outside TRACE..FATAL.
const WChar* SeverityToName(SEVERITY severity);

// Per-namespace thresholds over a default one.
class SeverityMap {
 public:
  explicit SeverityMap(SEVERITY defaultSeverity) : m_defaultSeverity(defaultSeverity) {}
  virtual ~SeverityMap() = default;

  // True when `severity` passes the namespace's threshold (its own entry, else the default). A
  // null namespace counts as the empty name.
  bool IsSeverityEnabled(const WChar* nameSpace, SEVERITY severity);
  // Sets the namespace's own threshold; 0.
  int SetSeverity(const WChar* nameSpace, SEVERITY severity);
  SEVERITY GetDefaultSeverity() const {
    KvMutexHolder holder(m_mutex);
    return m_defaultSeverity;
  }
  void SetDefaultSeverity(SEVERITY severity) {
    KvMutexHolder holder(m_mutex);
    m_defaultSeverity = severity;
  }

 private:
  mutable KvMutex m_mutex;
  std::map<WString, SEVERITY, std::less<>> m_map KV_GUARDED_BY(m_mutex);
  SEVERITY m_defaultSeverity KV_GUARDED_BY(m_mutex);
};

// Writes each message as the line "%-8ls %-20ls %ls\n" (severity name, namespace, text) to the
// debugger output and, as UTF-8, to standard output; once standard output takes no more (its
// reader went away), to standard error after a line that says so (platform::WriteLogLine).
// Default threshold ERROR; option "DEFAULT_SEVERITY".
class ConsoleProvider : public ILogProvider {
 public:
  ConsoleProvider() = default;
  int Initialize() override;
  int Uninitialize() override;
  int CreateLogger(const WChar* nameSpace, LoggerContext* context) override;
  int DestroyLogger(LoggerContext context) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) override;
  int SetOption(const WChar* name, const WChar* value) override;
  int GetOption(const WChar* name, WChar* value, unsigned size) override;
  int SetSeverity(const WChar* nameSpace, SEVERITY severity) override;
  bool IsSeverityEnabled(LoggerContext context, SEVERITY severity) override;

 private:
  SeverityMap m_severityMap{ERROR};
};

// Appends each message as the line "%-8lS %-20lS %lS\n" (as UTF-8) to the file named by the
// option "OUTPUT_FILE", opened by Initialize. Default threshold ERROR; options "DEFAULT_SEVERITY"
// and "OUTPUT_FILE".
//
// The file may lie in a folder that others may write: it is opened for appending without following
// a link and without waiting on a FIFO, must be a regular file, and in a folder that its group or
// others may write one of this user; it is not inherited by child processes. A file refused, or
// one that cannot be opened, fails Initialize with one line on standard error that names it and
// says why. Each line goes to the file in one write at its end, so processes and threads sharing
// the file never cut into each other's lines, and is in the operating system's hands when the
// call returns. A line that cannot be written whole (a full disk) leaves no part in front of the
// next one; lost lines are counted, the first loss after lines that were written says why on
// standard error, and the next line written reports how many were lost. When the file is deleted
// while it is open, the lines go to a new file of that name again (checked at most once a second).
class SimpleFileProvider : public ILogProvider {
 public:
  // `env` opens the file and `clock` paces the check that it still exists (null: Env::Current()
  // and KvClock::Get(), read at each use); tests give their own.
  explicit SimpleFileProvider(platform::Env* env = nullptr, const KvClock* clock = nullptr);
  ~SimpleFileProvider() override;
  int Initialize() override;
  int Uninitialize() override;
  int CreateLogger(const WChar* nameSpace, LoggerContext* context) override;
  int DestroyLogger(LoggerContext context) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override;
  void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) override;
  int SetOption(const WChar* name, const WChar* value) override;
  int GetOption(const WChar* name, WChar* value, unsigned size) override;
  int SetSeverity(const WChar* nameSpace, SEVERITY severity) override;
  bool IsSeverityEnabled(LoggerContext context, SEVERITY severity) override;

 private:
  struct Context;
  void CloseFile();
  // Writes line[1, 1 + length) whole (line[0] is room for a line feed that ends a part left by
  // an earlier line), or counts it lost.
  void WriteLine(char* line, size_t length);
  // LogMessage of narrow (UTF-8) or wide text.
  template <typename Char>
  void LogText(LoggerContext context, SEVERITY severity, const Char* text);
  // Opens the file at the name again when the name no longer exists (at most once a second).
  void ReopenWhenDeleted() KV_REQUIRES(m_mutex);

  // Guards itself.
  SeverityMap m_severityMap{ERROR};
  // Set by SetOption before Initialize, on the thread that sets the provider up.
  WString m_outputFile;
  // The Env and the clock given; null: platform::Env::Current() and KvClock::Get() at each use.
  platform::Env* const m_env;
  const KvClock* const m_clock;
  platform::Env* Env() const;
  const KvClock& Clock() const;
  // Guards the open file and the state of the lines written to it.
  KvPlainMutex m_mutex;
  std::unique_ptr<platform::File> m_file KV_GUARDED_BY(m_mutex);
  // A part of a lost line stayed at the file's end.
  bool m_partLeft KV_GUARDED_BY(m_mutex) = false;
  // Lines lost since the last one written.
  unsigned long long m_lost KV_GUARDED_BY(m_mutex) = 0;
  // The name's file could not be made again (said once).
  bool m_reopenFailed KV_GUARDED_BY(m_mutex) = false;
  // Steady nanoseconds of the next check of the name.
  int64_t m_nextCheck KV_GUARDED_BY(m_mutex) = 0;
};

// Shared by the providers whose contexts are copies of the namespace.
LoggerContext NewNameContext(const WChar* nameSpace);
void DeleteNameContext(LoggerContext context);
inline const WChar* NameOfContext(LoggerContext context) {
  return static_cast<const WChar*>(context);
}
// The option "DEFAULT_SEVERITY" of a provider with this map (0), else 0x8000.
int SetDefaultSeverityOption(SeverityMap& map, const WChar* name, const WChar* value);
int GetDefaultSeverityOption(SeverityMap& map, const WChar* name, WChar* value, unsigned size);
// True when the two texts are equal (null counts as empty).
bool TextEquals(const WChar* a, const WChar* b);
// True when the two texts are equal ignoring ASCII case.
bool TextEqualsIgnoringCase(const WChar* a, const WChar* b);
// Copies `text` into a buffer of `size` units, cut to size - 1 units and terminated (size > 0).
void CopyBounded(WChar* buffer, unsigned size, const WChar* text);

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
