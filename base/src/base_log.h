// The base library's way to its loggers: one place between the base library and logging.
#pragma once

#include <cstdint>

#include <kovrane/base/types.h>

namespace base_log {

// The severities of the logging subsystem.
enum Severity : int32_t { kFatal = 0, kError = -1, kWarning = -2, kInfo = -3, kDebug = -4 };

// Whether the logger of `nameSpace` passes `severity`.
bool IsEnabled(const char* nameSpace, Severity severity);
// Logs a printf message (wide or UTF-8 format) on the logger of `nameSpace`.
void Printf(const char* nameSpace, Severity severity, const WChar* format, ...);
void Printf(const char* nameSpace, Severity severity, const char* format, ...);
// Logs text as it stands.
void Text(const char* nameSpace, Severity severity, const WChar* text);

}  // namespace base_log
