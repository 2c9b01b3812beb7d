// Activates a provider that records every message that passes its threshold.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/logging_config.h>

// Holds its own copies of the strings, so an entry stays valid after its logger is destroyed.
struct CapturedMessage {
  std::u16string nameSpace;
  NativeLogging::SEVERITY severity;
  std::u16string text;
};

// The context of a logger is a heap string with its namespace: CreateLogger allocates it,
// LogMessage copies it into each entry and DestroyLogger frees it. The casts rely on contexts
// coming from this provider only.
class CaptureProvider : public NativeLogging::ILogProvider {
 public:
  int Initialize() override { return 0; }
  int Uninitialize() override { return 0; }
  int CreateLogger(const WChar* nameSpace, NativeLogging::LoggerContext* context) override {
    *context = new std::u16string(nameSpace);
    return 0;
  }
  int DestroyLogger(NativeLogging::LoggerContext context) override {
    delete static_cast<std::u16string*>(context);
    return 0;
  }
  void LogMessage(NativeLogging::LoggerContext context, NativeLogging::SEVERITY severity,
                  const char* text) override {
    WString wide;
    // Narrow text is widened from UTF-8, so tests compare one string type whichever overload was
    // called.
    KvStringUtilities::Utf8ToWChar(wide, text);
    messages->push_back({*static_cast<std::u16string*>(context), severity, wide});
  }
  void LogMessage(NativeLogging::LoggerContext context, NativeLogging::SEVERITY severity,
                  const WChar* text) override {
    messages->push_back({*static_cast<std::u16string*>(context), severity, text});
  }
  int SetOption(const WChar*, const WChar*) override { return 0; }
  int GetOption(const WChar*, WChar* value, unsigned size) override {
    // Options read as empty strings. With size 0 there is no room even for the terminator, so
    // nothing is written.
    if (size > 0) value[0] = 0;
    return 0;
  }
  int SetSeverity(const WChar*, NativeLogging::SEVERITY severity) override {
    // The namespace is ignored: one threshold serves all loggers.
    threshold = severity;
    return 0;
  }
  bool IsSeverityEnabled(NativeLogging::LoggerContext, NativeLogging::SEVERITY severity) override {
    // A severity equal to the threshold passes. LogMessage does not test it again, so filtering
    // depends on this answer being asked for first.
    return severity >= threshold;
  }

  NativeLogging::SEVERITY threshold = NativeLogging::TRACE;
  // Outlives the provider, which the logging subsystem keeps.
  std::vector<CapturedMessage>* messages = new std::vector<CapturedMessage>();
};

// Activates a new capture provider with the given threshold and returns its message list.
inline std::vector<CapturedMessage>& CaptureLog(NativeLogging::SEVERITY threshold) {
  auto* provider = new CaptureProvider();
  // Set before activation, so that no message is judged by the default TRACE threshold.
  provider->threshold = threshold;
  // Each call starts with a new, empty list; messages captured by an earlier provider stay in that
  // provider's list.
  std::vector<CapturedMessage>& messages = *provider->messages;
  EXPECT_EQ(NativeLogging::LoggingConfig::ActivateProvider(provider), 0);
  return messages;
}
