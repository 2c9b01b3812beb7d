/*
 * Serves test runs: it reads test lists into colon-separated filter strings, appends measurements
 * to CSV files and passes messages to the log and the debugger. LoadFilters takes the assets
 * directory from the host and goes through LoadTestList to ReadTestList, with names gathering in
 * the caller's string. The result writers format a complete row first and hand it to
 * AppendResultRow, which finds its folder under the host's output root.
 */
#include <kovrane/base/test_support.h>

#include <cstring>

#include <kovrane/base/date_time.h>
#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/file_name.h>
#include <kovrane/base/file_system.h>
#include <kovrane/base/strings.h>
#include <kovrane/platform/debug_output.h>
#include <kovrane/platform/debugger.h>
#include <kovrane/platform/paths.h>
#include "base_log.h"
#include "text_basics.h"

void KvTest::BreakInDebugger(const char* file, const char* line) {
  // The line number arrives as text, so file "a.cc" and line "12" print as "a.cc:12". Null
  // pointers count as empty text.
  WString text(file != nullptr ? file : "", KovraneCharEncoding::Utf8);
  text += u":";
  text += WString(line != nullptr ? line : "", KovraneCharEncoding::Utf8);
  platform::OutputDebugString(text);
  platform::BreakIntoDebugger();
}

void KvTest::Log(const char* nameSpace, LogPriority priority, const char* message) {
  // The message is an argument to "%s", so percent signs in it are not read as format directives.
  // The cast relies on LogPriority and base_log::Severity using the same numeric values.
  base_log::Printf(nameSpace, static_cast<base_log::Severity>(priority), "%s", message);
}

void KvTest::ReadTestList(Utf8String& out, FILE* file) {
  if (file == nullptr) return;
  char line[512];  // lines of at most 511 bytes; a longer one is read in pieces
  while (std::fgets(line, sizeof line, file) != nullptr) {
    const char* start = line;
    while (*start == ' ' || *start == '\r' || *start == '\n' || *start == '\t') ++start;
    // Skips blank lines and comment lines. Past this point start is at a name character, so the
    // length below is at least 1.
    if (*start == '\0' || *start == '#') continue;
    // The name ends at the first blank or '#', and the rest is dropped: "Suite.Case  # slow"
    // yields "Suite.Case".
    const size_t length = std::strcspn(start, " \t\r\n#");
    // out is never cleared here, so the separator also joins names from successive files: "A.x"
    // followed by "B.y" becomes "A.x:B.y".
    if (!out.empty()) out += ':';
    out.append(start, length);
  }
}

void KvTest::LoadTestList(Utf8String& out, const KvFileName& pattern) {
  KvFileListIterator files(pattern.c_str(), true);
  KvFileName name;
  while (files.GetNextFileName(name) == KovraneStatus::SUCCESS) {
    FILE* file = std::fopen(platform::ToHostPath(std::u16string_view(name)).c_str(), "r");
    // A file that cannot be opened is passed over, and the remaining ones are still read.
    if (file == nullptr) continue;
    ReadTestList(out, file);
    std::fclose(file);
  }
}

void KvTest::LoadFilters(Utf8String& ignore, Utf8String& run) {
  KvFileName assets;
  GetHost().GetPlxPlatformAssetsDirectory(assets);
  LoadTestList(ignore, assets.Combine({u"Ignore", u"*"}));
  LoadTestList(run, assets.Combine({u"Run", u"*"}));
}

namespace {

// Appends `row` to <output root><folder>\<file>, writing `header` first into a new file.
void AppendResultRow(const WChar* folderName, const WChar* fileName, const char* header,
                     const Utf8String& row) {
  KvFileName folder;
  KvTest::GetHost().GetOutputRoot(folder);
  folder.AppendToPath(folderName);
  if (!KvFileName::DoesPathExist(folder.c_str())) KvFileName::CreateNewDirectory(folder.c_str());
  KvFileName path = folder;
  path.AppendToPath(fileName);
  // This must be asked before fopen, because "a+" creates a missing file and the header would then
  // never be written.
  const bool existed = KvFileName::DoesPathExist(path.c_str());
  FILE* file = std::fopen(platform::ToHostPath(std::u16string_view(path)).c_str(), "a+");
  base_log::Printf("Performance", base_log::kInfo, u"CSV Results filename: %ls\n", path.c_str());
  if (file == nullptr) return;
  if (!existed) std::fputs(header, file);
  std::fputs(row.c_str(), file);
  std::fclose(file);
}

}  // namespace

void PerformanceResultRecorder::WriteResults(const char* testCaseName, const char* testName,
                                             double seconds, int operationCount,
                                             const char* description, bool quoteDescription,
                                             Utf8String operationType, int initialCount) {
  // Quoting keeps a description that contains a comma in one column. Without it the two quote
  // slots in the format print nothing.
  const char* quote = quoteDescription ? "\"" : "";
  Utf8String row;
  // The order of these eight values must match the header below. The temporary behind c_str()
  // lives until the end of this statement, so the pointer stays valid during formatting.
  row.Sprintf("%s,%s,%s,%.6lf,%d,%s%s%s,%s,%i\n", DateTime::GetCurrentTimeUtc().ToString().c_str(),
              kvtext::OrEmpty(testCaseName), kvtext::OrEmpty(testName), seconds, operationCount,
              quote, kvtext::OrEmpty(description), quote, operationType.c_str(), initialCount);
  AppendResultRow(u"PerformanceTestResults", u"PerformanceResults.csv",
                  "DateTime,TestCaseName,TestName,ExecutionTime(s),opCount,TestDescription,OpType,"
                  "InitialCount\n",
                  row);
}

void PerformanceResultRecorder::WriteResultsPerf(const char* testSuite, const char* testName,
                                                 const char* valueDescription, double value,
                                                 const char* info) {
  Utf8String row;
  // Here the date is the fifth of six columns, as in the header below. The value gets six
  // decimals: 2.5 is written as 2.500000.
  row.Sprintf("%s,%s,%s,%.6lf,%s,%s\n", kvtext::OrEmpty(testSuite), kvtext::OrEmpty(testName),
              kvtext::OrEmpty(valueDescription), value,
              DateTime::GetCurrentTimeUtc().ToString().c_str(), kvtext::OrEmpty(info));
  AppendResultRow(u"PerfTestResults", u"PerfResults.csv",
                  "TestSuite,TestName,ValueDescription,Value,Date,Info\n", row);
}

void PerformanceResultRecorder::WriteResultsPerf(const char* testSuite, const char* testName,
                                                 double value, const char* info) {
  WriteResultsPerf(testSuite, testName, "ExecutionTime", value, info);
}
