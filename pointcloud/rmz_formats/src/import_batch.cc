/*
 * Holds what a conversion works from: import files with their EPSG codes and include flags, ASCII
 * column settings, search paths, output name and exported names. UTF-8 text is widened first and
 * then takes the same route as wide text, so both forms meet the same checks. Files join the list
 * directly or through extractFilePaths, which expands the search paths and then sorts the list and
 * drops repeated names. An index or record pointer taken before that call may therefore stand for
 * another file after it.
 */
#include <kovrane/rmz_formats/import_batch.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <kovrane/base/strings.h>
#include <kovrane/platform/library.h>
#include "batch_text.h"

namespace zt_formats {

using internal::StoreBatchText;
using internal::TakePath;
using internal::WideFromUtf8;

namespace {

// The wide form of a UTF-8 path that `function` takes; false (with a short line) when it is too
// long.
bool TakeUtf8Path(const char* text, const char* function, WString* wide) {
  if (WideFromUtf8(text, wide)) return true;
  std::fprintf(stderr, "RMZFormatsR02: %s: the path is refused: it has more than %zu bytes\n",
               function, internal::kMaxPathUnits);
  std::fflush(stderr);
  return false;
}

}  // namespace

// ---- ScanInfo

void ScanInfo::setFilename(const WChar* name) {
  std::u16string_view taken;
  // A null or refused name leaves the earlier filename in place.
  if (name != nullptr && TakePath(name, "ScanInfo::setFilename", &taken)) filename_.assign(taken);
}

void ScanInfo::setFilename(const char* utf8Name) {
  WString wide;
  if (utf8Name != nullptr && TakeUtf8Path(utf8Name, "ScanInfo::setFilename", &wide)) {
    setFilename(wide.c_str());
  }
}

// The caller must supply as many doubles as transform_.values holds, since the size of the copy
// comes from the member and not from the argument. Null keeps the present matrix.
void ScanInfo::setMatrix(const double* values) {
  if (values != nullptr) std::memcpy(transform_.values, values, sizeof transform_.values);
}

// ---- GenericAsciiOpt

void GenericAsciiOpt::setXYZColumns(int32_t column) {
  // The three columns are taken as neighbours: 4 gives x in 4, y in 5 and z in 6. To unset them
  // use reset, because kNotSet passed here would reach x alone.
  xColumn = column;
  yColumn = column + 1;
  zColumn = column + 2;
}

void GenericAsciiOpt::setNormalXColumns(int32_t column) {
  normalXColumn = column;
  normalYColumn = column + 1;
  normalZColumn = column + 2;
}

void GenericAsciiOpt::setRGBColumns(int32_t column, float minimum, float maximum) {
  redColumn = column;
  greenColumn = column + 1;
  blueColumn = column + 2;
  // The bounds are stored as given, with no check that the minimum lies below the maximum.
  colourMinimum = minimum;
  colourMaximum = maximum;
}

void GenericAsciiOpt::setIntensityColumn(int32_t column, float minimum, float maximum) {
  intensityColumn = column;
  intensityMinimum = minimum;
  intensityMaximum = maximum;
}

void GenericAsciiOpt::reset() {
  // A new column field must be added to this list, or reset would leave its old value standing.
  int32_t* columns[] = {&xColumn,
                        &yColumn,
                        &zColumn,
                        &normalXColumn,
                        &normalYColumn,
                        &normalZColumn,
                        &intensityColumn,
                        &redColumn,
                        &greenColumn,
                        &blueColumn,
                        &classificationColumn};
  for (int32_t* column : columns) *column = kNotSet;
  std::fill(std::begin(spareColumns), std::end(spareColumns), kNotSet);
  // The default ranges differ: intensity runs from 0 to 1, colour from 0 to 255.
  intensityMaximum = 1.0f;
  intensityMinimum = 0.0f;
  colourMaximum = 255.0f;
  colourMinimum = 0.0f;
}

// ---- ImportBatch: construction

ImportBatch::ImportBatch(const WChar* applicationName) {
  StoreBatchText(applicationName_, applicationName);
}

ImportBatch::ImportBatch(const ImportBatch& other) = default;
ImportBatch& ImportBatch::operator=(const ImportBatch& other) = default;
ImportBatch::~ImportBatch() = default;

// ---- Settings

void ImportBatch::setCompressionTolerance(float tolerance) {
  // Anything below 1e-6, negative values included, becomes exactly 0. An explicit tolerance of 0
  // still switches the automatic one off.
  compressionTolerance_ = tolerance < 1e-6f ? 0.0f : tolerance;
  autoCompressTolerance_ = false;
}

double ImportBatch::getUnitsPerMeter() const {
  // The inverse is what is stored: 1000 units per meter is kept as 0.001 and inverted again here.
  // The limit avoids a division by zero or nearly zero, so a setting of 1e9, kept as 1e-9, reads
  // back as 1.
  return inverseUnitsPerMeter_ < 1e-8 ? 1.0 : 1.0 / inverseUnitsPerMeter_;
}

void ImportBatch::setUnitsPerMeter(double unitsPerMeter) {
  // Zero, negative and tiny values fall back to one unit per meter.
  inverseUnitsPerMeter_ = unitsPerMeter < 1e-8 ? 1.0 : 1.0 / unitsPerMeter;
}

bool ImportBatch::_setApplicationName(const WChar* name) {
  return StoreBatchText(applicationName_, name);
}

bool ImportBatch::setOutputFilename(const WChar* name) {
  return StoreBatchText(rawOutputName_, name, true);
}

bool ImportBatch::setOutputFilename(const char* utf8Name) {
  WString wide;
  // When the conversion fails, the store is not reached and the earlier output name stays.
  return WideFromUtf8(utf8Name, &wide) && StoreBatchText(rawOutputName_, wide.c_str(), true);
}

const WChar* ImportBatch::get32BitRmzFormatsFolder() {
  // The folder is worked out on first use and then kept. While the module is not loaded nothing is
  // kept, so a later call looks again.
  if (rmzFormats32Folder_.empty()) {
    if (platform::ModuleHandle module = platform::GetModuleHandle(u"RmzFormats.dll")) {
      const std::u16string file = platform::GetModuleFileName(module);
      // Three characters are the drive root, and at least one more must follow. A module at
      // "D:\Apps\RmzFormats.dll" gives "D:\Program Files (x86)\Kovrane\Vextrel32Ext\".
      if (file.size() >= 4) {
        rmzFormats32Folder_ = file.substr(0, 3) + u"Program Files (x86)\\Kovrane\\Vextrel32Ext\\";
      }
    }
  }
  return rmzFormats32Folder_.empty() ? nullptr : rmzFormats32Folder_.c_str();
}

void ImportBatch::set32BitRmzFormatsFolder(const WChar* folder) {
  // The length is measured with a bound before the text is copied; null or too long a folder
  // changes nothing.
  if (folder == nullptr || internal::BoundedLength(folder, kMaxBatchText) > kMaxBatchText) return;
  WString text(folder);
  // The stored folder ends in a backslash, as the derived one does. The test for empty must come
  // first, since back() needs a character; an empty folder becomes "\".
  if (text.empty() || text.back() != u'\\') text += u'\\';
  StoreBatchText(rmzFormats32Folder_, text.c_str());
}

// ---- Import files

void ImportBatch::addImportFile(const WChar* name) { addImportFileWithEPSGCode(name, -1); }

void ImportBatch::addImportFile(const char* utf8Name) {
  WString wide;
  if (TakeUtf8Path(utf8Name, "ImportBatch::addImportFile", &wide)) {
    addImportFileWithEPSGCode(wide.c_str(), -1);
  }
}

void ImportBatch::addImportFileWithEPSGCode(const WChar* name, int epsgCode) {
  std::u16string_view taken;
  if (!TakePath(name, "ImportBatch::addImportFile", &taken)) return;
  ScanInfo scan;
  // A string view need not end in a null character, so it is copied into a string before its
  // pointer is passed on.
  scan.setFilename(WString(taken).c_str());
  scan.setIncluded(true);
  scan.setEPSGCode(epsgCode);
  importFiles_.push_back(scan);
}

const WChar* ImportBatch::getImportFilename(int index) const {
  if (index < 0 || index >= numImportFiles()) return nullptr;
  return importFiles_[static_cast<size_t>(index)].getFilename();
}

int ImportBatch::getImportFileEPSGCode(int index) const {
  // The answer for a bad index is the same -1 that addImportFile stores when no code is given.
  if (index < 0 || index >= numImportFiles()) return -1;
  return importFiles_[static_cast<size_t>(index)].getEPSGCode();
}

bool ImportBatch::getIncludeFile(int index) const {
  if (index < 0 || index >= numImportFiles()) return false;
  return importFiles_[static_cast<size_t>(index)].getIncluded();
}

void ImportBatch::setIncludeFile(int index, bool include) {
  if (index < 0 || index >= numImportFiles()) return;
  importFiles_[static_cast<size_t>(index)].setIncluded(include);
}

ScanInfo* ImportBatch::_getScanInfo(unsigned int index) {
  // The index is unsigned, so a negative int passed in turns into a huge value and fails this one
  // test. The pointer leads into the list itself and may dangle once files are added or sorted.
  return index < importFiles_.size() ? &importFiles_[index] : nullptr;
}

// ---- Exported files

const WChar* ImportBatch::getExportedFilenameW(int index) const {
  if (index < 0 || index >= numExportedFiles()) return nullptr;
  return exportedFiles_[static_cast<size_t>(index)].c_str();
}

const char* ImportBatch::getExportedFilenameA(int index) const {
  // One buffer serves all batches: the next call with a valid index overwrites the text returned
  // before, so callers copy what they want to keep.
  static AString buffer;
  const WChar* name = getExportedFilenameW(index);
  if (name == nullptr) return nullptr;
  buffer = AString(name);
  return buffer.c_str();
}

void ImportBatch::_addExportedFile(const WChar* name) {
  // A null name is still recorded, as an empty one, so the count of exported files grows with each
  // call.
  exportedFiles_.emplace_back(name != nullptr ? name : u"");
}

// ---- Search paths

void ImportBatch::addSearchPath(const WChar* path) {
  std::u16string_view taken;
  if (TakePath(path, "ImportBatch::addSearchPath", &taken)) searchPaths_.emplace_back(taken);
}

void ImportBatch::addSearchPath(const char* utf8Path) {
  WString wide;
  if (TakeUtf8Path(utf8Path, "ImportBatch::addSearchPath", &wide)) addSearchPath(wide.c_str());
}

int ImportBatch::extractFilePaths() {
  // Expansion happens once, so search paths must be added before the first call. The steps after
  // it run each time and also cover files added since.
  if (!searchPathsExpanded_) {
    for (const WString& path : searchPaths_) extractFilesFromPath(path);
    searchPathsExpanded_ = true;
  }
  makeImportFilesUnique();
  return numImportFiles();
}

void ImportBatch::makeImportFilesUnique() {
  // Sorted by name, the first record of each name kept.
  std::stable_sort(importFiles_.begin(), importFiles_.end());
  // std::unique compares neighbours only, so it relies on the sort above and must use the same
  // order. A file added with code 4326 and found again by a search with -1 keeps 4326, because
  // search results are appended behind it.
  auto sameName = [](const ScanInfo& a, const ScanInfo& b) { return !(a < b) && !(b < a); };
  importFiles_.erase(std::unique(importFiles_.begin(), importFiles_.end(), sameName),
                     importFiles_.end());
}

}  // namespace zt_formats
