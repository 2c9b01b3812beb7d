// LoggingConfig: choosing, loading, activating and stopping the active provider.
#include <kovrane/logging/logging_config.h>

#include <stdexcept>

#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/log_provider_proxy.h>
#include <kovrane/logging/providers.h>
#include <kovrane/logging/split_console_provider.h>
#include "logger_cache.h"
#include "provider_library.h"
#include "provider_status.h"

namespace KovraneR0200 {
namespace NativeLogging {

namespace {

// Null stands for three failures alike: the library does not load, it lacks the export, or the
// factory itself returns null. The cast is unchecked, so the export must have exactly the
// signature of InstanceLoggingProviderFunction.
ILogProvider* MakeFromLibrary(const WChar* moduleName) {
  auto factory = reinterpret_cast<InstanceLoggingProviderFunction>(
      GetProviderLibraryFunction(moduleName, "InstanceLoggingProvider"));
  return factory != nullptr ? factory() : nullptr;
}

}  // namespace

// Null throws here, while the overload that makes the provider itself returns kError for it. The
// false goes with a provider made by the caller; those made in this class are passed with true.
int LoggingConfig::ActivateProvider(ILogProvider* provider) {
  if (provider == nullptr) throw std::invalid_argument("pProvider");
  return LogProviderProxy::Get().Activate(provider, false);
}

// A type that yields no provider, whether unknown or with a library that cannot be used, returns
// kError before the proxy is asked to activate anything, so the active provider stays as it was.
int LoggingConfig::ActivateProvider(LoggingProviderType type) {
  ILogProvider* provider = nullptr;
  switch (type) {
    case CONSOLE_PROVIDER:
      provider = Provider::CreateConsoleProvider();
      break;
    case SIMPLE_FILE_PROVIDER:
      provider = new Provider::SimpleFileProvider();
      break;
    case LOG4CXX_PROVIDER:
      provider = MakeFromLibrary(u"kovranelog4cxxR02.dll");
      // Only this type falls back to the console; the interop case below leaves null and so ends
      // in kError.
      if (provider == nullptr) provider = Provider::CreateConsoleProvider();
      break;
    case INTEROP_PROVIDER:
      provider = MakeFromLibrary(u"Kovrane.logging.interopR02.dll");
      break;
    default:
      break;
  }
  if (provider == nullptr) return kError;
  return LogProviderProxy::Get().Activate(provider, true);
}

// A null module name throws from LoadProvider; a library that gives no provider returns kError.
int LoggingConfig::LoadAndActivateProvider(const WChar* moduleName) {
  ILogProvider* provider = LoadProvider(moduleName);
  if (provider == nullptr) return kError;
  return LogProviderProxy::Get().Activate(provider, true);
}

ILogProvider* LoggingConfig::LoadProvider(const WChar* moduleName) {
  if (moduleName == nullptr) throw std::invalid_argument("moduleName");
  return MakeFromLibrary(moduleName);
}

int LoggingConfig::DeactivateProvider() { return LogProviderProxy::Get().Deactivate(); }

bool LoggingConfig::IsProviderActive() {
  return LogProviderProxy::Get().ActiveProvider() != nullptr;
}

int LoggingConfig::SetOption(const WChar* name, const WChar* value) {
  if (name == nullptr || value == nullptr) return kError;
  LogProviderProxy::Get().StoreOption(name, value);
  return 0;
}

int LoggingConfig::GetOption(const WChar* name, WChar* value, unsigned size) {
  if (name == nullptr || value == nullptr) return kError;
  return LogProviderProxy::Get().GetOption(name, value, size);
}

int LoggingConfig::SetSeverity(const char* nameSpace, SEVERITY severity) {
  if (nameSpace == nullptr) return kError;
  WString name;
  KvStringUtilities::Utf8ToWChar(name, nameSpace);
  return SetSeverity(name.c_str(), severity);
}

int LoggingConfig::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  // The range check sits in the wide form because the narrow form also ends here after its
  // conversion.
  if (nameSpace == nullptr || severity < TRACE || severity > FATAL) return kError;
  return LogProviderProxy::Get().SetSeverity(nameSpace, severity);
}

unsigned LoggingConfig::SetMaxMessageSize(unsigned size) {
  // The result is the new size, not the one it replaces.
  MaxMessageSize::Get().Set(size);
  return size;
}

}  // namespace NativeLogging
}  // namespace KovraneR0200
