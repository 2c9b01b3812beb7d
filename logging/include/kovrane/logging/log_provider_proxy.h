// The process-wide provider proxy: every logger talks to it, and it forwards to the one active
// provider or, while none is active, to the emergency provider the environment asks for
// (EMERGENCY_LOGGING, EMERGENCY_LOGGING_SEVERITY).
//
// A context is only ever handed back to the provider that made it: every logger keeps, beside its
// context, the provider that made it, and a context whose maker is no longer the one in charge is
// not used.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <atomic>
#include <map>
#include <vector>

#include <kovrane/base/mutex.h>
#include <kovrane/base/strings.h>
#include <kovrane/logging/log_provider.h>

namespace KovraneR0200 {
namespace NativeLogging {

class EmergencyLogProvider {
 public:
  enum State : int32_t { NotEvaluated = 256, None = 0, Console = 1, File = 2 };

  virtual ~EmergencyLogProvider() = default;

  // The provider the environment asks for, made and started on the first call; null when none.
  ILogProvider* Get();
  // The provider made, without evaluating; null when none or not yet evaluated.
  ILogProvider* Current() const { return m_provider.load(std::memory_order_acquire); }
  int32_t GetState() const { return m_state.load(std::memory_order_acquire); }
  // Stops the provider made (it is kept in `retired`, never destroyed, because contexts that
  // uncached loggers hold may still name it) and returns to "not yet evaluated".
  void Reset(std::vector<ILogProvider*>& retired);

 private:
  std::atomic<int32_t> m_state{NotEvaluated};
  std::atomic<ILogProvider*> m_provider{nullptr};
  // Serialises the evaluation and the reset; the state and the provider are atomics.
  KvPlainMutex m_evaluation;
};

class LogProviderProxy final : public ILogProvider {
 public:
  // The one proxy of the process, made on first use and never freed.
  static LogProviderProxy& Get();

  // Forwarded to the active provider, else to the emergency provider.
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

  ILogProvider* ActiveProvider() const { return m_active.load(std::memory_order_acquire); }
  // The provider in charge of logger traffic now: the active one, else the emergency provider
  // made so far (not evaluated here).
  ILogProvider* CurrentTarget() const {
    ILogProvider* active = ActiveProvider();
    return active != nullptr ? active : m_emergency.Current();
  }
  // Makes a context for a new logger with the provider in charge (evaluating the emergency
  // provider when none is active). Returns that provider (null when there is none: the context
  // is then 0).
  ILogProvider* CreateContext(const WChar* nameSpace, LoggerContext* context);

  // The activation steps: 0 when `provider` is active and started. `createdHere` says the caller
  // made the provider itself, so that a refused one is deleted again.
  int Activate(ILogProvider* provider, bool createdHere);
  // The deactivation steps; 0x8000 when none is active.
  int Deactivate();

  EmergencyLogProvider& Emergency() { return m_emergency; }
  // Stores an option for the next activation.
  void StoreOption(const WChar* name, const WChar* value);

 private:
  LogProviderProxy() = default;
  bool SetActive(ILogProvider* provider);
  void ClearActive();

  std::atomic<ILogProvider*> m_active{nullptr};
  std::map<WString, WString> m_options;
  EmergencyLogProvider m_emergency;
  // Providers that were active once: never destroyed (see above).
  std::vector<ILogProvider*> m_retired;
};

}  // namespace NativeLogging
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
