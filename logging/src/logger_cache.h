// The one logger implementation, the logger cache and the maximum message size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <kovrane/base/mutex.h>
#include <kovrane/base/strings.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/logger.h>

namespace KovraneR0200 {
namespace NativeLogging {

class KvsLogger final : public ILogger {
 public:
  KvsLogger(const WChar* nameSpace, LoggerContext context, ILogProvider* maker)
      : m_nameSpace(nameSpace), m_context(context), m_maker(maker) {}

  bool IsSeverityEnabled(SEVERITY severity) override;
  void Message(const char* nameSpace, SEVERITY severity, const char* text) override;
  void Message(const WChar* nameSpace, SEVERITY severity, const WChar* text) override;
  void Message(SEVERITY severity, const char* text) override;
  void Message(SEVERITY severity, const WChar* text) override;
  void MessagePrintf(const char* nameSpace, SEVERITY severity, const char* format, ...) override;
  void MessagePrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format, ...) override;
  void MessagePrintf(SEVERITY severity, const char* format, ...) override;
  void MessagePrintf(SEVERITY severity, const WChar* format, ...) override;
  void MessageVPrintf(const char* nameSpace, SEVERITY severity, const char* format,
                      va_list args) override;
  void MessageVPrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format,
                      va_list args) override;
  void MessageVPrintf(SEVERITY severity, const char* format, va_list args) override;
  void MessageVPrintf(SEVERITY severity, const WChar* format, va_list args) override;
  void Fatal(const char* text) override;
  void Fatal(const WChar* text) override;
  void FatalPrintf(const char* format, ...) override;
  void FatalPrintf(const WChar* format, ...) override;
  void Error(const char* text) override;
  void Error(const WChar* text) override;
  void ErrorPrintf(const char* format, ...) override;
  void ErrorPrintf(const WChar* format, ...) override;
  void Warning(const char* text) override;
  void Warning(const WChar* text) override;
  void WarningPrintf(const char* format, ...) override;
  void WarningPrintf(const WChar* format, ...) override;
  void Info(const char* text) override;
  void Info(const WChar* text) override;
  void InfoPrintf(const char* format, ...) override;
  void InfoPrintf(const WChar* format, ...) override;
  void Debug(const char* text) override;
  void Debug(const WChar* text) override;
  void DebugPrintf(const char* format, ...) override;
  void DebugPrintf(const WChar* format, ...) override;
  void Trace(const char* text) override;
  void Trace(const WChar* text) override;
  void TracePrintf(const char* format, ...) override;
  void TracePrintf(const WChar* format, ...) override;

  const WString& NameSpace() const { return m_nameSpace; }
  LoggerContext Context() const { return m_context.load(std::memory_order_acquire); }
  ILogProvider* Maker() const { return m_maker.load(std::memory_order_acquire); }
  // Gives the logger a context made by `maker` (null: none).
  void Bind(ILogProvider* maker, LoggerContext context);
  // Frees the context with the provider that made it and leaves the logger without one.
  void Unbind();

 private:
  // The logger's context when its maker is the provider in charge now, else null.
  LoggerContext UsableContext(ILogProvider** provider) const;

  const WString m_nameSpace;
  std::atomic<LoggerContext> m_context;
  std::atomic<ILogProvider*> m_maker;
};

class LoggerCache {
 public:
  virtual ~LoggerCache() = default;
  // The one cache of the process, made on first use and never freed.
  static LoggerCache& Get();

  // The cached logger of the namespace, made on first use.
  KvsLogger* GetOrCreate(const WChar* nameSpace);
  // Takes `logger` out of the cache when it is the cached one (by pointer); true when it was.
  bool Remove(KvsLogger* logger);
  // Every cached logger gets a context from `provider` (old contexts are freed by their makers).
  // Null throws std::invalid_argument("pProvider").
  void ActivateProvider(ILogProvider* provider);
  // Every cached logger's context is freed and set to 0. Null throws
  // std::invalid_argument("pProvider").
  void DeactivateProvider(ILogProvider* provider);

 private:
  LoggerCache() = default;
  KvMutex m_mutex;
  std::map<WString, KvsLogger*, std::less<>> m_loggers KV_GUARDED_BY(m_mutex);
  // Cached loggers handed to DestroyUncachedLogger: silent, kept for those who still hold them.
  std::vector<KvsLogger*> m_retired KV_GUARDED_BY(m_mutex);
};

class MaxMessageSize {
 public:
  virtual ~MaxMessageSize() = default;
  static MaxMessageSize& Get();
  uint32_t Value() const { return m_value.load(std::memory_order_relaxed); }
  void Set(uint32_t value) { m_value.store(value, std::memory_order_relaxed); }

 private:
  MaxMessageSize() = default;
  std::atomic<uint32_t> m_value{1024};
};

}  // namespace NativeLogging
}  // namespace KovraneR0200
