// The 16 entry points of the SDK over the scan files of rmz_scan.h.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include <kovrane/platform/env.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "sdk_state.h"

namespace zelkor_api::internal {

namespace {

// A null text is logged as the bare word null, which keeps it apart from an empty text, logged as
// a pair of quotes.
std::string Text(const char16_t* text) {
  return text == nullptr ? "null" : "\"" + platform::Utf16ToUtf8(text) + "\"";
}

std::string Buf(const void* buffer) { return buffer == nullptr ? "null" : "buf"; }

std::string Number(float value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Callers widen with int64_t{...}: it holds every handle and count unchanged, and a plain 32-bit
// integer would be ambiguous between this overload and the float one.
std::string Number(int64_t value) { return std::to_string(value); }

// The whole file, or false when it cannot be read.
bool ReadFile(const std::u16string& path, std::string* bytes) {
  std::unique_ptr<platform::File> file;
  if (!platform::Env::Current()->OpenFile(path, platform::FileAccess::kRead,
                                          platform::FileDisposition::kOpenExisting, &file)) {
    return false;
  }
  uint64_t size = 0;
  if (!file->GetSize(&size)) return false;
  bytes->resize(size);
  size_t done = 0;
  // One read may return fewer bytes than asked, so reading goes on from where the last one
  // stopped. Zero bytes before the expected size counts as failure; otherwise the loop would never
  // end.
  while (done < bytes->size()) {
    size_t got = 0;
    if (!file->Read(bytes->data() + done, bytes->size() - done, &got) || got == 0) return false;
    done += got;
  }
  return true;
}

// The file name of a host path without its folder and extension.
std::u16string BaseName(const std::string& hostPath) {
  std::string_view name(hostPath);
  if (const size_t slash = name.rfind('/'); slash != name.npos) name.remove_prefix(slash + 1);
  // Only the last extension goes: /scans/site.v2.rmz gives site.v2. A dot in first place is kept,
  // so a file named .rmz does not end up with an empty name.
  if (const size_t dot = name.rfind('.'); dot != name.npos && dot > 0) name = name.substr(0, dot);
  return platform::Utf8ToUtf16(name);
}

// Longer names are cut to 259 units so that the terminator still fits in the caller's 260.
void CopyName(const std::u16string& name, char16_t* buffer) {
  if (buffer == nullptr) return;
  const size_t n = std::min<size_t>(name.size(), kNameBufferSize - 1);
  std::copy_n(name.data(), n, buffer);
  buffer[n] = u'\0';
}

// The result points into state.scenes, so it may be used only while the mutex is held: adding or
// removing a scene can move the others.
const Scene* FindScene(State& state, ztHandle handle) KV_REQUIRES(state.mutex) {
  for (const Scene& scene : state.scenes) {
    if (scene.handle == handle) return &scene;
  }
  return nullptr;
}

Query* FindQuery(State& state, ztHandle handle) KV_REQUIRES(state.mutex) {
  auto it = state.queries.find(handle);
  return it == state.queries.end() ? nullptr : &it->second;
}

// Only the two info calls report through this. ztGetQueryPointsd reads the scan's count directly,
// which is why points still arrive under the zero-points fault.
uint32_t ReportedPoints(const State& state, const SceneData& data) KV_REQUIRES(state.mutex) {
  return state.fault == Fault::kZeroPoints ? 0 : data.scan.count;
}

}  // namespace

State& Sdk() {
  static State* state = new State;  // never destroyed: entry points may run during unload
  return *state;
}

// The 1 accounts for the newline. A line that would pass the limit is dropped whole, never cut, so
// a shorter one after it may still fit. The entry points call this with the mutex held, which
// keeps the lines in the order of the state changes.
void LogCall(State& state, const std::string& line) {
  if (state.callLog.size() + line.size() + 1 > kCallLogLimit) return;
  state.callLog.append(line);
  state.callLog.push_back('\n');
}

}  // namespace zelkor_api::internal

using namespace zelkor_api::internal;

ZT_EXPORT ztHandle ztOpenRMZ(const char16_t* path) {
  std::shared_ptr<SceneData> data;
  if (path != nullptr) {
    // The file is read and decoded before the mutex is taken, so a large scan does not hold up
    // other calls. A null data pointer from here on means that the open failed.
    data = std::make_shared<SceneData>();
    data->hostPath = platform::ToHostPath(path);
    std::string bytes;
    if (data->hostPath.empty() || !ReadFile(path, &bytes) ||
        !rmz_scan::Decode(bytes, &data->scan, nullptr)) {
      data.reset();
    } else {
      data->name = BaseName(data->hostPath);
    }
  }
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  ztHandle handle = 0;
  if (data != nullptr && state.fault != Fault::kOpenFails) {
    // Scenes and queries draw from this one counter, so a scene and a query never share a number:
    // a scene opened first as 1 is followed by a query 2. A failed open uses up no handle.
    handle = ++state.lastHandle;
    state.scenes.push_back(Scene{handle, std::move(data)});
  }
  LogCall(state, "ztOpenRMZ " + Text(path) + " -> " + Number(int64_t{handle}));
  return handle;
}

ZT_EXPORT ztHandle ztIsOpen(const char16_t* path) {
  const std::string hostPath = path == nullptr ? std::string() : platform::ToHostPath(path);
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  ztHandle handle = 0;
  if (!hostPath.empty()) {
    // Scenes are appended as they open, so the first match is the oldest one. A path without a
    // host form matches nothing.
    for (const Scene& scene : state.scenes) {
      if (scene.data->hostPath == hostPath) {
        handle = scene.handle;
        break;
      }
    }
  }
  LogCall(state, "ztIsOpen " + Text(path) + " -> " + Number(int64_t{handle}));
  return handle;
}

ZT_EXPORT int32_t ztRemoveScene(ztHandle scene) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const auto it = std::find_if(state.scenes.begin(), state.scenes.end(),
                               [scene](const Scene& s) { return s.handle == scene; });
  // Worked out before the erase, which invalidates the iterator.
  const int32_t result = it == state.scenes.end() ? 0 : 1;
  // This drops only the list's reference to the scan. A ztGetQueryPointsd call that is already
  // filling buffers holds its own and finishes normally.
  if (it != state.scenes.end()) state.scenes.erase(it);
  LogCall(state, "ztRemoveScene " + Number(int64_t{scene}) + " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztGetNumCloudsInScene(ztHandle scene) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const int32_t result = FindScene(state, scene) != nullptr ? 1 : 0;
  LogCall(state,
          "ztGetNumCloudsInScene " + Number(int64_t{scene}) + " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztNumScenes() {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const auto result = static_cast<int32_t>(state.scenes.size());
  LogCall(state, "ztNumScenes -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztGetSceneHandles(ztHandle* handles, int32_t capacity) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  if (handles != nullptr) {
    // A negative capacity is raised to 0 before the cast, since -1 as size_t would be a huge
    // limit. With five scenes and a capacity of 2, two handles are written and 5 is returned, so a
    // caller can ask for the size first with a null buffer.
    for (size_t i = 0; i < state.scenes.size() && i < static_cast<size_t>(std::max(capacity, 0));
         ++i) {
      handles[i] = state.scenes[i].handle;
    }
  }
  const auto result = static_cast<int32_t>(state.scenes.size());
  LogCall(state, "ztGetSceneHandles " + Buf(handles) + " " + Number(int64_t{capacity}) + " -> " +
                     Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztSceneInfo(ztHandle scene, char16_t* name, int32_t* numClouds,
                              uint32_t* numPoints, uint8_t* flags, uint8_t* hasCoordinateBase,
                              uint8_t* version) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const Scene* found = FindScene(state, scene);
  if (found != nullptr) {
    const SceneData& data = *found->data;
    CopyName(data.name, name);
    if (numClouds != nullptr) *numClouds = 1;
    if (numPoints != nullptr) *numPoints = ReportedPoints(state, data);
    if (flags != nullptr) *flags = data.scan.flags;
    if (hasCoordinateBase != nullptr) {
      const double* o = data.scan.origin;
      *hasCoordinateBase = (o[0] != 0 || o[1] != 0 || o[2] != 0) ? 1 : 0;
    }
    // The constant serves for each scene, because Decode refuses a file of another version.
    if (version != nullptr) *version = rmz_scan::kFormatVersion;
  }
  const int32_t result = found != nullptr ? 1 : 0;
  LogCall(state, "ztSceneInfo " + Number(int64_t{scene}) + " " + Buf(name) + " " + Buf(numClouds) +
                     " " + Buf(numPoints) + " " + Buf(flags) + " " + Buf(hasCoordinateBase) + " " +
                     Buf(version) + " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztCloudInfo(ztHandle scene, int32_t cloud, char16_t* name, uint32_t* numPoints,
                              uint8_t* flags) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  // A cloud number other than 0 takes the same path as an unknown scene: result 0 and outputs
  // untouched.
  const Scene* found = cloud == 0 ? FindScene(state, scene) : nullptr;
  if (found != nullptr) {
    CopyName(found->data->name, name);
    if (numPoints != nullptr) *numPoints = ReportedPoints(state, *found->data);
    if (flags != nullptr) *flags = found->data->scan.flags;
  }
  const int32_t result = found != nullptr ? 1 : 0;
  LogCall(state, "ztCloudInfo " + Number(int64_t{scene}) + " " + Number(int64_t{cloud}) + " " +
                     Buf(name) + " " + Buf(numPoints) + " " + Buf(flags) + " -> " +
                     Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztGetCoordinateBase(ztHandle scene, double* base) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const Scene* found = FindScene(state, scene);
  // A null base is skipped but the result is still 1, so the call can also serve to test the
  // handle.
  if (found != nullptr && base != nullptr) std::copy_n(found->data->scan.origin, 3, base);
  const int32_t result = found != nullptr ? 1 : 0;
  LogCall(state, "ztGetCoordinateBase " + Number(int64_t{scene}) + " " + Buf(base) + " -> " +
                     Number(int64_t{result}));
  return result;
}

ZT_EXPORT ztHandle ztCreateVisPointsQuery() {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  const ztHandle handle = ++state.lastHandle;
  state.queries[handle] = Query{};
  LogCall(state, "ztCreateVisPointsQuery -> " + Number(int64_t{handle}));
  return handle;
}

ZT_EXPORT int32_t ztResetQuery(ztHandle query) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  Query* found = FindQuery(state, query);
  // Only the position goes back; scope, colour mode and density stay as they were set.
  if (found != nullptr) found->next = 0;
  const int32_t result = found != nullptr ? 1 : 0;
  LogCall(state, "ztResetQuery " + Number(int64_t{query}) + " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztSetQueryRGBMode(ztHandle query, int32_t mode) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  Query* found = FindQuery(state, query);
  // The conditional binds last, so both the query and the mode must be right for a 1. That also
  // makes the pointer use below valid.
  const int32_t result = found != nullptr && mode == 4 ? 1 : 0;
  if (result == 1) found->rgbMode = mode;
  LogCall(state, "ztSetQueryRGBMode " + Number(int64_t{query}) + " " + Number(int64_t{mode}) +
                     " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztDeleteQuery(ztHandle query) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  // Erasing by key returns how many entries went, 0 or 1, so deleting the same query twice gives 0
  // the second time.
  const int32_t result = state.queries.erase(query) == 1 ? 1 : 0;
  LogCall(state, "ztDeleteQuery " + Number(int64_t{query}) + " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztSetQueryScope(ztHandle query, ztHandle scene) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  Query* found = FindQuery(state, query);
  const int32_t result = found != nullptr && FindScene(state, scene) != nullptr ? 1 : 0;
  // Scope and position change together: a position kept from a longer scan could lie beyond the
  // new scan's end. A refused call leaves both alone, and naming the current scene again rewinds
  // the query.
  if (result == 1) {
    found->scope = scene;
    found->next = 0;
  }
  LogCall(state, "ztSetQueryScope " + Number(int64_t{query}) + " " + Number(int64_t{scene}) +
                     " -> " + Number(int64_t{result}));
  return result;
}

ZT_EXPORT int32_t ztSetQueryDensity(ztHandle query, int32_t mode, float density) {
  State& state = Sdk();
  platform::MutexLock lock(state.mutex);
  Query* found = FindQuery(state, query);
  // An exact comparison is enough because 1.0f has an exact float form; 0.5 or any other fraction
  // is refused.
  const int32_t result = found != nullptr && mode == 1 && density == 1.0f ? 1 : 0;
  if (result == 1) found->density = density;
  LogCall(state, "ztSetQueryDensity " + Number(int64_t{query}) + " " + Number(int64_t{mode}) + " " +
                     Number(density) + " -> " + Number(int64_t{result}));
  return result;
}

#ifndef ZT_STANDIN_WITHOUT_GET_QUERY_POINTS
// Works in two steps: under the mutex it claims a run of points by moving the query's position,
// then it fills the buffers without the mutex. Two threads on one query therefore get separate
// runs, and a long fill does not block other calls.
ZT_EXPORT uint32_t ztGetQueryPointsd(ztHandle query, uint32_t bufferSize, double* xyz, uint8_t* rgb,
                                     int16_t* intensity, float* normals, uint8_t* classification) {
  State& state = Sdk();
  std::shared_ptr<const SceneData> data;
  uint32_t first = 0;
  uint32_t n = 0;
  {
    platform::MutexLock lock(state.mutex);
    Query* found = FindQuery(state, query);
    const Scene* scene = found != nullptr ? FindScene(state, found->scope) : nullptr;
    if (scene != nullptr) {
      // This shared reference keeps the scan alive after the mutex is released, even if the scene
      // is removed during the fill.
      data = scene->data;
      first = found->next;
      // The position never passes the count, so the unsigned subtraction cannot wrap. With 10
      // points, position 8 and room for 4, n is min(4, 2) = 2 and the position becomes 10; the
      // next call gets 0.
      n = std::min(bufferSize, data->scan.count - first);
      found->next += n;
    }
    // Logged before the buffers are filled, which is possible because n is already final. An
    // unknown query, a missing scope and a removed scene each leave it at 0.
    LogCall(state, "ztGetQueryPointsd " + Number(int64_t{query}) + " " +
                       Number(int64_t{bufferSize}) + " " + Buf(xyz) + " " + Buf(rgb) + " " +
                       Buf(intensity) + " " + Buf(normals) + " " + Buf(classification) + " -> " +
                       Number(int64_t{n}));
  }
  if (n > 0) {
    rmz_scan::Fill(data->scan, first, n, xyz, rgb, intensity, classification);
    // The product is taken in size_t, since three times a large 32-bit n could wrap.
    if (normals != nullptr) std::fill_n(normals, 3 * size_t{n}, 0.0f);
  }
  return n;
}
#endif
