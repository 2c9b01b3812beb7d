// Severity names, severity maps, and the console and file providers.
#include <kovrane/logging/providers.h>

#include <cstring>
#include <string_view>

#include <kovrane/base/allocator.h>
#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/debug_output.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/standard_streams.h>
#include "file_line.h"
#include "provider_status.h"
#include "report.h"

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

namespace {

constexpr char kFormatFailure[] = "Formating output string caused an exception!!!";

// Indexed by severity minus TRACE in both directions, so the order must follow the enum, and the
// bound of 6 in SeverityFromName must match the number of names.
const WChar* const kSeverityNames[] = {u"TRACE", u"DEBUG", u"INFO", u"WARNING", u"ERROR", u"FATAL"};

// Folds only a to z ('a' is 97 and becomes 65, 'A'); other characters, accented letters included,
// are compared as they are.
WChar FoldAscii(WChar c) { return (c >= u'a' && c <= u'z') ? static_cast<WChar>(c - 32) : c; }

}  // namespace

// The position in the table is added to TRACE: "error" matches index 4 and gives TRACE + 4. Null
// and unknown names give WARNING instead of an error.
SEVERITY SeverityFromName(const WChar* name) {
  if (name != nullptr) {
    for (int i = 0; i < 6; ++i) {
      if (TextEqualsIgnoringCase(name, kSeverityNames[i])) return static_cast<SEVERITY>(TRACE + i);
    }
  }
  return WARNING;
}

const WChar* SeverityToName(SEVERITY severity) {
  // The check keeps the index inside the table. CopyBounded accepts the null and copies it as
  // empty text.
  if (severity < TRACE || severity > FATAL) return nullptr;
  return kSeverityNames[severity - TRACE];
}

// Null counts as empty text, so null and "" are equal here and in the case-blind form below.
bool TextEquals(const WChar* a, const WChar* b) {
  return std::u16string_view(a != nullptr ? a : u"") == std::u16string_view(b != nullptr ? b : u"");
}

bool TextEqualsIgnoringCase(const WChar* a, const WChar* b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
  }
  // The loop ends at the first terminator, so this is true only when both texts end together:
  // "info" against "information" compares 0 with 'r' and fails.
  return *a == *b;
}

// The text cut to the caller's buffer of `size` characters.
void CopyBounded(WChar* buffer, unsigned size, const WChar* text) {
  if (buffer == nullptr || size == 0) return;
  KvStringUtilities::Wcsncpy(buffer, size, text != nullptr ? text : u"",
                             KvStringUtilities::kWholeText);
}

// The context is an owned, terminated copy of the name, so the caller's text may go away. It must
// be freed by DeleteNameContext, whose delete[] on the character type matches this allocation.
LoggerContext NewNameContext(const WChar* nameSpace) {
  std::u16string_view name(nameSpace != nullptr ? nameSpace : u"");
  auto* copy = new WChar[name.size() + 1];
  std::memcpy(copy, name.data(), name.size() * sizeof(WChar));
  copy[name.size()] = 0;
  return copy;
}

void DeleteNameContext(LoggerContext context) { delete[] static_cast<WChar*>(context); }

// Other option names give kError, which lets a provider handle its own names first and end with
// this call. An unknown severity name is no error: it sets WARNING and returns 0.
int SetDefaultSeverityOption(SeverityMap& map, const WChar* name, const WChar* value) {
  if (!TextEquals(name, u"DEFAULT_SEVERITY") || name == nullptr) return kError;
  map.SetDefaultSeverity(SeverityFromName(value));
  return 0;
}

int GetDefaultSeverityOption(SeverityMap& map, const WChar* name, WChar* value, unsigned size) {
  if (!TextEquals(name, u"DEFAULT_SEVERITY") || name == nullptr) return kError;
  // A text too long for the buffer is cut, and the result is still 0.
  CopyBounded(value, size, SeverityToName(map.GetDefaultSeverity()));
  return 0;
}

// ---- SeverityMap

bool SeverityMap::IsSeverityEnabled(const WChar* nameSpace, SEVERITY severity) {
  // A namespace matches only its exact name, so "a.b" takes nothing from a threshold set for "a"
  // and uses the default. With a threshold of WARNING, INFO is refused and ERROR passes.
  std::u16string_view name(nameSpace != nullptr ? nameSpace : u"");
  KvMutexHolder holder(m_mutex);
  auto found = m_map.find(name);
  SEVERITY threshold = found != m_map.end() ? found->second : m_defaultSeverity;
  return severity >= threshold;
}

int SeverityMap::SetSeverity(const WChar* nameSpace, SEVERITY severity) {
  // The key is built before the lock is taken, which keeps the copying of the name out of the time
  // other threads wait.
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
  // Checked before the conversion so that a disabled message does not pay for it; the wide
  // overload checks again because it is also called directly.
  if (!m_severityMap.IsSeverityEnabled(NameOfContext(context), severity)) return;
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text);
  LogMessage(context, severity, wide.c_str());
}

