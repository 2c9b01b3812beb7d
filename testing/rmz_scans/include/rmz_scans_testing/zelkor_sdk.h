// A build of the stand-in SDK loaded into the test process, its entry points looked up by name
// and its test controls (zelkor_test.h). The library stays loaded for the rest of the process,
// so a reader that looks for "VextrelZelkorAPIR02.dll" among the loaded modules finds it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <kovrane/platform/library.h>
#include <kovrane/platform/paths.h>
#include "test_support/call_log.h"
#include "zelkor_api/zelkor_api.h"
#include "zelkor_api/zelkor_test.h"

namespace rmz_scans_testing {

class ZelkorSdk {
 public:
  // Loads the build at the host path (ZELKOR_SDK, the real one, or ZELKOR_SDK_INCOMPLETE).
  explicit ZelkorSdk(const char* hostPath = ZELKOR_SDK) {
    module_ = platform::LoadLibrary(platform::FromHostPath(hostPath));
    EXPECT_NE(module_, nullptr) << platform::LastLibraryError();
  }

  platform::ModuleHandle module() const { return module_; }

  // The export `name` as a function of type F, or null.
  template <typename F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(platform::GetProcAddress(module_, name));
  }

  // The calls logged since the last ClearCalls, one per line.
  std::vector<std::string> Calls() const {
    return test_support::SplitLines(Get<decltype(&ztTestCallLog)>("ztTestCallLog")());
  }
  // The logged calls whose line begins with one of `prefixes`.
  std::vector<std::string> CallsOf(const std::vector<std::string>& prefixes) const {
    return test_support::LinesStartingWith(Calls(), prefixes);
  }
  void ClearCalls() const { Get<decltype(&ztTestClearCallLog)>("ztTestClearCallLog")(); }
  bool SetFault(const char* fault) const {
    return Get<decltype(&ztTestSetFault)>("ztTestSetFault")(fault) == 1;
  }
  int NumQueries() const { return Get<decltype(&ztTestNumQueries)>("ztTestNumQueries")(); }
  int NumScenes() const { return Get<decltype(&ztNumScenes)>("ztNumScenes")(); }

 private:
  platform::ModuleHandle module_ = nullptr;
};

// An entry point of a loaded ZelkorSdk, typed by its declaration: ZT_ENTRY(sdk, ztOpenRMZ)(path).
#define ZT_ENTRY(sdk, name) (sdk).Get<decltype(&name)>(#name)

}  // namespace rmz_scans_testing
