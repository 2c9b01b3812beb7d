// A provider for tests that records what reaches it and checks that every context it is handed
// is one it made and still owns.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kovrane/base/string_utilities.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/logging/providers.h>

// The text is kept as UTF-16 whichever overload delivered it; narrow tells which one that was.
struct RecordedMessage {
  std::u16string nameSpace;
  NativeLogging::SEVERITY severity;
  std::u16string text;
  bool narrow;
};

// Each context is a pointer to a heap copy of the logger's namespace, so a message can be recorded
// with the name its logger was created under. The live set owns these copies until DestroyLogger
// or the destructor deletes them.
class RecordingProvider : public NativeLogging::ILogProvider {
 public:
  explicit RecordingProvider(int initializeResult = 0) : m_initializeResult(initializeResult) {}

  int Initialize() override {
    ++initializeCalls;
    events.push_back(u"Initialize");
    return m_initializeResult;
  }
  int Uninitialize() override {
    events.push_back(u"Uninitialize");
    return uninitializeResult;
  }
  int CreateLogger(const WChar* nameSpace, NativeLogging::LoggerContext* context) override {
    auto* name = new std::u16string(nameSpace);
    live.insert(name);
    *context = name;
    return 0;
  }
  int DestroyLogger(NativeLogging::LoggerContext context) override {
    auto* name = Own(context);
    if (name == nullptr) return 0x8000;
    // Once out of the set, the context is refused by Own, so a second destroy does not delete
    // twice.
    live.erase(name);
    delete name;
    ++destroyed;
    return 0;
  }
  void LogMessage(NativeLogging::LoggerContext context, NativeLogging::SEVERITY severity,
                  const char* text) override {
    auto* name = Own(context);
    if (name == nullptr) return;
    WString wide;
    KvStringUtilities::Utf8ToWChar(wide, text);
    messages.push_back({*name, severity, wide, true});
  }
  void LogMessage(NativeLogging::LoggerContext context, NativeLogging::SEVERITY severity,
                  const WChar* text) override {
    auto* name = Own(context);
    if (name == nullptr) return;
    // Building a string from null is undefined, so a null text is recorded as an empty one.
    messages.push_back({*name, severity, text != nullptr ? text : u"", false});
  }
  int SetOption(const WChar* name, const WChar* value) override {
    events.push_back(std::u16string(u"SetOption ") + name + u"=" + value);
    return 0;
  }
  int GetOption(const WChar* name, WChar* value, unsigned size) override {
    // Options are not stored; echoing the name is enough to prove that a call got through.
    NativeLogging::Provider::CopyBounded(value, size, name);
    return 0;
  }
  int SetSeverity(const WChar* nameSpace, NativeLogging::SEVERITY severity) override {
    events.push_back(std::u16string(u"SetSeverity ") + nameSpace);
    // One threshold serves all namespaces, and the event records only the name.
    threshold = severity;
    return 0;
  }
  bool IsSeverityEnabled(NativeLogging::LoggerContext context,
                         NativeLogging::SEVERITY severity) override {
    // Larger values are more urgent: with a threshold of ERROR (-1), INFO (-3) is off and FATAL
    // (0) is on.
    return Own(context) != nullptr && severity >= threshold;
  }
  ~RecordingProvider() override {
    for (auto* name : live) delete name;
  }

  NativeLogging::SEVERITY threshold = NativeLogging::TRACE;
  int uninitializeResult = 0;
  int initializeCalls = 0;
  int destroyed = 0;
  std::set<std::u16string*> live;
  std::vector<RecordedMessage> messages;
  // Initialize, Uninitialize, SetOption and SetSeverity in order of arrival; other calls are not
  // entered.
  std::vector<std::u16string> events;

 private:
  // The context as one of ours; a foreign or freed one fails the test.
  std::u16string* Own(NativeLogging::LoggerContext context) {
    auto* name = static_cast<std::u16string*>(context);
    // Only the pointer value is looked up, so a foreign context can be checked without reading
    // through it.
    if (live.count(name) == 0) {
      ADD_FAILURE() << "context handed to a provider that did not make it (or freed)";
      return nullptr;
    }
    return name;
  }

  int m_initializeResult;
};

// One recording provider for the whole test program, activated on first use and kept (the
// logging system does not free providers it was handed).
inline RecordingProvider* ActiveRecordingProvider() {
  // The static runs the lambda once, on the first call. That call has to come while no other
  // provider is active, since a second one is refused.
  static RecordingProvider* provider = [] {
    auto* p = new RecordingProvider();
    NativeLogging::LoggingConfig::ActivateProvider(p);
    return p;
  }();
  return provider;
}
