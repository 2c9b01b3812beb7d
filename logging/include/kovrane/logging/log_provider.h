// The log-provider interface: the built-in providers and the provider libraries loaded at run
// time implement it. Provider libraries export the factory InstanceLoggingProvider (see
// InstanceLoggingProviderFunction), which returns a new provider or null.
//
// Results of type int are KovraneStatus values: 0 success, 0x8000 failure. The order of the
// operations is fixed: libraries built apart call them through the virtual table.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <kovrane/base/types.h>
#include <kovrane/logging/logger.h>

namespace KovraneR0200 {
namespace NativeLogging {

class ILogProvider {
 public:
  // Starts and stops the provider.
  virtual int Initialize() = 0;
  virtual int Uninitialize() = 0;
  // Makes a context for a namespace into *context.
  virtual int CreateLogger(const WChar* nameSpace, LoggerContext* context) = 0;
  // Frees a context this provider made.
  virtual int DestroyLogger(LoggerContext context) = 0;
  // Writes a message (UTF-8 or UTF-16 text) of the logger with that context.
  virtual void LogMessage(LoggerContext context, SEVERITY severity, const char* text) = 0;
  virtual void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) = 0;
  virtual int SetOption(const WChar* name, const WChar* value) = 0;
  // Copies the option's value into `value`, a buffer of `size` characters.
  virtual int GetOption(const WChar* name, WChar* value, unsigned size) = 0;
  // The threshold of one namespace.
  virtual int SetSeverity(const WChar* nameSpace, SEVERITY severity) = 0;
  virtual bool IsSeverityEnabled(LoggerContext context, SEVERITY severity) = 0;
  virtual ~ILogProvider() = default;
};

// The factory a provider library exports under the name "InstanceLoggingProvider".
using InstanceLoggingProviderFunction = ILogProvider* (*)();

}  // namespace NativeLogging
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
