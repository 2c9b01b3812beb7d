/*
 * Passes log messages to one process-wide sink. Each call loads the pointer once; without a sink,
 * messages are dropped and IsEnabled gives false. The sink is not owned here, and a replaced one
 * must outlive calls already using it.
 */
#include "base_log.h"

#include <atomic>
#include <cstdarg>

#include <kovrane/base/log_sink.h>

namespace base_log {

namespace {

constinit std::atomic<LogSink*> g_sink{nullptr};

// The cast relies on both enumerations giving a severity the same number.
NativeLogging::SEVERITY ToSeverity(Severity severity) {
  return static_cast<NativeLogging::SEVERITY>(severity);
}

}  // namespace

// The release store pairs with the acquire loads, so a thread that sees the pointer also sees the
// sink's construction.
void SetLogSink(LogSink* sink) { g_sink.store(sink, std::memory_order_release); }

bool IsEnabled(const char* nameSpace, Severity severity) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->IsEnabled(nameSpace, ToSeverity(severity));
}

void Printf(const char* nameSpace, Severity severity, const WChar* format, ...) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  sink->VPrintf(nameSpace, ToSeverity(severity), format, args);
  va_end(args);
}

void Printf(const char* nameSpace, Severity severity, const char* format, ...) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  va_list args;
  va_start(args, format);
  sink->VPrintf(nameSpace, ToSeverity(severity), format, args);
  va_end(args);
}

void Text(const char* nameSpace, Severity severity, const WChar* text) {
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->Text(nameSpace, ToSeverity(severity), text);
}

}  // namespace base_log
