#include "base_log.h"

#include <cstdarg>

#include "logging/logger.h"

namespace base_log {

namespace {
NativeLogging::ILogger* Logger(const char* nameSpace) {
  return NativeLogging::LoggingManager::GetLogger(nameSpace);
}
NativeLogging::SEVERITY ToSeverity(Severity severity) {
  return static_cast<NativeLogging::SEVERITY>(severity);
}
}  // namespace

bool IsEnabled(const char* nameSpace, Severity severity) {
  return Logger(nameSpace)->IsSeverityEnabled(ToSeverity(severity));
}

void Printf(const char* nameSpace, Severity severity, const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  Logger(nameSpace)->MessageVPrintf(ToSeverity(severity), format, args);
  va_end(args);
}

void Printf(const char* nameSpace, Severity severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Logger(nameSpace)->MessageVPrintf(ToSeverity(severity), format, args);
  va_end(args);
}

void Text(const char* nameSpace, Severity severity, const WChar* text) {
  Logger(nameSpace)->Message(ToSeverity(severity), text);
}

}  // namespace base_log
