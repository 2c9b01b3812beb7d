// The provider proxy and the emergency provider.
#include <kovrane/logging/log_provider_proxy.h>

#include <kovrane/base/mutex.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/providers.h>
#include <kovrane/platform/environment.h>
#include "logger_cache.h"
#include "report.h"

namespace KovraneR0200 {
namespace NativeLogging {

using Provider::ConsoleProvider;
using Provider::SeverityFromName;
using Provider::SeverityToName;
using Provider::SimpleFileProvider;
using Provider::TextEqualsIgnoringCase;

namespace {

// An environment value as wide text (the system code page); absent counts as empty.
WString EnvironmentText(const char* name) {
  std::optional<std::string> value = platform::GetEnv(name);
  if (!value) return WString();
  return WString(value->c_str(), KovraneCharEncoding::Locale);
}

// True when the wide text is what the environment's bytes say in the system code page, so that it
// names the file those bytes name (bytes that are no such text turn into U+FFFD).
bool CarriesEnvironmentBytes(const WString& text, const char* name) {
  // An absent variable counts as carried, since no bytes were lost. Otherwise the text goes back
  // to the system code page, and one byte that differs makes the result false.
  std::optional<std::string> value = platform::GetEnv(name);
  if (!value) return true;
  AString back;
  KvStringUtilities::WCharToCurrentLocaleChar(back, text.c_str());
  return static_cast<const std::string&>(back) == *value;
}

// The bytes with those that are no printable ASCII as \xNN.
std::string Escaped(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A backslash is escaped too, so a "\x" in the output always starts an escape: the byte 0xE9
  // becomes \xE9 and a backslash becomes \x5C.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- EmergencyLogProvider

ILogProvider* EmergencyLogProvider::Get() {
  // This acquire load pairs with the release store of m_state at the end of the evaluation: a
  // thread that sees an evaluated state also sees the provider stored before it, without taking
  // the lock.
  if (m_state.load(std::memory_order_acquire) != NotEvaluated) return Current();
  KvPlainLock lock(m_evaluation);
  // Another thread may have finished the evaluation while this one waited for the lock; without
  // the second look a second provider would replace the first.
  if (m_state.load(std::memory_order_acquire) != NotEvaluated) return Current();

  SEVERITY severity = SeverityFromName(EnvironmentText("EMERGENCY_LOGGING_SEVERITY").c_str());
  WString kind = EnvironmentText("EMERGENCY_LOGGING");
  ILogProvider* provider = nullptr;
  int32_t state = None;
  if (TextEqualsIgnoringCase(kind.c_str(), u"CONSOLE")) {
    provider = new ConsoleProvider();
    state = Console;
  } else if (kind.size() >= 4 && TextEqualsIgnoringCase(kind.substr(0, 4).c_str(), u"FILE")) {
    // Only the first four characters are compared, ignoring case: "file:/tmp/a.log" gives the path
    // "/tmp/a.log", while "FILE" and "FILE:" both give an empty one.
    provider = new SimpleFileProvider();
    // The fifth character separates ("FILE:path"); the path is the rest.
    WString path = kind.size() > 5 ? kind.substr(5) : WString();
    if (!CarriesEnvironmentBytes(kind, "EMERGENCY_LOGGING")) {
      // A name the system cannot carry would open another file than the one named.
      const std::string raw = platform::GetEnv("EMERGENCY_LOGGING").value_or("");
      ReportLine({"EMERGENCY_LOGGING: the log file name '",
                  Escaped(raw.size() > 5 ? raw.substr(5) : std::string()),
                  "' is not text of the system code page: no file is written"});
      path.clear();
    }
    provider->SetOption(u"OUTPUT_FILE", path.c_str());
    state = File;
  }
  if (provider != nullptr) {
    provider->SetOption(u"DEFAULT_SEVERITY", SeverityToName(severity));
    provider->Initialize();
  }
  // The provider goes in before the state, because readers test the state first. None is recorded
  // like any other outcome, so the environment is not read again until Reset.
  m_provider.store(provider, std::memory_order_release);
  m_state.store(state, std::memory_order_release);
  return provider;
}

// Shuts the emergency provider down and hands it to `retired` instead of deleting it, since a
// thread may still hold the pointer from an earlier Get. The next Get evaluates the environment
// afresh.
void EmergencyLogProvider::Reset(std::vector<ILogProvider*>& retired) {
  KvPlainLock lock(m_evaluation);
  ILogProvider* provider = m_provider.exchange(nullptr, std::memory_order_acq_rel);
  if (provider != nullptr) {
    provider->Uninitialize();
    retired.push_back(provider);
  }
  m_state.store(NotEvaluated, std::memory_order_release);
}

// ---- LogProviderProxy

LogProviderProxy& LogProviderProxy::Get() {
  // The proxy is never deleted, so logging during static destruction still finds it.
  static LogProviderProxy* proxy = new LogProviderProxy();
  return *proxy;
}

// Returns the provider that was asked, so that the caller can record the maker beside the context
// and later give the context back to it.
ILogProvider* LogProviderProxy::CreateContext(const WChar* nameSpace, LoggerContext* context) {
  *context = nullptr;
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) provider = m_emergency.Get();
  if (provider == nullptr) return nullptr;
  // A failing provider leaves the context at 0: the logger is silent.
  provider->CreateLogger(nameSpace, context);
  return provider;
}

// Hands the stored options to the active provider before starting it; this is the point where
// values kept by SetOption take effect. Activate reads any result but 0 as failure.
int LogProviderProxy::Initialize() {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  for (const auto& [name, value] : m_options) provider->SetOption(name.c_str(), value.c_str());
  return provider->Initialize();
}

// The cleanup runs whatever the provider's own result is. The options are dropped as well, so a
// later activation starts without them unless they are set again.
int LogProviderProxy::Uninitialize() {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  int result = provider->Uninitialize();
  // Done while the active provider is still set: once ClearActive lets calls fall back, they
  // evaluate a new emergency provider instead of reaching the retired one.
  m_emergency.Reset(m_retired);
  ClearActive();
  m_retired.push_back(provider);
  m_options.clear();
  return result;
}

int LogProviderProxy::CreateLogger(const WChar* nameSpace, LoggerContext* context) {
  if (context == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) provider = m_emergency.Get();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  return provider->CreateLogger(nameSpace, context);
}

// The context goes to the provider in charge now, so the caller must know that this one made it.
// KvsLogger::Unbind calls the recorded maker directly instead.
int LogProviderProxy::DestroyLogger(LoggerContext context) {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) provider = m_emergency.Get();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  return provider->DestroyLogger(context);
}

void LogProviderProxy::LogMessage(LoggerContext context, SEVERITY severity, const char* text) {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) provider = m_emergency.Get();
  if (provider != nullptr) provider->LogMessage(context, severity, text);
}

void LogProviderProxy::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) provider = m_emergency.Get();
  if (provider != nullptr) provider->LogMessage(context, severity, text);
}

