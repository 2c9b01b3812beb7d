// The logger, the logger cache and LoggingManager.
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <kovrane/base/printf.h>
#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/log_provider_proxy.h>
#include "logger_cache.h"
#include "report.h"

namespace KovraneR0200 {
namespace NativeLogging {

namespace {

// Cut copies live on the stack up to this many bytes.
constexpr size_t kStackTextBytes = 511;

// No log call ends or fails its caller: what a provider or the formatter throws drops the message,
// and the first drop after a working stretch says so on standard error.
LossReport g_drops;

void NoteDropped(const char* reason) noexcept {
  if (g_drops.NoteLoss()) {
    ReportLine({"Logging: a log message was dropped: ", reason,
                " (later messages that are dropped are only counted)"});
  }
}

void NoteDelivered() noexcept {
  if (unsigned long long lost = g_drops.NoteSuccess(); lost != 0) {
    const std::string count = std::to_string(lost);
    ReportLine({"Logging: ", count, " log message(s) were dropped"});
  }
}

// Runs `deliver` (a call into the provider or the formatter); a failure drops the message.
template <typename F>
void Guarded(F&& deliver) noexcept {
  try {
    deliver();
  } catch (const std::exception& error) {
    NoteDropped(error.what());
  } catch (...) {
    NoteDropped("an unknown exception");
  }
}

// Control characters in a message (names, JSON strings and server texts reach messages as they
// came) are written as escapes, so that a terminal acts on none of them: "\r", "\a", "\b", "\v"
// and "\f" by name, the other C0 characters and DEL as "\x1b", the C1 characters (U+0080 to
// U+009F, which a terminal may take as ESC sequences) as "\u009b". A tab stays, and so does a
// line feed (messages of several lines are the system's own: styled JSON, a split-console pane's
// rows), except one before a line that would read as a line of the log's own, a severity name
// first: that one is written as "\n". Everything else, backslashes included, stays as it is.
void AppendEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (code) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  out += code < 0x80 ? "\\x" : "\\u00";
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Whether the text from `at` on (up to `end`) begins as a line of the log does: blanks, then a
// severity name and a blank.
template <typename Unit>
bool ReadsAsLogLine(const Unit* at, const Unit* end) {
  while (at != end && (*at == ' ' || *at == '\t')) ++at;
  for (const char* name : {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"}) {
    const Unit* p = at;
    const char* n = name;
    while (*n != '\0' && p != end && *p == static_cast<unsigned char>(*n)) ++p, ++n;
    if (*n == '\0' && p != end && (*p == ' ' || *p == '\t')) return true;
  }
  return false;
}

// The control character (and its length in units) at `at`, or false: see above.
template <typename Unit>
bool ControlAt(const Unit* at, const Unit* end, unsigned* code, size_t* size) {
  const auto unit = static_cast<unsigned>(static_cast<std::make_unsigned_t<Unit>>(*at));
  *size = 1;
  if (unit == '\t') return false;
  if (unit == '\n') {
    *code = unit;
    return ReadsAsLogLine(at + 1, end);
  }
  if (unit < 0x20 || unit == 0x7F) {
    *code = unit;
    return true;
  }
  if constexpr (sizeof(Unit) == 1) {
    // C1 in UTF-8: 0xC2 and a byte from 0x80 to 0x9F.
    const unsigned next = at + 1 != end ? static_cast<unsigned char>(at[1]) : 0u;
    if (unit != 0xC2 || next < 0x80 || next > 0x9F) return false;
    *code = next;
    *size = 2;
    return true;
  } else {
    *code = unit;
    return unit >= 0x80 && unit <= 0x9F;
  }
}

// `text` with its control characters escaped into *escaped; false (and *escaped untouched) when
// it holds none to escape.
template <typename Unit>
bool EscapeControls(const Unit* text, std::basic_string<Unit>* escaped) {
  const Unit* end = text;
  while (*end != 0) ++end;
  unsigned code = 0;
  size_t size = 0;
  const Unit* first = text;
  while (first != end && !ControlAt(first, end, &code, &size)) ++first;
  if (first == end) return false;
  escaped->assign(text, first);
  std::string escape;
  for (const Unit* at = first; at != end;) {
    if (!ControlAt(at, end, &code, &size)) {
      escaped->push_back(*at++);
      continue;
    }
    escape.clear();
    AppendEscape(escape, code);
    escaped->append(escape.begin(), escape.end());
    at += size;
  }
  return true;
}

}  // namespace

// ---- KvsLogger

void KvsLogger::Bind(ILogProvider* maker, LoggerContext context) {
  // Readers load the maker first: clear the context before the maker changes.
  m_context.store(nullptr, std::memory_order_release);
  m_maker.store(maker, std::memory_order_release);
  m_context.store(context, std::memory_order_release);
}

void KvsLogger::Unbind() {
  ILogProvider* maker = Maker();
  LoggerContext context = Context();
  Bind(nullptr, nullptr);
  if (maker != nullptr && context != nullptr) maker->DestroyLogger(context);
}

LoggerContext KvsLogger::UsableContext(ILogProvider** provider) const {
  ILogProvider* maker = Maker();
  if (maker == nullptr) return nullptr;
  LoggerContext context = Context();
  if (context == nullptr || maker != LogProviderProxy::Get().CurrentTarget()) return nullptr;
  *provider = maker;
  return context;
}

bool KvsLogger::IsSeverityEnabled(SEVERITY severity) {
  ILogProvider* provider = nullptr;
  LoggerContext context = UsableContext(&provider);
  if (context == nullptr) return false;
  bool enabled = false;
  Guarded([&] { enabled = provider->IsSeverityEnabled(context, severity); });
  return enabled;
}

void KvsLogger::Message(SEVERITY severity, const char* text) {
  ILogProvider* provider = nullptr;
  LoggerContext context = UsableContext(&provider);
  if (context == nullptr) return;
  Guarded([&] {
    if (!provider->IsSeverityEnabled(context, severity)) return;
    std::string escaped;
    if (text != nullptr && EscapeControls(text, &escaped)) text = escaped.c_str();
    uint32_t maxSize = MaxMessageSize::Get().Value();
    if (text == nullptr || std::strlen(text) < maxSize) {
      provider->LogMessage(context, severity, text);
    } else {
      // Cut by bytes to maxSize - 1 (a size of 0 leaves empty text).
      size_t keep = maxSize > 0 ? maxSize - 1 : 0;
      ScopedStackBuffer<kStackTextBytes> copy(keep + 1);
      char* cut = copy.As<char>();
      std::memcpy(cut, text, keep);
      cut[keep] = '\0';
      provider->LogMessage(context, severity, cut);
    }
    NoteDelivered();
  });
}

void KvsLogger::Message(SEVERITY severity, const WChar* text) {
  ILogProvider* provider = nullptr;
  LoggerContext context = UsableContext(&provider);
  if (context == nullptr) return;
  Guarded([&] {
    if (!provider->IsSeverityEnabled(context, severity)) return;
    std::u16string escaped;
    if (text != nullptr && EscapeControls(text, &escaped)) text = escaped.c_str();
    provider->LogMessage(context, severity, text);
    NoteDelivered();
  });
}

void KvsLogger::Message(const char* nameSpace, SEVERITY severity, const char* text) {
  LoggingManager::GetLogger(nameSpace)->Message(severity, text);
}

void KvsLogger::Message(const WChar* nameSpace, SEVERITY severity, const WChar* text) {
  LoggingManager::GetLogger(nameSpace)->Message(severity, text);
}

// The text is formatted cut to MaxMessageSize - 1 units (a size of 0 leaves empty text) into
// scratch that grows only as far as the kept text needs, so neither a huge maximum nor a huge width
// or precision in the format costs more than the text kept.
void KvsLogger::MessageVPrintf(SEVERITY severity, const char* format, va_list args) {
  if (!IsSeverityEnabled(severity)) return;
  bool formatted = false;
  KvFormatScratch text;
  Guarded([&] {
    text.As<char>()[0] = '\0';
    if (format != nullptr) KvVsnprintf(text, MaxMessageSize::Get().Value(), format, args);
    formatted = true;
  });
  if (formatted) Message(severity, static_cast<const char*>(text.As<char>()));
}

void KvsLogger::MessageVPrintf(SEVERITY severity, const WChar* format, va_list args) {
  if (!IsSeverityEnabled(severity)) return;
  bool formatted = false;
  KvFormatScratch text;
  Guarded([&] {
    text.As<WChar>()[0] = u'\0';
    if (format != nullptr) KvVsnprintf(text, MaxMessageSize::Get().Value(), format, args);
    formatted = true;
  });
  if (formatted) Message(severity, static_cast<const WChar*>(text.As<WChar>()));
}

void KvsLogger::MessageVPrintf(const char* nameSpace, SEVERITY severity, const char* format,
                               va_list args) {
  LoggingManager::GetLogger(nameSpace)->MessageVPrintf(severity, format, args);
}

void KvsLogger::MessageVPrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format,
                               va_list args) {
  LoggingManager::GetLogger(nameSpace)->MessageVPrintf(severity, format, args);
}

void KvsLogger::MessagePrintf(const char* nameSpace, SEVERITY severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MessageVPrintf(nameSpace, severity, format, args);
  va_end(args);
}

void KvsLogger::MessagePrintf(const WChar* nameSpace, SEVERITY severity, const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  MessageVPrintf(nameSpace, severity, format, args);
  va_end(args);
}

void KvsLogger::MessagePrintf(SEVERITY severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MessageVPrintf(severity, format, args);
  va_end(args);
}

void KvsLogger::MessagePrintf(SEVERITY severity, const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  MessageVPrintf(severity, format, args);
  va_end(args);
}

// The severity shortcuts.
#define KVS_LOGGER_SHORTCUTS(Name, Severity)                           \
  void KvsLogger::Name(const char* text) { Message(Severity, text); }  \
  void KvsLogger::Name(const WChar* text) { Message(Severity, text); } \
  void KvsLogger::Name##Printf(const char* format, ...) {              \
    va_list args;                                                      \
    va_start(args, format);                                            \
    MessageVPrintf(Severity, format, args);                            \
    va_end(args);                                                      \
  }                                                                    \
  void KvsLogger::Name##Printf(const WChar* format, ...) {             \
    va_list args;                                                      \
    va_start(args, format);                                            \
    MessageVPrintf(Severity, format, args);                            \
    va_end(args);                                                      \
  }

