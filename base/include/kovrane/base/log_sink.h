// The base library's side of logging: the severities of the logging subsystem and the sink that
// the base library logs through.
//
// The base library sits below logging, so it cannot ask for a logger itself. The logging
// subsystem, built into the same library, installs its sink when the library is loaded; until
// then (and in a program without logging) the base library's messages go nowhere. The sink is
// called from any thread.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdarg>
#include <cstdint>

#include <kovrane/base/types.h>

namespace KovraneR0200 {
namespace NativeLogging {

// A message passes a threshold when its severity is greater than or equal to it.
enum SEVERITY : int32_t {
  FATAL = 0,
  ERROR = -1,
  WARNING = -2,
  INFO = -3,
  DEBUG = -4,
  TRACE = -5,
};

}  // namespace NativeLogging
}  // namespace KovraneR0200

namespace NativeLogging = KovraneR0200::NativeLogging;

namespace base_log {

// Where the base library's messages go: the logger of each namespace.
class LogSink {
 public:
  // Whether the logger of `nameSpace` passes `severity`.
  virtual bool IsEnabled(const char* nameSpace, NativeLogging::SEVERITY severity) = 0;
  // Logs a printf message (UTF-16 or UTF-8 format) on the logger of `nameSpace`.
  virtual void VPrintf(const char* nameSpace, NativeLogging::SEVERITY severity, const WChar* format,
                       va_list args) = 0;
  virtual void VPrintf(const char* nameSpace, NativeLogging::SEVERITY severity, const char* format,
                       va_list args) = 0;
  // Logs text as it stands.
  virtual void Text(const char* nameSpace, NativeLogging::SEVERITY severity, const WChar* text) = 0;

 protected:
  ~LogSink() = default;
};

// Installs the sink (null: messages go nowhere). It must outlive every later message.
void SetLogSink(LogSink* sink);

}  // namespace base_log

KOVRANE_EXPORTS_END