void ConsoleProvider::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  if (context == nullptr || text == nullptr) return;
  if (!m_severityMap.IsSeverityEnabled(NameOfContext(context), severity)) return;
  try {
    // The severity is padded to 8 characters and the namespace to 20, so "INFO" is followed by
    // four spaces and the separating one, and the texts of short namespaces line up.
    WPrintfString line(u"%-8ls %-20ls %ls\n", SeverityToName(severity), NameOfContext(context),
                       text);
    platform::OutputDebugString(line);
    Utf8String narrow;
    KvStringUtilities::WCharToUtf8(narrow, line.c_str(), line.size());
    platform::WriteLogLine(narrow);
  } catch (...) {
    // A failure while the line is built or written is answered with a fixed text that needs no
    // formatting, and the exception does not leave the logging call.
    platform::WriteLogLine(kFormatFailure);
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

struct SimpleFileProvider::Context {
  WString name;        // for the thresholds
  // Made once in CreateLogger, so that LogText can copy it into each line without formatting the
  // name again.
  std::string column;  // the namespace column of its lines
};

namespace {

// One second: the file's name is looked up at most that often, not for each line.
constexpr int64_t kNameCheckInterval = 1000000000;  // nanoseconds

// Why a file could not be used, in a few words.
std::string FileProblem(const platform::Status& status) {
  if (status.cause() == platform::ErrorCause::kUnusableFile && status.detail() != nullptr) {
    return std::string("it is ") + status.detail();
  }
  if (status.cause() == platform::ErrorCause::kIsFolder) return "it is a folder";
  if (status.cause() == platform::ErrorCause::kPathNotFound) return "its folder does not exist";
  return status.ToString();
}

}  // namespace

SimpleFileProvider::SimpleFileProvider(platform::Env* env, const KvClock* clock)
    : m_env(env), m_clock(clock) {}

platform::Env* SimpleFileProvider::Env() const {
  // Looked up at each call instead of being stored by the constructor, so a provider made without
  // an Env follows the current one.
  return m_env != nullptr ? m_env : platform::Env::Current();
}

const KvClock& SimpleFileProvider::Clock() const {
  return m_clock != nullptr ? *m_clock : KvClock::Get();
}

SimpleFileProvider::~SimpleFileProvider() { CloseFile(); }

// Drops everything known about the old file together with it, so a later Initialize does not begin
// with a line feed or a loss count that belongs to another file.
void SimpleFileProvider::CloseFile() {
  KvPlainLock lock(m_mutex);
  m_file.reset();
  m_partLeft = false;
  m_lost = 0;
  m_reopenFailed = false;
}

// The old file is closed first, so after a failure there is none and WriteLine drops its lines
// quietly. The new file is opened outside the lock, which is taken only to put it in place.
int SimpleFileProvider::Initialize() {
  CloseFile();
  if (m_outputFile.empty()) return kError;
  std::unique_ptr<platform::File> file;
  const platform::Status status = Env()->OpenFileNoFollow(
      m_outputFile, platform::FileAccess::kAppend, platform::FileDisposition::kOpenAlways, &file);
  if (!status) {
    ReportLine({"SimpleFileProvider: the log file '", ReportText(m_outputFile.c_str()),
                "' cannot be used: ", FileProblem(status)});
    return kError;
  }
  KvPlainLock lock(m_mutex);
  m_file = std::move(file);
  m_nextCheck = Clock().GetSteadyTime().GetNanoseconds() + kNameCheckInterval;
  return 0;
}

int SimpleFileProvider::Uninitialize() {
  CloseFile();
  return 0;
}

int SimpleFileProvider::CreateLogger(const WChar* nameSpace, LoggerContext* context) {
  if (context == nullptr) return kError;
  // Unlike the console provider, a null namespace is accepted here and becomes the empty name.
  auto* made = new Context{WString(nameSpace != nullptr ? nameSpace : u""), std::string()};
  made->column = NameSpaceColumn(made->name.c_str());
  *context = made;
  return 0;
}

int SimpleFileProvider::DestroyLogger(LoggerContext context) {
  if (context == nullptr) return kError;
  // The cast back to Context is needed for the destructors of its two strings to run.
  delete static_cast<Context*>(context);
  return 0;
}

// Called by WriteLine with m_mutex held. A log file deleted by someone else would still take lines
// through the open handle, where nobody finds them, so a missing name leads to a new file.
void SimpleFileProvider::ReopenWhenDeleted() {
  const int64_t now = Clock().GetSteadyTime().GetNanoseconds();
  if (now < m_nextCheck) return;
  // Moved on before the check, so that failed attempts to make the file again are also at least a
  // second apart.
  m_nextCheck = now + kNameCheckInterval;
  if (Env()->PathExists(m_outputFile)) return;
  std::unique_ptr<platform::File> file;
  const platform::Status status = Env()->OpenFileNoFollow(
      m_outputFile, platform::FileAccess::kAppend, platform::FileDisposition::kOpenAlways, &file);
  if (status) {
    m_file = std::move(file);
    // The new file has no cut line at its end. The loss count is kept, and the next line written
    // reports it.
    m_partLeft = false;
    m_reopenFailed = false;
    return;
  }
  // Reported once until a reopening succeeds; the later attempts fail silently and m_file keeps
  // the old handle.
  if (!m_reopenFailed) {
    ReportLine({"SimpleFileProvider: the log file '", ReportText(m_outputFile.c_str()),
                "' was deleted and cannot be made again (", FileProblem(status),
                "): its lines go on to the deleted file"});
  }
  m_reopenFailed = true;
}

// The caller leaves line[0] free and puts the text from line[1] on, with `length` not counting the
// free byte. After a cut line the free byte is used: "abc\n" with length 4 goes out as the 5 bytes
// "\nabc\n". The lock is held throughout, so lines of several threads do not mix.
void SimpleFileProvider::WriteLine(char* line, size_t length) {
  KvPlainLock lock(m_mutex);
  if (m_file == nullptr) return;
  ReopenWhenDeleted();
  // A part of a lost line at the end of the file ends with a line feed before this line.
  char* start = line + 1;
  if (m_partLeft) {
    *line = '\n';
    start = line;
    ++length;
  }
  bool partLeft = false;
  const platform::Status status = m_file->WriteWhole(start, length, &partLeft);
  if (status) {
    m_partLeft = false;
    // After three failed lines, the first of which was reported with its cause, the next success
    // reports the number 3 and starts again from 0.
    if (m_lost != 0) {
      ReportLine({"SimpleFileProvider: ", std::to_string(m_lost),
                  " line(s) could not be written to the log file '",
                  ReportText(m_outputFile.c_str()), "'"});
      m_lost = 0;
    }
    return;
  }
  // A failed write that left nothing does not remove a part left by an earlier one, so the flag is
  // only ever added to here.
  m_partLeft = m_partLeft || partLeft;
  if (m_lost++ == 0) {
    ReportLine({"SimpleFileProvider: lines cannot be written to the log file '",
                ReportText(m_outputFile.c_str()), "' (", FileProblem(status),
                "); they are counted until one can be written again"});
  }
}

namespace {

// The text as UTF-8 at `out`: narrow text with each ill-formed sequence repaired, wide text
// converted.
size_t PutAsUtf8(char* out, const char* text, size_t length) {
  return PutRepairedUtf8(out, text, length);
}
// The two overloads let the LogText template choose the conversion by character type.
size_t PutAsUtf8(char* out, const WChar* text, size_t length) {
  return PutUtf16AsUtf8(out, text, length);
}

}  // namespace

// Both LogMessage forms end here. The whole line is put together in one buffer and handed over
// once. A null context is checked under the empty name and shown as "(null)"; a null text gives a
// line with the columns only.
template <typename Char>
void SimpleFileProvider::LogText(LoggerContext context, SEVERITY severity, const Char* text) {
  const auto* made = static_cast<const Context*>(context);
  if (!m_severityMap.IsSeverityEnabled(made != nullptr ? made->name.c_str() : nullptr, severity)) {
    return;
  }
  // An array of the template's own character type, since a literal would fit only one of the two.
  static constexpr Char kEmpty[1] = {};
  if (text == nullptr) text = kEmpty;
  try {
    const std::string_view severityColumn = SeverityColumn(severity);
    const std::string nullColumn = made == nullptr ? NameSpaceColumn(u"(null)") : std::string();
    // A reference, so the usual case copies no string; nullColumn must live as long as it does.
    const std::string& column = made != nullptr ? made->column : nullColumn;
    const size_t length = std::char_traits<Char>::length(text);
    // Room for a line feed in front, the columns, the text and the line feed at its end.
    ScopedStackBuffer<1024> buffer(severityColumn.size() + column.size() + MaxUtf8Bytes(length) +
                                   2);
    char* line = buffer.As<char>();
    // Byte 0 stays free for WriteLine. With columns of, say, 9 and 21 bytes and a text of 5, n
    // reaches 36, the line feed makes it 37, and 36 is passed on as the length without the free
    // byte.
    size_t n = 1;
    std::memcpy(line + n, severityColumn.data(), severityColumn.size());
    n += severityColumn.size();
    std::memcpy(line + n, column.data(), column.size());
    n += column.size();
    n += PutAsUtf8(line + n, text, length);
    line[n++] = '\n';
    WriteLine(line, n - 1);
  } catch (...) {
    char failure[sizeof kFormatFailure + 1];
    std::memcpy(failure + 1, kFormatFailure, sizeof kFormatFailure - 1);
    WriteLine(failure, sizeof kFormatFailure - 1);
  }
}

void SimpleFileProvider::LogMessage(LoggerContext context, SEVERITY severity, const char* text) {
  LogText(context, severity, text);
}

void SimpleFileProvider::LogMessage(LoggerContext context, SEVERITY severity, const WChar* text) {
  LogText(context, severity, text);
}

int SimpleFileProvider::SetOption(const WChar* name, const WChar* value) {
  // Storing the path opens nothing. Initialize reads it and fails while it is empty, so the option
  // has to be set first.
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
  const auto* made = static_cast<const Context*>(context);
  return m_severityMap.IsSeverityEnabled(made != nullptr ? made->name.c_str() : nullptr, severity);
}

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