KVS_LOGGER_SHORTCUTS(Fatal, FATAL)
KVS_LOGGER_SHORTCUTS(Error, ERROR)
KVS_LOGGER_SHORTCUTS(Warning, WARNING)
KVS_LOGGER_SHORTCUTS(Info, INFO)
KVS_LOGGER_SHORTCUTS(Debug, DEBUG)
KVS_LOGGER_SHORTCUTS(Trace, TRACE)
#undef KVS_LOGGER_SHORTCUTS

// ---- LoggerCache

LoggerCache& LoggerCache::Get() {
  static LoggerCache* cache = new LoggerCache();
  return *cache;
}

KvsLogger* LoggerCache::GetOrCreate(const WChar* nameSpace) {
  KvMutexHolder holder(m_mutex);
  std::u16string_view name(nameSpace);
  auto found = m_loggers.find(name);
  if (found != m_loggers.end()) return found->second;
  LoggerContext context = nullptr;
  ILogProvider* maker = LogProviderProxy::Get().CreateContext(nameSpace, &context);
  auto* logger = new KvsLogger(nameSpace, context, context != nullptr ? maker : nullptr);
  m_loggers.emplace(WString(nameSpace), logger);
  return logger;
}

bool LoggerCache::Remove(KvsLogger* logger) {
  KvMutexHolder holder(m_mutex);
  auto found = m_loggers.find(std::u16string_view(logger->NameSpace()));
  if (found == m_loggers.end() || found->second != logger) return false;
  m_loggers.erase(found);
  m_retired.push_back(logger);
  return true;
}

