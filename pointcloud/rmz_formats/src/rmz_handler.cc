// The RMZ reader over the point-cloud SDK.
#include <kovrane/rmz_formats/rmz_handler.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <kovrane/base/secure_library_loading.h>
#include <kovrane/platform/library.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/shell_paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/rmz_formats/writer_binding.h>
#include "batch_text.h"
#include "writer_state.h"

namespace zt_formats {

namespace {

// A folder of this many characters or more does not name the cloud.
constexpr size_t kLongCloudFolder = 128;

// Deletes the query and removes a scene this read opened, on every way out of a read.
class SceneScope {
 public:
  // `opened` is false for a scene that was open before the read; such a scene is left open.
  SceneScope(const ZelkorApi& api, ztHandle scene, bool opened)
      : api_(api), scene_(scene), opened_(opened) {}
  ~SceneScope() {
    // The query goes before the scene it is scoped to. It stays 0 until setQuery, so a read that
    // ends earlier deletes none.
    if (query_ != 0) api_.ztDeleteQuery(query_);
    if (opened_) api_.ztRemoveScene(scene_);
  }
  SceneScope(const SceneScope&) = delete;
  SceneScope& operator=(const SceneScope&) = delete;

  void setQuery(ztHandle query) { query_ = query; }

 private:
  // Held by reference: the function table must outlive the scope.
  const ZelkorApi& api_;
  ztHandle scene_;
  bool opened_;
  ztHandle query_ = 0;
};

// The cloud's name: the scan's folder, or "Cloud1" when that folder is long.
std::u16string CloudName(const WChar* scanFile) {
  std::u16string folder(scanFile);
  platform::PathRemoveFileSpec(folder);
  // A folder of 127 characters still names the cloud; one of 128 does not.
  return folder.size() >= kLongCloudFolder ? std::u16string(u"Cloud1") : folder;
}

}  // namespace

RMZHandler::RMZHandler() : FileTypeHandler(u"RMZ importer", u"rmz") {}

RMZHandler& RMZHandler::Instance() {
  static RMZHandler handler;
  return handler;
}

bool RMZHandler::canHandle(const WChar* extension) const {
  if (extension == nullptr) return false;
  const std::u16string_view text(extension);
  // Only these two spellings match; "Rmz" is not accepted.
  return text == u"rmz" || text == u"RMZ";
}

// Binds the SDK's entry points in three steps: find or load the module, look up each function into
// a local table, then publish the table. Once bound, later calls succeed at once and ignore their
// path.
Result RMZHandler::loadApi(const WChar* path) {
  if (apiBound()) return ResultSuccess;
  ZelkorApi api;
  // A module already loaded in the process is used before any file is looked for, even when a path
  // is given.
  api.module = platform::GetModuleHandle(zelkor_api::kLibraryName);
  if (api.module == nullptr) {
    std::u16string file;
    if (path != nullptr) {
      file = path;
    } else {
      file = platform::GetProgramFile();
      platform::PathRemoveFileSpec(file);
      platform::PathAppend(file, zelkor_api::kLibraryName);
    }
    // The program's folder is a place that others may add files to: the SDK found there is
    // loaded only when others cannot have put it there.
    std::string refusal;
    if (path == nullptr &&
        platform::CheckLoadTrustFromRoot(file, &refusal) == platform::LoadTrust::kRefused) {
      std::fprintf(stderr, "RMZFormatsR02: WARNING: the point-cloud SDK '%s' is passed over: %s\n",
                   platform::ToHostPath(file).c_str(), refusal.c_str());
      return ResultFailure;
    }
    api.module = KvSecureLibraryLoading::Load(file.c_str());
    if (api.module == nullptr) {
      // The library does not log: the reason goes to standard error, with the path as given
      // (the one looked for in the program's folder as the host names it).
      const std::string shown =
          path != nullptr ? platform::Utf16ToUtf8(file) : platform::ToHostPath(file);
      std::fprintf(stderr, "RMZFormatsR02: the point-cloud SDK '%s' cannot be loaded: %s\n",
                   shown.c_str(), platform::LastLibraryError().c_str());
      return ResultFailure;
    }
    // Marks the module as loaded by this call, so that the failure path below frees it and leaves
    // alone one that was found loaded.
    api.loadedHere = true;
  }
  bool complete = true;
  const char* missing = nullptr;
// Looks up one entry point by its own name. After the first failure the rest are skipped, so
// `missing` keeps the name of the first one not found.
#define ZT_FORMATS_ZELKOR_BIND(name)                                                              \
  if (complete) {                                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(platform::GetProcAddress(api.module, #name)); \
    complete = api.name != nullptr;                                                               \
    if (!complete) missing = #name;                                                               \
  }
  ZT_ENTRY_POINTS(ZT_FORMATS_ZELKOR_BIND)
#undef ZT_FORMATS_ZELKOR_BIND
  if (!complete) {
    std::fprintf(stderr, "RMZFormatsR02: the point-cloud SDK '%s' has no entry point %s\n",
                 platform::Utf16ToUtf8(platform::GetModuleFileName(api.module)).c_str(), missing);
    // Nothing stays half bound: a library this call loaded goes again, so that a later call
    // with another path can succeed.
    if (api.loadedHere) platform::FreeLibrary(api.module);
    return ResultFailure;
  }
  // The handler's table changes only here, with every entry point found, so a failed call leaves
  // it as it was.
  api_ = api;
  return ResultSuccess;
}

// Streams one scan to the bound writer: open the scene, add a cloud, then pull points in blocks
// and pass each on. False means the scan was not completed, whether through an error or a cancel.
bool RMZHandler::read(ImportBatch* batch, ScanInfo* scan) {
  if (!apiBound() && loadApi(nullptr) != ResultSuccess) {
    batch->_error(ResultFailure, ConvertPhaseLoad);
    return false;
  }
  const WChar* file = scan->getFilename();
  bool opened = false;
  // A scene that is already open is reused, and `opened` stays false so that it is not removed at
  // the end.
  ztHandle scene = api_.ztIsOpen(file);
  if (scene == 0) {
    scene = api_.ztOpenRMZ(file);
    opened = scene != 0;
  }
  if (scene == 0) {
    batch->_error(ResultCannotOpenFile, ConvertPhaseRead);
    return false;
  }
  // From here on each return cleans up through this object, so no exit below needs its own calls.
  SceneScope scope(api_, scene, opened);

  batch->_progress(0);
  char16_t sceneName[zelkor_api::kNameBufferSize] = {};
  int32_t clouds = 0;
  uint32_t numPoints = 0;
  uint8_t sceneFlags = 0;
  uint8_t ignored1 = 0;
  uint8_t ignored2 = 0;
  api_.ztSceneInfo(scene, sceneName, &clouds, &numPoints, &sceneFlags, &ignored1, &ignored2);

  const bool ownOutput = batch->getBatchMode() == BatchModePerScanByReader;
  if (ownOutput && !startScanOutput(batch, scan)) return false;
  const std::u16string cloudName = CloudName(file);

  const ztHandle query = api_.ztCreateVisPointsQuery();
  // Handed over right after creation, so that the early returns below also delete the query.
  scope.setQuery(query);
  api_.ztSetQueryScope(query, scene);
  api_.ztSetQueryDensity(query, 1, 1.0f);
  api_.ztSetQueryRGBMode(query, 4);

  uint32_t cloudFlags = 0;
  // An attribute is announced only when the batch asks for it and the scene has it. Intensity and
  // RGB without classification give 8 + 4 = 12.
  if (batch->getIncludeIntensity() && (sceneFlags & zelkor_api::kSceneIntensity)) cloudFlags |= 8;
  if (batch->getIncludeClassification() && (sceneFlags & zelkor_api::kSceneClassification)) {
    cloudFlags |= 32;
  }
  if (batch->getIncludeRGB() && (sceneFlags & zelkor_api::kSceneRGB)) cloudFlags |= 4;
  const WriterFunctions& writer = BoundWriter();
  if (writer.ztioAddCloudW(cloudFlags, cloudName.c_str(), nullptr, 0, 0) != ResultSuccess) {
    return false;
  }

  // The buffers start uninitialised, which is why the loop reads only the first n points of a
  // block. Coordinates and colours take three elements a point: point 2 starts at element 6.
  const auto xyz = std::make_unique_for_overwrite<double[]>(3 * size_t{kBlockPoints});
  const auto rgb = std::make_unique_for_overwrite<uint8_t[]>(3 * size_t{kBlockPoints});
  const auto intensity = std::make_unique_for_overwrite<int16_t[]>(kBlockPoints);
  const auto classification = std::make_unique_for_overwrite<uint8_t[]>(kBlockPoints);

  // At least 1, because a countdown from 0 would wrap to 4294967295 and put off the first report
  // by that many points.
  const uint32_t feedbackCount = std::max<uint32_t>(batch->_getFeedbackCount(), 1);
  uint32_t untilReport = feedbackCount;
  uint64_t count = 0;
  bool cancel = false;
  for (;;) {
    // The count is capped at the block size, so the loop stays inside the buffers whatever the SDK
    // returns.
    const uint32_t n =
        std::min(api_.ztGetQueryPointsd(query, kBlockPoints, xyz.get(), rgb.get(), intensity.get(),
                                        nullptr, classification.get()),
                 kBlockPoints);
    if (n == 0) break;
    for (uint32_t i = 0; i < n; ++i) {
      passPoint(&xyz[3 * size_t{i}], &rgb[3 * size_t{i}], intensity[i], classification[i]);
      ++count;
      // The countdown runs on across blocks: with a feedback count of 1000 the reports come after
      // points 1000, 2000 and so on, wherever a block ends.
      if (--untilReport != 0) continue;
      untilReport = feedbackCount;
      // A scene that reports no points gets no progress, but cancel is still looked at.
      if (numPoints != 0) {
        // After 500 of 2000 points this gives 25. The cap holds the value at 100 if more points
        // arrive than the scene announced.
        batch->_progress(static_cast<int>(std::min(double(count) * 100.0 / numPoints, 100.0)));
      }
      // Only noted here: the rest of the block still goes to the writer, and the read stops after
      // it.
      if (batch->_getCancel()) cancel = true;
    }
    if (cancel) {
      batch->_error(ResultCancelled, ConvertPhaseRead);
      return false;
    }
  }

  // The output is finished here only in the mode that started one for this scan above.
  return !ownOutput || finishScanOutput(batch);
}

// Each point leads to exactly one writer call. A point the filter rejects becomes a null point
// instead of being left out, so the writer's calls stay in step with the points read.
void RMZHandler::passPoint(double* xyz, uint8_t* rgb, int16_t intensity,
                           uint8_t classification) const {
  const WriterFunctions& writer = BoundWriter();
  if (const PointsFilterCallback filter = getPointsFilterCallback()) {
    if (!filter(xyz, rgb, intensity, nullptr, classification)) {
      writer.ztioAddNullPoint();
      return;
    }
  }
  writer.ztioAddPoint(xyz, rgb, intensity, nullptr, classification);
}

Result LoadZelkorAPI(const WChar* path) {
  // Null is let through on purpose: loadApi then looks in the program's folder.
  if (path != nullptr && internal::BoundedLength(path) > internal::kMaxPathUnits)
    return ResultFailure;
  // The gate is held until the function returns, so the table is not exchanged while a conversion
  // is using it.
  internal::ConversionGate gate;
  if (!gate.Enter()) return ResultFailure;
  return RMZHandler::Instance().loadApi(path);
}

}  // namespace zt_formats
