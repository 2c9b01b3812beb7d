// Severity names, severity maps, and the console and file providers.
#include "logging/providers.h"

#include <cstring>
#include <string_view>

#include "base/allocator.h"
#include "base/string_utilities.h"
#include "platform/debug_output.h"
#include "platform/paths.h"


namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

namespace {

constexpr int kError = static_cast<int>(KovraneStatus::ERROR);
constexpr const char* kFormatFailure = "Formating output string caused an exception!!!";

const WChar* const kSeverityNames[] = {u"TRACE", u"DEBUG", u"INFO", u"WARNING", u"ERROR", u"FATAL"};

WChar FoldAscii(WChar c) { return (c >= u'a' && c <= u'z') ? static_cast<WChar>(c - 32) : c; }

}  // namespace

SEVERITY SeverityFromName(const WChar* name) {
  if (name != nullptr) {
    for (int i = 0; i < 6; ++i) {
      if (TextEqualsIgnoringCase(name, kSeverityNames[i])) return static_cast<SEVERITY>(TRACE + i);
    }
  }
  return WARNING;
}

const WChar* SeverityToName(SEVERITY severity) {
  if (severity < TRACE || severity > FATAL) return nullptr;
  return kSeverityNames[severity - TRACE];
}

bool TextEquals(const WChar* a, const WChar* b) {
  return std::u16string_view(a != nullptr ? a : u"") == std::u16string_view(b != nullptr ? b : u"");
}

bool TextEqualsIgnoringCase(const WChar* a, const WChar* b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  return *a == *b;
}

// The text cut to the caller's buffer of `size` characters.
void CopyBounded(WChar* buffer, unsigned size, const WChar* text) {
  if (buffer == nullptr || size == 0) return;
  KvStringUtilities::Wcsncpy(buffer, size, text != nullptr ? text : u"", KvStringUtilities::kWholeText);
}

LoggerContext NewNameContext(const WChar* nameSpace) {
  std::u16string_view name(nameSpace != nullptr ? nameSpace : u"");
  auto* copy = new WChar[name.size() + 1];
  std::memcpy(copy, name.data(), name.size() * sizeof(WChar));
  copy[name.size()] = 0;
  return copy;
}

void DeleteNameContext(LoggerContext context) { delete[] static_cast<WChar*>(context); }

int SetDefaultSeverityOption(SeverityMap& map, const WChar* name, const WChar* value) {
  if (!TextEquals(name, u"DEFAULT_SEVERITY") || name == nullptr) return kError;
  map.SetDefaultSeverity(SeverityFromName(value));
  return 0;
}

int GetDefaultSeverityOption(SeverityMap& map, const WChar* name, WChar* value, unsigned size) {
  if (!TextEquals(name, u"DEFAULT_SEVERITY") || name == nullptr) return kError;
  CopyBounded(value, size, SeverityToName(map.GetDefaultSeverity()));
  return 0;
}

// ---- SeverityMap

bool SeverityMap::IsSeverityEnabled(const WChar* nameSpace, SEVERITY severity) {
  std::u16string_view name(nameSpace != nullptr ? nameSpace : u"");
  KvMutexHolder holder(m_mutex);
  auto found = m_map.find(name);
  SEVERITY threshold = found != m_map.end() ? found->second : m_defaultSeverity;
  return severity >= threshold;
}

int SeverityMap::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  WString name(nameSpace);
  KvMutexHolder holder(m_mutex);
  m_map[std::move(name)] = severity;
  return 0;
}

// ---- ConsoleProvider

int ConsoleProvider::Initialize() { return 0; }
int ConsoleProvider::Uninitialize() { return 0; }

int ConsoleProvider::CreateLogger(const WChar* nameSpace, LoggerContext* context) {
  if (nameSpace == nullptr || context == nullptr) return kError;
  *context = NewNameContext(nameSpace);
  return 0;
}

int ConsoleProvider::DestroyLogger(LoggerContext context) {
  if (context == nullptr) return kError;
  DeleteNameContext(context);
  return 0;
}

void ConsoleProvider::LogMessage(LoggerContext context, SEVERITY severity, const char* text) {
  if (context == nullptr || text == nullptr) return;
  if (!m_severityMap.IsSeverityEnabled(NameOfContext(context), severity)) return;
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text);
  LogMessage(context, severity, wide.c_str());
}