void LoggerCache::ActivateProvider(ILogProvider* provider) {
  if (provider == nullptr) throw std::invalid_argument("pProvider");
  KvMutexHolder holder(m_mutex);
  for (auto& [name, logger] : m_loggers) {
    ILogProvider* oldMaker = logger->Maker();
    LoggerContext oldContext = logger->Context();
    LoggerContext context = nullptr;
    provider->CreateLogger(name.c_str(), &context);
    logger->Bind(context != nullptr ? provider : nullptr, context);
    // Contexts of another provider (the emergency one) go back to the provider that made them.
    if (oldMaker != nullptr && oldContext != nullptr) oldMaker->DestroyLogger(oldContext);
  }
}

void LoggerCache::DeactivateProvider(ILogProvider* provider) {
  if (provider == nullptr) throw std::invalid_argument("pProvider");
  KvMutexHolder holder(m_mutex);
  for (auto& entry : m_loggers) entry.second->Unbind();
}

// ---- MaxMessageSize

MaxMessageSize& MaxMessageSize::Get() {
  static MaxMessageSize* size = new MaxMessageSize();
  return *size;
}

// ---- LoggingManager

ILogger* LoggingManager::GetLogger(const WChar* nameSpace) {
  if (nameSpace == nullptr) throw std::invalid_argument("nameSpace");
  return LoggerCache::Get().GetOrCreate(nameSpace);
}

