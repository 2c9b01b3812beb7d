// Test controls of the stand-in SDK (zelkor_test.h), outside its 16 entry points.
#include <string_view>

#include "sdk_state.h"
#include "zelkor_api/zelkor_test.h"

using namespace zelkor_api::internal;

// Hands out a copy, so calls logged later do not change the text under the caller. The pointer
// holds until the next ztTestCallLog, which overwrites the copy.
ZT_EXPORT const char* ztTestCallLog() {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  state.callLogCopy = state.callLog;
  return state.callLogCopy.c_str();
}

ZT_EXPORT void ztTestClearCallLog() {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  state.callLog.clear();
}

ZT_EXPORT int32_t ztTestSetFault(const char* fault) {
  // Null counts as the empty name, which clears the fault.
  const std::string_view name = fault == nullptr ? std::string_view() : fault;
  Fault chosen;
  if (name.empty()) {
    chosen = Fault::kNone;
  } else if (name == "open-fails") {
    chosen = Fault::kOpenFails;
  } else if (name == "zero-points") {
    chosen = Fault::kZeroPoints;
  } else {
    // An unknown name leaves the fault set before in place.
    return 0;
  }
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  state.fault = chosen;
  return 1;
}

ZT_EXPORT int32_t ztTestNumQueries() {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  return static_cast<int32_t>(state.queries.size());
}