void ConsoleProvider::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  if (context == nullptr || text == nullptr) return;
  if (!m_severityMap.IsSeverityEnabled(NameOfContext(context), severity)) return;
  try {
    WPrintfString line(u"%-8ls %-20ls %ls\n", SeverityToName(severity), NameOfContext(context),
                       text);
    platform::OutputDebugString(line);
    Utf8String narrow;
    KvStringUtilities::WCharToUtf8(narrow, line.c_str(), line.size());
    std::fwrite(narrow.data(), 1, narrow.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
    std::fputs(kFormatFailure, stdout);
    std::fflush(stdout);
  }
}

int ConsoleProvider::SetOption(const WChar* name, const WChar* value) {
  return SetDefaultSeverityOption(m_severityMap, name, value);
}

int ConsoleProvider::GetOption(const WChar* name, WChar* value, unsigned size) {
  return GetDefaultSeverityOption(m_severityMap, name, value, size);
}

int ConsoleProvider::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  return m_severityMap.SetSeverity(nameSpace, severity);
}

bool ConsoleProvider::IsSeverityEnabled(LoggerContext context, SEVERITY severity) {
  return m_severityMap.IsSeverityEnabled(NameOfContext(context), severity);
}

// ---- SimpleFileProvider

SimpleFileProvider::~SimpleFileProvider() { CloseFile(); }

void SimpleFileProvider::CloseFile() {
  if (m_file != nullptr) std::fclose(m_file);
  m_file = nullptr;
}

int SimpleFileProvider::Initialize() {
  CloseFile();
  if (m_outputFile.empty()) return kError;
  std::string hostPath = platform::ToHostPath(std::u16string_view(m_outputFile));
  if (hostPath.empty()) return kError;
  m_file = std::fopen(hostPath.c_str(), "a");
  return m_file != nullptr ? 0 : kError;
}

int SimpleFileProvider::Uninitialize() {
  CloseFile();
  return 0;
}

int SimpleFileProvider::CreateLogger(const WChar* nameSpace, LoggerContext* context) {
  if (context == nullptr) return kError;
  *context = NewNameContext(nameSpace);
  return 0;
}

int SimpleFileProvider::DestroyLogger(LoggerContext context) {
  if (context == nullptr) return kError;
  DeleteNameContext(context);
  return 0;
}

void SimpleFileProvider::LogMessage(LoggerContext context, SEVERITY severity, const char* text) {
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text != nullptr ? text : "");
  LogMessage(context, severity, wide.c_str());
}

void SimpleFileProvider::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  if (!m_severityMap.IsSeverityEnabled(NameOfContext(context), severity)) return;
  if (m_file == nullptr) return;
  try {
    WPrintfString line(u"%-8lS %-20lS %lS\n", SeverityToName(severity), NameOfContext(context),
                       text != nullptr ? text : u"");
    Utf8String narrow;
    KvStringUtilities::WCharToUtf8(narrow, line.c_str(), line.size());
    std::fwrite(narrow.data(), 1, narrow.size(), m_file);
  } catch (...) {
    std::fputs(kFormatFailure, m_file);
  }
  std::fflush(m_file);
}

int SimpleFileProvider::SetOption(const WChar* name, const WChar* value) {
  if (TextEquals(name, u"OUTPUT_FILE") && name != nullptr) {
    m_outputFile = WString(value);
    return 0;
  }
  return SetDefaultSeverityOption(m_severityMap, name, value);
}

int SimpleFileProvider::GetOption(const WChar* name, WChar* value, unsigned size) {
  if (TextEquals(name, u"OUTPUT_FILE") && name != nullptr) {
    CopyBounded(value, size, m_outputFile.c_str());
    return 0;
  }
  return GetDefaultSeverityOption(m_severityMap, name, value, size);
}

int SimpleFileProvider::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  return m_severityMap.SetSeverity(nameSpace, severity);
}

bool SimpleFileProvider::IsSeverityEnabled(LoggerContext context, SEVERITY severity) {
  return m_severityMap.IsSeverityEnabled(NameOfContext(context), severity);
}

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
