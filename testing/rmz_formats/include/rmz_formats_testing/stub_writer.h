// Loading a stand-in writer library (stub_writer.cc) and reaching its test controls.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include "test_support/call_log.h"

namespace rmz_formats_testing {

class StubWriter {
 public:
  // Loads the stub at the host path `hostPath` (one of the RMZ_FORMATS_STUB_WRITER... paths), so
  // that Initialize finds it loaded under its bare name.
  explicit StubWriter(const char* hostPath = RMZ_FORMATS_STUB_WRITER) {
    module_ = platform::LoadLibrary(platform::FromHostPath(hostPath));
    EXPECT_NE(module_, nullptr) << platform::LastLibraryError();
    setExporter_ = Get<void (*)(int, const char*)>("stubWriterSetExporter");
    setResult_ = Get<void (*)(const char*, int)>("stubWriterSetResult");
    log_ = Get<const char* (*)()>("stubWriterLog");
    clearLog_ = Get<void (*)()>("stubWriterClearLog");
    reportProgress_ = Get<void (*)(float)>("stubWriterReportProgress");
    setWritesFiles_ = Get<void (*)(int)>("stubWriterSetWritesFiles");
  }

  // The exporter the writer has loaded: its passes and extension; null: none loads.
  void SetExporter(int passes, const char* extension) { setExporter_(passes, extension); }
  // The code a function answers once an exporter is current (1 by default).
  void SetResult(const char* function, int code) { setResult_(function, code); }
  // The calls since the last ClearLog, one per line.
  std::vector<std::string> Calls() const { return test_support::SplitLines(log_()); }
  // The calls except those whose name begins with one of `skipped` (such as "ztioAddPoint").
  std::vector<std::string> CallsWithout(const std::vector<std::string>& skipped) const {
    std::vector<std::string> calls;
    for (const auto& call : Calls()) {
      bool skip = false;
      for (const auto& prefix : skipped) skip = skip || call.rfind(prefix, 0) == 0;
      if (!skip) calls.push_back(call);
    }
    return calls;
  }
  void ClearLog() { clearLog_(); }
  // Calls the progress callback the writer was given.
  void ReportProgress(float fraction) { reportProgress_(fraction); }
  // Whether a build that answers 1 writes its file (it does by default).
  void SetWritesFiles(bool writes) { setWritesFiles_(writes ? 1 : 0); }

 private:
  template <typename F>
  F Get(const char* name) {
    return reinterpret_cast<F>(platform::GetProcAddress(module_, name));
  }

  platform::ModuleHandle module_ = nullptr;
  void (*setExporter_)(int, const char*) = nullptr;
  void (*setResult_)(const char*, int) = nullptr;
  const char* (*log_)() = nullptr;
  void (*clearLog_)() = nullptr;
  void (*reportProgress_)(float) = nullptr;
  void (*setWritesFiles_)(int) = nullptr;
};

}  // namespace rmz_formats_testing