// Only stores the value, with null taken as empty text; a provider that is already running does
// not receive it.
int LogProviderProxy::SetOption(const WChar* name, const WChar* value) {
  StoreOption(name != nullptr ? name : u"", value != nullptr ? value : u"");
  return 0;
}

void LogProviderProxy::StoreOption(const WChar* name, const WChar* value) {
  m_options[WString(name)] = WString(value);
}

// Asks the active provider, not the stored options, and does not fall back to the emergency
// provider.
int LogProviderProxy::GetOption(const WChar* name, WChar* value, unsigned size) {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  return provider->GetOption(name, value, size);
}

int LogProviderProxy::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  return provider->SetSeverity(nameSpace, severity);
}

bool LogProviderProxy::IsSeverityEnabled(LoggerContext context, SEVERITY severity) {
  if (context == nullptr) return false;
  ILogProvider* provider = CurrentTarget();
  return provider != nullptr && provider->IsSeverityEnabled(context, severity);
}

// The test and the store share one lock, so of two concurrent activations only one succeeds and
// the other leaves the winner in place.
bool LogProviderProxy::SetActive(ILogProvider* provider) {
  KvMutexHolder holder(KvSystemMutexHolder::GetSystemMutex());
  if (ActiveProvider() != nullptr) return false;
  m_active.store(provider, std::memory_order_release);
  return true;
}

void LogProviderProxy::ClearActive() {
  KvMutexHolder holder(KvSystemMutexHolder::GetSystemMutex());
  m_active.store(nullptr, std::memory_order_release);
}

// The provider must be active before Initialize, which works on the active one. When another is
// already active, `provider` is deleted only if `createdHere` is set; otherwise it stays with the
// caller.
int LogProviderProxy::Activate(ILogProvider* provider, bool createdHere) {
  if (!SetActive(provider)) {
    if (createdHere) delete provider;
    return static_cast<int>(KovraneStatus::ERROR);
  }
  if (Initialize() != 0) {
    // A provider that cannot start does not stay in charge: the loggers keep contexts that
    // another provider made. It may have made contexts meanwhile, so it is kept, not deleted.
    ClearActive();
    m_retired.push_back(provider);
    return static_cast<int>(KovraneStatus::ERROR);
  }
  // Only a started provider gets the cached loggers: each receives a new context from it, and its
  // old context goes back to its former maker.
  LoggerCache::Get().ActivateProvider(provider);
  return 0;
}

int LogProviderProxy::Deactivate() {
  ILogProvider* provider = ActiveProvider();
  if (provider == nullptr) return static_cast<int>(KovraneStatus::ERROR);
  // Contexts are returned while the provider is still running, hence before Uninitialize. The
  // cached loggers then have no maker and stay silent until the next activation binds them again.
  LoggerCache::Get().DeactivateProvider(provider);
  return Uninitialize();
}

}  // namespace NativeLogging
}  // namespace KovraneR0200
