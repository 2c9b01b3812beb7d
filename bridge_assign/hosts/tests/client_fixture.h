// Shared by the client tests: a temporary folder, file writing, and a log provider that keeps the
// lines it gets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <kovrane/base/strings.h>
#include <kovrane/logging/log_provider.h>
#include <kovrane/logging/logging_config.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "test_support/temp_folder.h"

namespace client_test {

namespace fs = std::filesystem;
using NativeLogging::LoggerContext;
using NativeLogging::SEVERITY;

// Keeps "SEVERITY|text" for every message, all severities on.
class CapturingProvider : public NativeLogging::ILogProvider {
 public:
  int Initialize() override { return 0; }
  int Uninitialize() override { return 0; }
  // Hands the provider itself out as the context of every logger. All loggers therefore share one
  // list of lines, and the logger's name is dropped, so a test cannot tell from a line which
  // logger wrote it.
  int CreateLogger(const WChar*, LoggerContext* context) override {
    *context = this;
    return 0;
  }
  // Nothing to free: the context is the provider, which TearDown deletes.
  int DestroyLogger(LoggerContext) override { return 0; }
  void LogMessage(LoggerContext, SEVERITY severity, const char* text) override {
    Add(severity, text);
  }
  // Converted to UTF-8 so that wide and narrow messages land in one list in one encoding, and Has
  // and Count can compare either with a plain string.
  void LogMessage(LoggerContext, SEVERITY severity, const WChar* text) override {
    Add(severity, platform::Utf16ToUtf8(text));
  }
  int SetOption(const WChar*, const WChar*) override { return 0; }
  int GetOption(const WChar*, WChar*, unsigned) override { return 1; }
  int SetSeverity(const WChar*, SEVERITY) override { return 0; }
  bool IsSeverityEnabled(LoggerContext, SEVERITY) override { return true; }

  // Returns a copy made under the lock, so a caller can walk the lines while another thread still
  // logs.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // Compares the whole line, severity included: "ERROR|disk full" matches, "disk full" alone does
  // not.
  bool Has(const std::string& line) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
  size_t Count(const std::string& line) {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l == line;
    return n;
  }

 private:
  // The severity is negated to index the names, so it must lie between 0 and -5: 0 gives "FATAL",
  // -1 with the text "x" is stored as "ERROR|x".
  void Add(SEVERITY severity, const std::string& text) {
    static const char* names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::string(names[-severity]) + "|" + text);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// A fresh temporary folder, removed at the end; paths handed out in Windows form.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder.emplace("kovrane_client_");
    m_root = m_folder->path();
    m_log = new CapturingProvider();
    NativeLogging::LoggingConfig::ActivateProvider(m_log);
  }
  void TearDown() override {
    // Null when SetUp failed before it made the provider; GoogleTest calls TearDown even then.
    // Deactivating comes before the delete, so that logging never holds a deleted provider.
    if (m_log != nullptr) {
      NativeLogging::LoggingConfig::DeactivateProvider();
      delete m_log;
      m_log = nullptr;
    }
    m_folder.reset();
  }

  // The host path of `relative` below the folder.
  fs::path Host(const std::string& relative = "") const {
    // The empty case is separate because joining an empty path would add a trailing separator to
    // the root.
    return relative.empty() ? m_root : m_root / relative;
  }
  // The Windows form of the same.
  WString Win(const std::string& relative = "") const {
    return WString(platform::FromHostPath(Host(relative).string()));
  }
  void WriteFile(const std::string& relative, const std::string& content) const {
    fs::path path = Host(relative);
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so a test can read the file at
    // once. Binary mode keeps line ends as given, and an earlier file is replaced.
    std::ofstream(path, std::ios::binary) << content;
  }

  std::optional<test_support::TempFolder> m_folder;
  fs::path m_root;
  CapturingProvider* m_log = nullptr;  // active from SetUp to TearDown
};

inline std::string U8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

}  // namespace client_test
