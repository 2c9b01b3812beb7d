// The conversion driver: a batch through the writer library, pass by pass.
#include "rmz_formats/conversion.h"

#include <string_view>

#include "base/file_name.h"
#include "batch_text.h"
#include "rmz_formats/writer_binding.h"
#include "writer_state.h"

namespace zt_formats {

namespace {

ImportBatch* g_current = nullptr;

// The current batch for the duration of one conversion.
class CurrentBatchScope {
 public:
  explicit CurrentBatchScope(ImportBatch* batch) { g_current = batch; }
  ~CurrentBatchScope() { g_current = nullptr; }
  CurrentBatchScope(const CurrentBatchScope&) = delete;
  CurrentBatchScope& operator=(const CurrentBatchScope&) = delete;
};

// The handler for a scan's last three characters; none for a shorter name.
FileTypeHandler* HandlerFor(const WChar* fileName) {
  const std::u16string_view name(fileName);
  if (name.size() < 3) return nullptr;
  const WString extension(name.substr(name.size() - 3));
  return FindFileTypeHandler(extension.c_str());
}

// A copy of an output name out of the shared buffer; null stays null.
class OutputName {
 public:
  explicit OutputName(const WChar* name) : null_(name == nullptr), name_(name) {}
  const WChar* get() const { return null_ ? nullptr : name_.c_str(); }
  explicit operator bool() const { return !null_; }

 private:
  bool null_;
  WString name_;
};

// One conversion; the steps return early through the failure helpers.
class Conversion {
 public:
  explicit Conversion(ImportBatch* batch) : batch_(batch), writer_(BoundWriter()) {}

  Result Run();

 private:
  // A failure before the final end and build: reported with phase 2 and returned.
  Result Fail(int code) {
    batch_->_error(static_cast<Result>(code), ConvertPhaseRead);
    return static_cast<Result>(code);
  }
  // Reads one scan: ResultSuccess, ResultCancelled when the batch was cancelled, or a failure
  // (already reported).
  Result ConvertScan(int index, ScanInfo* scan, FileTypeHandler* handler);
  // The handler's read with the batch's filter; false when it failed.
  bool Read(FileTypeHandler* handler, ScanInfo* scan);
  void SetScanMetaTags(const ScanInfo* scan);
  void SetNumScansMetaTag();

