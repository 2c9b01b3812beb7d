// LoggingConfig: chooses, loads, activates, configures and stops the one active log provider.
//
// These functions are meant to be called from one thread at start-up, before other threads log;
// only the setting and clearing of the active provider is guarded (by the system mutex).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <kovrane/base/types.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/logger.h>

namespace KovraneR0200 {
namespace NativeLogging {

enum LoggingProviderType : int32_t {
  // The split-console provider when KOVRANE_SPLIT_CONSOLE_LOG names panes, else the console one.
  CONSOLE_PROVIDER = 1,
  SIMPLE_FILE_PROVIDER = 2,
  // The provider of "kovranelog4cxxR02.dll"; the console provider when that is not to be had.
  LOG4CXX_PROVIDER = 3,
  // The provider of "Kovrane.logging.interopR02.dll"; no fallback.
  INTEROP_PROVIDER = 4,
};

class LoggingConfig {
 public:
  // Activates `provider`, which passes to the logging subsystem. 0x8000 when a provider is active
  // already (the one given then stays with the caller) or when its Initialize fails (it is then
  // not active, so the loggers keep their contexts). Null throws
  // std::invalid_argument("pProvider").
  static int ActivateProvider(ILogProvider* provider);
  // Makes the provider of that type and activates it; 0x8000 when it cannot be made or activated.
  static int ActivateProvider(LoggingProviderType type);
  // Loads the provider library `moduleName`, makes its provider and activates it; 0x8000 when the
  // library, its factory or the provider is missing, or the activation fails. Null throws
  // std::invalid_argument("moduleName").
  static int LoadAndActivateProvider(const WChar* moduleName);
  // Stops the active provider: every logger's context is freed, the provider's Uninitialize runs
  // (its result is returned) and the stored options are forgotten. 0x8000 when none is active.
  static int DeactivateProvider();
  static bool IsProviderActive();
  // Stores an option for the next activation (a known name is overwritten). 0x8000 for a null
  // argument. A provider that is active already does not see it.
  static int SetOption(const WChar* name, const WChar* value);
  // The active provider's option; 0x8000 for a null argument or when none is active.
  static int GetOption(const WChar* name, WChar* value, unsigned size);
  // The active provider's threshold for a namespace; 0x8000 for a null name, a severity outside
  // TRACE..FATAL or when none is active.
  static int SetSeverity(const char* nameSpace, SEVERITY severity);
  static int SetSeverity(const WChar* nameSpace, SEVERITY severity);
  // Replaces the maximum message size and returns the value given.
  static unsigned SetMaxMessageSize(unsigned size);

 protected:
  // The provider made by the library's factory, or null when the library or the factory is
  // missing. Nothing is activated. Null throws std::invalid_argument("moduleName").
  static ILogProvider* LoadProvider(const WChar* moduleName);

 private:
  LoggingConfig() = default;
};

}  // namespace NativeLogging
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
