// A log provider over log4cxx. Each namespace is the log4cxx logger of that name; the severities
// map onto log4cxx's levels (WARNING is WARN). Options:
//   CONFIG_FILE       the log4cxx configuration read at Initialize: an XML file (".xml", read by
//                     DOMConfigurator) or a properties file (any other name, PropertyConfigurator);
//                     without it log4cxx's basic configuration writes to the console;
//   DEFAULT_SEVERITY  the level of the root logger, set after the configuration.
//
// A configuration that cannot be used fails Initialize with a line on standard error that says why
// (after log4cxx's own lines): a missing file, one log4cxx cannot read, one that gives no logger an
// appender, or one that names a log file that is refused (see log_file_appenders.h). No message
// ever fails its caller: what log4cxx throws drops the message, and the first drop after messages
// that went through says so on standard error.
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>
#include <log4cxx/xml/domconfigurator.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <kovrane/logging/log_provider.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "log_file_appenders.h"

using namespace NativeLogging;

namespace {

constexpr int kError = 0x8000;

std::u16string Text(const WChar* text) { return text != nullptr ? std::u16string(text) : u""; }

// log4cxx reads 8-bit text in the locale's character set; its wide interface is unambiguous, so
// text goes to it as wchar_t (UTF-32) strings. A lone surrogate becomes U+FFFD.
std::wstring ToLog4cxx(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

log4cxx::LevelPtr LevelOf(SEVERITY severity) {
  switch (severity) {
    case FATAL:
      return log4cxx::Level::getFatal();
    case ERROR:
      return log4cxx::Level::getError();
    case WARNING:
      return log4cxx::Level::getWarn();
    case INFO:
      return log4cxx::Level::getInfo();
    case DEBUG:
      return log4cxx::Level::getDebug();
    default:
      return severity > FATAL ? log4cxx::Level::getFatal() : log4cxx::Level::getTrace();
  }
}

bool LevelFromName(const std::u16string& name, SEVERITY* severity) {
  static const struct {
    const char16_t* name;
    SEVERITY severity;
  } names[] = {{u"FATAL", FATAL}, {u"ERROR", ERROR}, {u"WARNING", WARNING},
               {u"INFO", INFO},   {u"DEBUG", DEBUG}, {u"TRACE", TRACE}};
  std::u16string upper = name;
  for (auto& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  for (const auto& entry : names) {
    if (upper == entry.name) {
      *severity = entry.severity;
      return true;
    }
  }
  return false;
}

bool EndsWithXml(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (auto& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".xml";
}

// True when some logger of the configuration, the root included, has an appender.
bool HasAppender() {
  if (!log4cxx::Logger::getRootLogger()->getAllAppenders().empty()) return true;
  for (const log4cxx::LoggerPtr& logger : log4cxx::LogManager::getCurrentLoggers()) {
    if (!logger->getAllAppenders().empty()) return true;
  }
  return false;
}

// Messages dropped since the last one that went through.
std::atomic<unsigned long long> g_dropped{0};

void NoteDropped(const char* reason) {
  if (g_dropped.fetch_add(1) == 0) {
    kovrane_log4cxx::Report(std::string("a log message was dropped: ") + reason +
                            " (later messages that are dropped are only counted)");
  }
}

void NoteDelivered() {
  if (g_dropped.load(std::memory_order_relaxed) == 0) return;
  if (unsigned long long dropped = g_dropped.exchange(0); dropped != 0) {
    kovrane_log4cxx::Report(std::to_string(dropped) + " log message(s) were dropped");
  }
}

void CopyOption(const std::u16string& text, WChar* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return;
  size_t count = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), count * sizeof(WChar));
  buffer[count] = 0;
}

class Log4cxxProvider : public ILogProvider {
 public:
  int Initialize() override {
    kovrane_log4cxx::RegisterLogFileAppenders();
    if (m_configFile.empty()) {
      log4cxx::BasicConfigurator::configure();
    } else {
      const std::string shown = platform::Utf16ToUtf8(m_configFile);
      std::string path = platform::ToHostPath(std::u16string_view(m_configFile));
      // log4cxx reports a missing file only on its own console: test for it first.
      if (path.empty() || !platform::Env::Current()->PathExists(m_configFile)) {
        kovrane_log4cxx::Report("the logging configuration '" + shown + "' does not exist");
        return kError;
      }
      const int refusedBefore = kovrane_log4cxx::RefusedLogFiles();
      log4cxx::spi::ConfigurationStatus status =
          EndsWithXml(path) ? log4cxx::xml::DOMConfigurator::configure(path)
                            : log4cxx::PropertyConfigurator::configure(log4cxx::File(path));
      const char* problem = nullptr;
      if (status != log4cxx::spi::ConfigurationStatus::Configured) {
        problem = "cannot be read";
      } else if (kovrane_log4cxx::RefusedLogFiles() != refusedBefore) {
        problem = "names a log file that cannot be used";
      } else if (!HasAppender()) {
        problem = "gives no logger an appender";
      }
      if (problem != nullptr) {
        kovrane_log4cxx::Report("the logging configuration '" + shown + "' " + problem);
        // Nothing of it stays in use: the appenders it opened are closed again.
        log4cxx::LogManager::resetConfiguration();
        return kError;
      }
    }
    if (m_hasDefault) log4cxx::Logger::getRootLogger()->setLevel(LevelOf(m_default));
    return 0;
  }

  int Uninitialize() override {
    log4cxx::LogManager::shutdown();
    return 0;
  }

  int CreateLogger(const WChar* nameSpace, LoggerContext* context) override {
    if (nameSpace == nullptr || context == nullptr) return kError;
    *context = new log4cxx::LoggerPtr(log4cxx::Logger::getLogger(ToLog4cxx(nameSpace)));
    return 0;
  }

  int DestroyLogger(LoggerContext context) override {
    if (context == nullptr) return kError;
    delete static_cast<log4cxx::LoggerPtr*>(context);
    return 0;
  }

  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override {
    try {
      LogMessage(context, severity, platform::Utf8ToUtf16(text != nullptr ? text : "").c_str());
    } catch (const std::exception& error) {
      NoteDropped(error.what());
    } catch (...) {
      NoteDropped("an unknown exception");
    }
  }

  void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) override {
    if (context == nullptr) return;
    try {
      const log4cxx::LoggerPtr& logger = *static_cast<log4cxx::LoggerPtr*>(context);
      log4cxx::LevelPtr level = LevelOf(severity);
      if (logger->isEnabledFor(level)) {
        logger->forcedLog(level, ToLog4cxx(Text(text)));
        NoteDelivered();
      }
    } catch (const std::exception& error) {
      NoteDropped(error.what());
    } catch (...) {
      NoteDropped("an unknown exception");
    }
  }

  int SetOption(const WChar* name, const WChar* value) override {
    std::u16string option = Text(name);
    if (option == u"CONFIG_FILE") {
      m_configFile = Text(value);
      return 0;
    }
    if (option == u"DEFAULT_SEVERITY") {
      SEVERITY severity = WARNING;
      LevelFromName(Text(value), &severity);
      m_default = severity;
      m_hasDefault = true;
      return 0;
    }
    return kError;
  }

  int GetOption(const WChar* name, WChar* value, unsigned size) override {
    if (Text(name) != u"CONFIG_FILE") return kError;
    CopyOption(m_configFile, value, size);
    return 0;
  }

  int SetSeverity(const WChar* nameSpace, SEVERITY severity) override {
    if (nameSpace == nullptr) return kError;
    log4cxx::Logger::getLogger(ToLog4cxx(nameSpace))->setLevel(LevelOf(severity));
    return 0;
  }

  bool IsSeverityEnabled(LoggerContext context, SEVERITY severity) override {
    if (context == nullptr) return false;
    return (*static_cast<log4cxx::LoggerPtr*>(context))->isEnabledFor(LevelOf(severity));
  }

 private:
  // No lock: options are set, read and used on one thread at start-up, before other threads log
  // (logging/logging_config.h).
  std::u16string m_configFile;
  SEVERITY m_default = WARNING;
  bool m_hasDefault = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ILogProvider* InstanceLoggingProvider() {
  return new Log4cxxProvider();
}