ILogger* LoggingManager::GetLogger(const char* nameSpace) {
  WString name;
  KvStringUtilities::Utf8ToWChar(name, nameSpace);
  return LoggerCache::Get().GetOrCreate(name.c_str());
}

ILogger* LoggingManager::CreateUncachedLogger(const WChar* nameSpace) {
  if (nameSpace == nullptr) throw std::invalid_argument("nameSpace");
  LoggerContext context = nullptr;
  ILogProvider* maker = LogProviderProxy::Get().CreateContext(nameSpace, &context);
  return new KvsLogger(nameSpace, context, context != nullptr ? maker : nullptr);
}

int LoggingManager::DestroyUncachedLogger(ILogger* logger) {
  auto* kvsLogger = dynamic_cast<KvsLogger*>(logger);
  if (kvsLogger == nullptr) throw std::invalid_argument("pLogger");
  // A cached logger may be held by others: it leaves the cache but is not deleted.
  bool wasCached = LoggerCache::Get().Remove(kvsLogger);
  kvsLogger->Unbind();
  if (!wasCached) delete kvsLogger;
  return 0;
}

// ---- The base library's sink: its messages go to the cached logger of their namespace.

namespace {

class BaseLogSink final : public base_log::LogSink {
 public:
  bool IsEnabled(const char* nameSpace, SEVERITY severity) override {
    return LoggingManager::GetLogger(nameSpace)->IsSeverityEnabled(severity);
  }
  void VPrintf(const char* nameSpace, SEVERITY severity, const WChar* format,
               va_list args) override {
    LoggingManager::GetLogger(nameSpace)->MessageVPrintf(severity, format, args);
  }
  void VPrintf(const char* nameSpace, SEVERITY severity, const char* format,
               va_list args) override {
    LoggingManager::GetLogger(nameSpace)->MessageVPrintf(severity, format, args);
  }
  void Text(const char* nameSpace, SEVERITY severity, const WChar* text) override {
    LoggingManager::GetLogger(nameSpace)->Message(severity, text);
  }
};

// Installed when the library is loaded: this file is linked wherever loggers are.
BaseLogSink g_baseLogSink;
const bool g_baseLogSinkInstalled = (base_log::SetLogSink(&g_baseLogSink), true);

}  // namespace

}  // namespace NativeLogging
}  // namespace KovraneR0200
