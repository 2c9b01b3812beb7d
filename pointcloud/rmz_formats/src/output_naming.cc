// Output names, progress and error reports of a running conversion.
#include <algorithm>
#include <string>

#include <kovrane/platform/shell_paths.h>
#include <kovrane/rmz_formats/import_batch.h>
#include <kovrane/rmz_formats/writer_binding.h>
#include "batch_text.h"

namespace zt_formats {

namespace {

int Clamp(int value) { return std::clamp(value, 0, 100); }

// The extension of the output name, without its dot: the raw name's own when it has one of three
// or more characters, else the current exporter's, else none.
WString OutputExtension(const WString& rawName) {
  // The extension of the last component, slashes separating as backslashes do.
  WString name(rawName);
  std::replace(name.begin(), name.end(), u'/', u'\\');
  const size_t dot = platform::PathFindExtension(name);
  if (name.size() - dot >= 4) return WString(rawName.substr(dot + 1));
  const WriterFunctions& writer = BoundWriter();
  if (writer.ztioGetExporterFileExtension != nullptr) {
    if (const WChar* extension = writer.ztioGetExporterFileExtension()) return WString(extension);
  }
  return WString();
}

}  // namespace

bool ImportBatch::_initializeConvert() {
  cancel_ = false;
  numScans_ = 0;
  totalProgress_ = 0;
  lastReportedTotal_ = 0;
  return true;
}

void ImportBatch::_setCurrentFilename(const WChar* name) {
  if (!internal::StoreBatchText(currentFilename_, name)) currentFilename_.clear();
}

void ImportBatch::_setCurrentOutputFilename(const WChar* name) {
  if (!internal::StoreBatchText(currentOutputName_, name)) currentOutputName_.clear();
}

void ImportBatch::report(const WChar* fileName, int totalPercent, int filePercent, int fileIndex,
                         ConvertPhase phase) {
  if (feedback_ != nullptr) {
    feedback_->progress(this, fileName, totalPercent, filePercent, fileIndex, phase);
  }
}

void ImportBatch::_progress(int percent) {
  const int filePercent = Clamp(percent);
  const double total = std::clamp(
      totalProgress_ + static_cast<double>(readSharePerFile_) * filePercent / 100.0, 0.0, 100.0);
  lastReportedTotal_ =
      static_cast<int32_t>(std::max(static_cast<double>(lastReportedTotal_), total));
  report(currentFilename_.c_str(), lastReportedTotal_, filePercent, currentFileIndex_,
         ConvertPhaseRead);
}

void ImportBatch::_progressWrite(int percent) {
  // Summed wide: the two settings are the host's and may be any int.
  const int64_t total = std::clamp<int64_t>(int64_t{totalProgress_} + readSharePerFile_, 0, 100);
  report(currentOutputName_.c_str(), static_cast<int>(total), Clamp(percent), currentFileIndex_,
         ConvertPhaseWrite);
}

void ImportBatch::_progressDirect(const WChar* fileName, int totalPercent, int filePercent,
                                  int fileIndex) {
  report(fileName, totalPercent, filePercent, fileIndex, ConvertPhaseRead);
}

void ImportBatch::_progressWriteDirect(const WChar* fileName, int totalPercent, int filePercent,
                                       int fileIndex) {
  report(fileName, totalPercent, filePercent, fileIndex, ConvertPhaseWrite);
}

void ImportBatch::_error(Result result, ConvertPhase phase) {
  if (feedback_ != nullptr) {
    feedback_->error(this, currentFilename_.c_str(), result, currentFileIndex_, phase);
  }
}

bool ImportBatch::_isOutputFileADirectory() const {
  // A slash separates as a backslash does, so that a POSIX output name ("/out/merged.tzv") names
  // a file.
  const size_t separator = rawOutputName_.find_last_of(u"\\/");
  const size_t dot = rawOutputName_.rfind(u'.');
  return separator == WString::npos || dot == WString::npos || dot < separator;
}

const WChar* ImportBatch::_getStrippedFilename(const WChar* path) {
  static WString buffer;
  std::u16string_view taken;
  if (rmz_text::CheckText(path, false, &taken, internal::kMaxPathUnits) !=
      rmz_text::TextCheck::kOk) {
    taken = {};
  }
  buffer = internal::BaseName(taken);
  return buffer.c_str();
}

const WChar* ImportBatch::_getOutputFilename(const WChar* sourceName, int index) {
  static WString buffer;
  if (batchMode_ == BatchModeCombined || sourceName == nullptr) sourceName = u"";
  // A source name too long for any path has no output name.
  if (internal::BoundedLength(sourceName, internal::kMaxPathUnits) > internal::kMaxPathUnits) {
    return nullptr;
  }
  if (batchMode_ != BatchModePerScanByReader) index = -1;
  const WString base = internal::BaseName(sourceName);
  const WString suffix = index >= 0 ? u"_" + internal::Decimal(index) : WString();
  const WString extension = OutputExtension(rawOutputName_);
  const WString& raw = rawOutputName_;

  if (_isOutputFileADirectory()) {
    if (base.empty() && suffix.empty()) return nullptr;
    // A folder written with "/" alone (a POSIX folder) is joined with "/".
    const bool posix = raw.find(u'/') != WString::npos && raw.find(u'\\') == WString::npos;
    buffer = raw + (posix ? u"/" : u"\\") + base + suffix + u"." + extension;
    return buffer.c_str();
  }
  const size_t star = raw.find(u'*');
  if (star != WString::npos && star > 0) {
    const WString prefix(raw.substr(0, star));
    WString rest(raw.substr(star + 1));
    const size_t dot = rest.rfind(u'.');
    if (dot != WString::npos) rest.resize(dot);
    buffer = prefix + base + rest + suffix + u"." + extension;
    return buffer.c_str();
  }
  const size_t dot = raw.rfind(u'.');
  buffer = WString(raw.substr(0, dot));
  if (!base.empty()) buffer += u"_" + base;
  buffer += suffix + u"." + extension;
  return buffer.c_str();
}

Result CancelBatchToRMZ(ImportBatch* batch) {
  if (batch != nullptr) batch->_setCancel(true);
  return ResultCancelled;
}

}  // namespace zt_formats
