// The test harness's side of the base library: KvTest installs a test host that supplies folders,
// switches per kind of assertion whether it fails the running test, collects assertion listeners,
// turns C run-time invalid-parameter reports into test failures and reads the lists of tests to
// run or ignore; PerformanceResultRecorder appends timing rows to CSV files in the host's output
// folder.
//
// Test mode begins with KvTest::Initialize and does not end: Uninitialize removes the host only.
// The folder getters, the failure handler, the host and the main thread id are set by the harness
// before tests run; everything else is thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <cstdio>
#include <functional>

#include <kovrane/base/assert.h>
#include <kovrane/base/log_sink.h>
#include <kovrane/base/refcounted.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

class KvFileName;

class KvTest {
 public:
  // The severities of the logging subsystem.
  using LogPriority = NativeLogging::SEVERITY;

  // What the harness supplies: folders and one generic call. Implement the protected operations.
  class Host : public IRefCounted {
   public:
    void* InvokeP(const char* name, void* argument) { return _InvokeP(name, argument); }
    void GetDocumentsRoot(KvFileName& folder) { _GetDocumentsRoot(folder); }
    void GetPlxPlatformAssetsDirectory(KvFileName& folder) {
      _GetPlxPlatformAssetsDirectory(folder);
    }
    void GetOutputRoot(KvFileName& folder) { _GetOutputRoot(folder); }
    void GetTempDir(KvFileName& folder) { _GetTempDir(folder); }
    void GetFrameworkSqlangFiles(KvFileName& folder) { _GetFrameworkSqlangFiles(folder); }

   protected:
    virtual void* _InvokeP(const char* name, void* argument) = 0;
    virtual void _GetDocumentsRoot(KvFileName& folder) = 0;
    virtual void _GetPlxPlatformAssetsDirectory(KvFileName& folder) = 0;
    virtual void _GetOutputRoot(KvFileName& folder) = 0;
    virtual void _GetTempDir(KvFileName& folder) = 0;
    virtual void _GetFrameworkSqlangFiles(KvFileName& folder) = 0;
  };

  // Installs the host (taking a reference, releasing the one to the host before), sets fail on
  // assert for plain assertions and abort signals (not for data assertions), records the calling
  // thread as the main thread and installs the test assertion handler for good. The first call
  // in the process also creates the system mutex and installs the invalid-parameter handler.
  static void Initialize(Host& host);
  // Removes the host and releases the reference to it; the test handler and flags stay.
  static void Uninitialize();
  static bool IsInitialized();
  // The installed host; only while one is installed.
  static Host& GetHost();

  // Whether an assertion of the kind fails the running test. Set only from the main thread
  // (calls from other threads change nothing); AnyType stands for PlainAssert and AbortSignal.
  static void SetFailOnAssert(bool fail, KvAssertFunctions::AssertType kind);
  static bool GetFailOnAssert(KvAssertFunctions::AssertType kind);
  // Whether a C run-time invalid-parameter report fails the running test (initially true).
  static void SetFailOnInvalidParameterAssert(bool fail);
  // True once any assertion has been raised in the process.
  static bool GetAssertionFailed();
  // Adds a listener, called with every assertion in test mode, in the order added.
  static void SetKvAssertListener(KvAssertFunctions::AssertHandler listener);
  // Receives the text of each test failure. Fail and the failing handlers throw
  // std::bad_function_call while none is set.
  static void SetAssertionFailureHandler(std::function<void(const WChar*)> handler);
  static void Fail(const WChar* text);
  static void setS_mainThreadId(int64_t threadId);
  static void SetRunningUnderGtest();
  // Sends "file:line" to the debugger output and breaks into the debugger (without a debugger
  // attached the process ends, as it does on Windows).
  static void BreakInDebugger(const char* file, const char* line);
  // Logs `message` as it stands on the logger of `nameSpace`.
  static void Log(const char* nameSpace, LogPriority priority, const char* message);

  // Appends the test names of an open list file to `out`, colon-separated: one name per line,
  // up to the first space, tab or "#"; blank lines and lines beginning with "#" are skipped.
  static void ReadTestList(Utf8String& out, FILE* file);
  // ReadTestList of every file the wildcard pattern names, in sub-folders too; files that cannot
  // be opened are skipped.
  static void LoadTestList(Utf8String& out, const KvFileName& pattern);
  // The lists under the host's platform assets folder: Ignore\* into `ignore`, Run\* into `run`.
  static void LoadFilters(Utf8String& ignore, Utf8String& run);
};

class PerformanceResultRecorder {
 public:
  // Appends a row to <output root>PerformanceTestResults\PerformanceResults.csv (the folder and
  // the header line are made when missing).
  static void WriteResults(const char* testCaseName, const char* testName, double seconds,
                           int operationCount, const char* description, bool quoteDescription,
                           Utf8String operationType, int initialCount);
  // Appends a row to <output root>PerfTestResults\PerfResults.csv.
  static void WriteResultsPerf(const char* testSuite, const char* testName,
                               const char* valueDescription, double value, const char* info);
  // The same with the value description "ExecutionTime".
  static void WriteResultsPerf(const char* testSuite, const char* testName, double value,
                               const char* info);
};

namespace KovraneR0200 {
using ::KvTest;
using ::PerformanceResultRecorder;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
