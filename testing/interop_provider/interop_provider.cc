// A provider library for the tests: contexts are copies of the namespace; every message is
// appended to the OUTPUT_FILE as "<severity> <namespace> <text>" (wide text kept to ASCII).
#include <cstdio>
#include <string>

#include <kovrane/logging/log_provider.h>

using namespace NativeLogging;

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text)
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

class InteropTestProvider : public ILogProvider {
 public:
  ~InteropTestProvider() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  int Initialize() override {
    // Closes the file of an earlier call first, or its handle would leak; append mode keeps the
    // lines already written.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::fopen(path_.c_str(), "a");
    return file_ != nullptr ? 0 : 0x8000;
  }
  // Leaves the file open, so later messages are still written; the destructor or the next
  // Initialize closes it.
  int Uninitialize() override {
    Write("uninitialize");
    return 0;
  }
  // The context is a heap string that lives until it is passed to DestroyLogger.
  int CreateLogger(const WChar* nameSpace, LoggerContext* context) override {
    if (nameSpace == nullptr || context == nullptr) return 0x8000;
    *context = new std::string(Narrow(nameSpace));
    return 0;
  }
  int DestroyLogger(LoggerContext context) override {
    delete static_cast<std::string*>(context);
    return 0;
  }
  // Does not consult threshold_; filtering is left to callers of IsSeverityEnabled.
  void LogMessage(LoggerContext context, SEVERITY severity, const char* text) override {
    Write(std::to_string(severity) + " " + *static_cast<std::string*>(context) + " " +
          (text != nullptr ? text : ""));
  }
  void LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) override {
    Write(std::to_string(severity) + " " + *static_cast<std::string*>(context) + " " +
          Narrow(text) + " (wide)");
  }
  // Only stores the path: it takes effect at the next Initialize, and a file already open stays in
  // use.
  int SetOption(const WChar* name, const WChar* value) override {
    if (Narrow(name) != "OUTPUT_FILE") return 0x8000;
    path_ = Narrow(value);
    return 0;
  }
  int GetOption(const WChar*, WChar*, unsigned) override { return 0x8000; }
  // Ignores the namespace, so one threshold holds for all loggers.
  int SetSeverity(const WChar*, SEVERITY severity) override {
    threshold_ = severity;
    return 0;
  }
  bool IsSeverityEnabled(LoggerContext, SEVERITY severity) override {
    return severity >= threshold_;
  }

 private:
  // Drops the line while no file is open. The flush lets another process read each line at once.
  void Write(const std::string& line) {
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  SEVERITY threshold_ = INFO;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) ILogProvider* InstanceLoggingProvider() {
  return new InteropTestProvider();
}
