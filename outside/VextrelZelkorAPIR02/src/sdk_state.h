// The state of the stand-in SDK shared by its entry points and its test controls: open scenes,
// queries, the call log and the forced failure. Guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/platform/mutex.h>
#include <kovrane/platform/thread_annotations.h>
#include "zelkor_api/rmz_scan.h"
#include "zelkor_api/zelkor_api.h"

#define ZT_EXPORT extern "C" ZT_API

namespace zelkor_api::internal {

struct SceneData {
  std::string hostPath;  // what ztIsOpen compares
  std::u16string name;   // the file's base name
  rmz_scan::Scan scan;
};

struct Scene {
  ztHandle handle = 0;
  std::shared_ptr<const SceneData> data;
};

struct Query {
  ztHandle scope = 0;
  uint32_t next = 0;  // index of the next point of the scope
  int32_t rgbMode = 4;
  float density = 1.0f;
};

enum class Fault { kNone, kOpenFails, kZeroPoints };

struct State {
  platform::Mutex mutex;
  std::vector<Scene> scenes KV_GUARDED_BY(mutex);  // opening order
  std::map<ztHandle, Query> queries KV_GUARDED_BY(mutex);
  ztHandle lastHandle KV_GUARDED_BY(mutex) = 0;
  // One line per call; a line that would pass kCallLogLimit is dropped.
  std::string callLog KV_GUARDED_BY(mutex);
  std::string callLogCopy KV_GUARDED_BY(mutex);  // what ztTestCallLog handed out last
  Fault fault KV_GUARDED_BY(mutex) = Fault::kNone;
};

inline constexpr size_t kCallLogLimit = size_t{1} << 20;

// The state of the process.
State& Sdk();

// Appends a line to the call log.
void LogCall(State& state, const std::string& line) KV_REQUIRES(state.mutex);

}  // namespace zelkor_api::internal
