// Loggers: the severities, the logger interface that every component logs through, and
// LoggingManager, which hands out the cached logger of a namespace.
//
// A logger does no output itself: it asks the process-wide provider proxy whether a severity is
// enabled and hands it the text with the logger's context. Narrow text is UTF-8, wide text UTF-16.
// Any thread may log; logging through an existing logger takes no lock of its own.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdarg>
#include <cstdint>

#include <kovrane/base/log_sink.h>
#include <kovrane/base/types.h>

namespace KovraneR0200 {
namespace NativeLogging {

// What a provider makes for one namespace and gets back in every later call about that logger.
// Null means no context: such a logger logs nothing.
using LoggerContext = void*;

// The logger interface. Other libraries call it through the virtual table, so the order of the
// operations below is fixed; the destructor comes last on purpose.
class ILogger {
 public:
  virtual bool IsSeverityEnabled(SEVERITY severity) = 0;

  // The forms that name a namespace log through that namespace's cached logger.
  virtual void Message(const char* nameSpace, SEVERITY severity, const char* text) = 0;
  virtual void Message(const WChar* nameSpace, SEVERITY severity, const WChar* text) = 0;
  virtual void Message(SEVERITY severity, const char* text) = 0;
  virtual void Message(SEVERITY severity, const WChar* text) = 0;

  virtual void MessagePrintf(const char* nameSpace, SEVERITY severity, const char* format, ...) = 0;
  virtual void MessagePrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format,
                             ...) = 0;
  virtual void MessagePrintf(SEVERITY severity, const char* format, ...) = 0;
  virtual void MessagePrintf(SEVERITY severity, const WChar* format, ...) = 0;

  virtual void MessageVPrintf(const char* nameSpace, SEVERITY severity, const char* format,
                              va_list args) = 0;
  virtual void MessageVPrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format,
                              va_list args) = 0;
  virtual void MessageVPrintf(SEVERITY severity, const char* format, va_list args) = 0;
  virtual void MessageVPrintf(SEVERITY severity, const WChar* format, va_list args) = 0;

  virtual void Fatal(const char* text) = 0;
  virtual void Fatal(const WChar* text) = 0;
  virtual void FatalPrintf(const char* format, ...) = 0;
  virtual void FatalPrintf(const WChar* format, ...) = 0;

  virtual void Error(const char* text) = 0;
  virtual void Error(const WChar* text) = 0;
  virtual void ErrorPrintf(const char* format, ...) = 0;
  virtual void ErrorPrintf(const WChar* format, ...) = 0;

  virtual void Warning(const char* text) = 0;
  virtual void Warning(const WChar* text) = 0;
  virtual void WarningPrintf(const char* format, ...) = 0;
  virtual void WarningPrintf(const WChar* format, ...) = 0;

  virtual void Info(const char* text) = 0;
  virtual void Info(const WChar* text) = 0;
  virtual void InfoPrintf(const char* format, ...) = 0;
  virtual void InfoPrintf(const WChar* format, ...) = 0;

  virtual void Debug(const char* text) = 0;
  virtual void Debug(const WChar* text) = 0;
  virtual void DebugPrintf(const char* format, ...) = 0;
  virtual void DebugPrintf(const WChar* format, ...) = 0;

  virtual void Trace(const char* text) = 0;
  virtual void Trace(const WChar* text) = 0;
  virtual void TracePrintf(const char* format, ...) = 0;
  virtual void TracePrintf(const WChar* format, ...) = 0;

  virtual ~ILogger() = default;
};

class LoggingManager {
 public:
  // The cached logger of `nameSpace` (matched exactly, case included), created on first use and
  // never freed. A null name throws std::invalid_argument("nameSpace").
  static ILogger* GetLogger(const WChar* nameSpace);
  // The same for a UTF-8 name; null counts as the empty name.
  static ILogger* GetLogger(const char* nameSpace);
  // A new logger that is not cached; the caller owns it and ends it with DestroyUncachedLogger.
  // A null name throws std::invalid_argument("nameSpace").
  static ILogger* CreateUncachedLogger(const WChar* nameSpace);
  // Frees the logger's context with the provider that made it and deletes the logger; returns 0.
  // A cached logger handed in is taken out of the cache (the next GetLogger makes a new one) and
  // falls silent, but stays valid for those who still hold it. A null pointer, or a logger this
  // library did not make, throws std::invalid_argument("pLogger").
  static int DestroyUncachedLogger(ILogger* logger);

  LoggingManager& operator=(const LoggingManager&) { return *this; }
  LoggingManager& operator=(LoggingManager&&) { return *this; }

 private:
  LoggingManager() = default;
};

}  // namespace NativeLogging
}  // namespace KovraneR0200

namespace NativeLogging = KovraneR0200::NativeLogging;

KOVRANE_EXPORTS_END
