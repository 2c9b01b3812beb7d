// The point-cloud SDK "VextrelZelkorAPIR02.dll" as its callers see it: 16 entry points with C
// linkage that open RMZ scan files as scenes and return their points in blocks through queries.
//
// Callers load the library at run time and look the entry points up by name; the declarations
// below give the types (decltype(&ztOpenRMZ), ...). Wide text is UTF-16. Scene and query handles
// are 32-bit, never 0, never reused within a process, and one handle names at most one object.
// Every entry point is thread-safe. See README.md beside this folder for the scan file format.
#pragma once

#include <cstdint>

// Exported from the SDK; declared so that callers take the types from here.
#define ZT_API __attribute__((visibility("default")))

extern "C" {

// A scene or query handle; 0 is none.
typedef uint32_t ztHandle;

// Opens the RMZ file `path` as a new scene: its handle, or 0 when the file cannot be read or is
// not a valid scan. A file that is open already is opened again as another scene.
ZT_API ztHandle ztOpenRMZ(const char16_t* path);
// The handle of the oldest open scene of `path` (paths compared in their host form), else 0.
ZT_API ztHandle ztIsOpen(const char16_t* path);
// Closes a scene; queries scoped to it then return no more points. 1, or 0 for no such scene.
ZT_API int32_t ztRemoveScene(ztHandle scene);
// The number of clouds of an open scene (a scan is one cloud), 0 for no such scene.
ZT_API int32_t ztGetNumCloudsInScene(ztHandle scene);
// The number of open scenes.
ZT_API int32_t ztNumScenes();
// Writes up to `capacity` open scene handles, oldest first; returns the number of open scenes.
ZT_API int32_t ztGetSceneHandles(ztHandle* handles, int32_t capacity);
// About a scene: its name (the file's base name, at most 259 units and a terminator, into a buffer
// of 260), number of clouds, number of points, flags (ztSceneFlags), 1 when the scan has a
// coordinate base other than 0,0,0, and the scan file's version. Null outputs are skipped.
// 1, or 0 for no such scene (outputs untouched).
ZT_API int32_t ztSceneInfo(ztHandle scene, char16_t* name, int32_t* numClouds, uint32_t* numPoints,
                           uint8_t* flags, uint8_t* hasCoordinateBase, uint8_t* version);
// About cloud `cloud` (only 0) of a scene: name, number of points and flags as ztSceneInfo gives
// them. 1, or 0 for no such scene or cloud.
ZT_API int32_t ztCloudInfo(ztHandle scene, int32_t cloud, char16_t* name, uint32_t* numPoints,
                           uint8_t* flags);
// The scene's coordinate base (added to every point it returns) into base[3]. 1, or 0 for no
// such scene.
ZT_API int32_t ztGetCoordinateBase(ztHandle scene, double* base);

// A new query of visible points, without a scope; 0 when none can be made.
ZT_API ztHandle ztCreateVisPointsQuery();
// Starts the query again at the first point of its scope. 1, or 0 for no such query.
ZT_API int32_t ztResetQuery(ztHandle query);
// The colour mode: only 4 (the scan's own colours, the default) is known. 1, or 0 for no such
// query or another mode (the mode stays).
ZT_API int32_t ztSetQueryRGBMode(ztHandle query, int32_t mode);
// 1, or 0 for no such query.
ZT_API int32_t ztDeleteQuery(ztHandle query);
// Scopes the query to one open scene and starts it at the scene's first point. 1, or 0 for no
// such query or scene.
ZT_API int32_t ztSetQueryScope(ztHandle query, ztHandle scene);
// The density: mode 1 (fraction of the points) with 1.0, every point, the default, is the only
// one known. 1, or 0 otherwise (the density stays).
ZT_API int32_t ztSetQueryDensity(ztHandle query, int32_t mode, float density);
// Writes the next points of the query, at most `bufferSize`: 3 doubles of global coordinates
// (coordinate base added), 3 colour bytes, one intensity and one classification per point, and
// 3 floats of normal when `normals` is not null (scans carry none: written as 0). A null buffer
// is skipped; attributes the scan lacks are written as 0. Returns the number written, 0 when the
// query is exhausted, has no scope or its scene was removed.
ZT_API uint32_t ztGetQueryPointsd(ztHandle query, uint32_t bufferSize, double* xyz, uint8_t* rgb,
                                  int16_t* intensity, float* normals, uint8_t* classification);

}  // extern "C"

// The 16 entry points, in the order the RMZ reader binds them: X(name) for each.
#define ZT_ENTRY_POINTS(X)                                                                  \
  X(ztOpenRMZ)                                                                              \
  X(ztIsOpen) X(ztRemoveScene) X(ztGetNumCloudsInScene) X(ztNumScenes) X(ztGetSceneHandles) \
      X(ztSceneInfo) X(ztCloudInfo) X(ztGetCoordinateBase) X(ztCreateVisPointsQuery)        \
          X(ztResetQuery) X(ztSetQueryRGBMode) X(ztDeleteQuery) X(ztSetQueryScope)          \
              X(ztSetQueryDensity) X(ztGetQueryPointsd)

namespace zelkor_api {

// The SDK's file name.
inline constexpr char16_t kLibraryName[] = u"VextrelZelkorAPIR02.dll";

// Bits of the flags byte of ztSceneInfo and of a scan file.
enum SceneFlags : uint8_t {
  kSceneIntensity = 1,
  kSceneRGB = 2,
  kSceneClassification = 16,
};

// The size of the name buffers of ztSceneInfo and ztCloudInfo, terminator included.
inline constexpr int kNameBufferSize = 260;

}  // namespace zelkor_api