  ImportBatch* batch_;
  const WriterFunctions& writer_;
  BatchMode mode_ = BatchModeCombined;
  int passes_ = 0;
  uint32_t groupFlags_ = 0;
};

Result Conversion::Run() {
  mode_ = batch_->getBatchMode();
  batch_->_initializeConvert();
  batch_->extractFilePaths();

  // The exporter of the output's extension; without one, the writer's stays.
  const OutputName output(batch_->_getOutputFilename(u"", -1));
  const WString extension = output ? KvFileName::GetExtension(output.get()) : WString();
  if (!extension.empty() && writer_.ztioSetExporterByExtension(extension.c_str()) == nullptr) {
    return Fail(ResultFailure);
  }
  passes_ = writer_.ztioGetNumExporterPasses();
  writer_.ztioSetMetaTagW(u"Audit.CreatorApp", batch_->_getApplicationName());
  const float spacing = batch_->getSpatialFiltering() > 0.0f ? batch_->getSpatialFiltering() : -1.0f;
  if (int code = writer_.ztioSpatialFiltering(spacing, 1); code != ResultSuccess) return Fail(code);
  if (int code = writer_.ztioSetCompressionTolerance(batch_->getCompressionTolerance());
      code != ResultSuccess) {
    return Fail(code);
  }

  groupFlags_ = (batch_->getCombineClouds() ? 1u : 0u) | (batch_->getGenerateNormals() ? 2u : 0u) |
                (batch_->getNormalizeIntensities() ? 4u : 0u);
  const int outerCount = mode_ == BatchModeCombined ? passes_ : 1;
  const int share = mode_ == BatchModeCombined ? 70 : 100;
  const int numFiles = batch_->numImportFiles();
  OutputName combinedOutput = output;
  for (int pass = 1; pass <= outerCount; ++pass) {
    if (mode_ == BatchModeCombined) {
      writer_.ztioSetPass(pass);
      combinedOutput = OutputName(batch_->_getOutputFilename(u"", -1));
      batch_->_setCurrentOutputFilename(combinedOutput.get());
      if (int code = writer_.ztioStartStreamW(combinedOutput.get()); code != ResultSuccess) {
        return Fail(code);
      }
      if (int code = writer_.ztioAddGroupW(groupFlags_, u"Group"); code != ResultSuccess) {
        return Fail(code);
      }
    }
    if (numFiles > 0) batch_->_setReadPhasePercentagePerFile(share / numFiles);

    for (int i = 0; i < numFiles && !batch_->_getCancel(); ++i) {
      ScanInfo* scan = batch_->_getScanInfo(static_cast<unsigned>(i));
      batch_->_setCurrentFilename(scan->getFilename());
      batch_->_setTotalProgressPercentage(i * batch_->_getReadPhasePercentagePerFile());
      batch_->_setCurrentFileIndex(i);
      if (scan->getEPSGCode() >= 0 && writer_.ztioSetEPSGCode != nullptr) {
        writer_.ztioSetEPSGCode(scan->getEPSGCode());
      }
      if (!scan->getIncluded()) continue;
      FileTypeHandler* handler = HandlerFor(scan->getFilename());
      if (handler == nullptr) {
        batch_->_error(ResultUnsupportedFormat, ConvertPhaseRead);
        continue;
      }
      const Result result = ConvertScan(i, scan, handler);
      if (result == ResultCancelled) break;
      if (result != ResultSuccess) return result;
    }

    if (batch_->_getCancel()) return ResultCancelled;
    batch_->_setTotalProgressPercentage(share);
    batch_->_progressWrite(share);
    if (mode_ == BatchModeCombined) {
      if (int code = writer_.ztioEndStream(); code != ResultSuccess) {
        batch_->_error(static_cast<Result>(code), ConvertPhaseWrite);
        return static_cast<Result>(code);
      }
    }
  }

  if (mode_ == BatchModeCombined) {
    if (int code = writer_.ztioBuildRMZFile(); code != ResultSuccess) {
      batch_->_error(static_cast<Result>(code), ConvertPhaseWrite);
      return static_cast<Result>(code);
    }
    batch_->_addExportedFile(combinedOutput.get());
  }
  batch_->_setTotalProgressPercentage(100);
  batch_->_progressWrite(100);
  return ResultSuccess;
}

Result Conversion::ConvertScan(int index, ScanInfo* scan, FileTypeHandler* handler) {
  if (mode_ != BatchModePerScan) {
    SetScanMetaTags(scan);
    // Batch mode 1: the handler opens, ends and builds the output of each pass.
    const int reads = mode_ == BatchModePerScanByReader && passes_ > 1 ? passes_ : 1;
    for (int pass = 1; pass <= reads; ++pass) {
      if (mode_ == BatchModePerScanByReader && passes_ >= 1) writer_.ztioSetPass(pass);
      if (!Read(handler, scan)) return batch_->_getCancel() ? ResultCancelled : Fail(ResultReadFailed);
      if (batch_->_getCancel()) return ResultCancelled;
    }
    SetNumScansMetaTag();
    return ResultSuccess;
  }

  // Batch mode 2: each pass of the exporter streams the scan into its own output once.
  const OutputName output(batch_->_getOutputFilename(scan->getFilename(), index));
  for (int pass = 1; pass <= passes_; ++pass) {
    writer_.ztioSetPass(pass);
    batch_->_setCurrentOutputFilename(output.get());
    if (writer_.ztioStartStreamW(output.get()) != ResultSuccess) {
      return Fail(ResultStreamStartFailed);
    }
    writer_.ztioAddGroupW(groupFlags_, u"Point Cloud");
    SetScanMetaTags(scan);
    if (!Read(handler, scan)) return batch_->_getCancel() ? ResultCancelled : Fail(ResultReadFailed);
    if (batch_->_getCancel()) return ResultCancelled;
    SetNumScansMetaTag();
    writer_.ztioEndStream();
  }
  if (int code = writer_.ztioBuildRMZFile(); code != ResultSuccess) return Fail(code);
  batch_->_addExportedFile(output.get());
  return ResultSuccess;
}

bool Conversion::Read(FileTypeHandler* handler, ScanInfo* scan) {
  handler->setPointsFilterCallback(batch_->getPointsFilterCallback());
  const bool read = handler->read(batch_, scan);
  handler->setPointsFilterCallback(nullptr);
  return read;
}

void Conversion::SetScanMetaTags(const ScanInfo* scan) {
  writer_.ztioSetMetaTagW(u"Audit.ScanPaths", scan->getFilename());
}

void Conversion::SetNumScansMetaTag() {
  writer_.ztioSetMetaTagW(u"Audit.OriginalNumScans", internal::Decimal(batch_->getNumScans()).c_str());
}

}  // namespace

namespace internal {

ImportBatch* CurrentBatch() { return g_current; }

}  // namespace internal

Result ConvertBatchToRMZ(ImportBatch* batch) {
  if (batch == nullptr) return ResultNoBatch;
  CurrentBatchScope current(batch);
  if (!internal::WriterBound()) {
    batch->_error(ResultFailure, ConvertPhaseRead);
    return ResultFailure;
  }

  // A single file may be a project that a handler expands into scans.
  if (batch->numImportFiles() == 1) {
    const WString name(batch->getImportFilename(0));
    const int epsgCode = batch->getImportFileEPSGCode(0);
    batch->removeImportFiles();
    if (CreateBatchFromProject(batch, name.c_str()) != ResultSuccess) {
      batch->addImportFileWithEPSGCode(name.c_str(), epsgCode);
    }
  }
  return Conversion(batch).Run();
}

Result CreateBatchFromProject(ImportBatch* batch, const WChar* path) {
  if (batch == nullptr || path == nullptr) return ResultFailure;
  const std::u16string_view text(path);
  if (text.size() < 5) return ResultFailure;
  const WString extension(text.substr(text.size() - 3));
  FileTypeHandler* handler = FindFileTypeHandler(extension.c_str());
  if (handler == nullptr) return ResultFailure;
  return handler->createBatchFromProject(batch, path) ? ResultSuccess : ResultFailure;
}

Result CreateBatchFromProject(ImportBatch* batch, const char* utf8Path) {
  if (utf8Path == nullptr) return ResultFailure;
  const WString path = internal::WideFromUtf8(utf8Path);
  return CreateBatchFromProject(batch, path.c_str());
}

}  // namespace zt_formats
