// The conversion driver: a batch through the writer library, pass by pass.
#include <kovrane/rmz_formats/conversion.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <string_view>
#include <thread>

#include <kovrane/base/file_name.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/rmz_formats/writer_binding.h>
#include "batch_text.h"
#include "output_files.h"
#include "writer_state.h"

namespace zt_formats {

namespace {

std::atomic<ImportBatch*> g_current{nullptr};

// The current batch for the duration of one conversion.
class CurrentBatchScope {
 public:
  explicit CurrentBatchScope(ImportBatch* batch) { g_current = batch; }
  ~CurrentBatchScope() { g_current = nullptr; }
  CurrentBatchScope(const CurrentBatchScope&) = delete;
  CurrentBatchScope& operator=(const CurrentBatchScope&) = delete;
};

// The one conversion of the process.
platform::Mutex g_gateMutex;
std::condition_variable g_gateFree;
bool g_gateBusy KV_GUARDED_BY(g_gateMutex) = false;
std::thread::id g_gateOwner KV_GUARDED_BY(g_gateMutex);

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
  explicit OutputName(const WChar* name)
      : null_(name == nullptr), name_(name != nullptr ? name : u"") {}
  const WChar* get() const { return null_ ? nullptr : name_.c_str(); }
  const WString& text() const { return name_; }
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
  // True once a stream was (or may have been) started: a failure then discards it.
  bool streamsStarted() const { return streamsStarted_; }

 private:
  // A failure before the final end and build: reported with phase 2 and returned.
  Result Fail(int code) {
    batch_->_error(static_cast<Result>(code), ConvertPhaseRead);
    return static_cast<Result>(code);
  }
  // A failure reported for `file` (an output, or the scan whose output it is) and `index`.
  Result FailFor(int code, const WChar* file, int index, ConvertPhase phase) {
    batch_->_setCurrentFilename(file);
    batch_->_setCurrentFileIndex(index);
    batch_->_error(static_cast<Result>(code), phase);
    return static_cast<Result>(code);
  }
  // Before the first pass: every output can be made where its name says, and in one batch no
  // two scans share an output name. ResultSuccess, or the failure (reported).
  Result PlanOutputs();
  // After a build that answered 1: the file must stand under its name, made by this run; else
  // ResultFailure, reported for `file` (null: the output itself).
  Result CheckWritten(const OutputName& output, const WChar* file, int index, ConvertPhase phase);
  // Reads one scan: ResultSuccess, ResultCancelled when the batch was cancelled, or a failure
  // (already reported).
  Result ConvertScan(int index, ScanInfo* scan, FileTypeHandler* handler);
  // The failure of a read that returned false: the handler's write failure (reported by it),
  // the cancel, or ResultReadFailed (reported here).
  Result FailedRead();
  // The handler's read with the batch's filter; false when it failed.
  bool Read(FileTypeHandler* handler, ScanInfo* scan);
  void SetScanMetaTags(const ScanInfo* scan);
  void SetNumScansMetaTag();
  // The total progress at the start of file i: i x the read share per file, or, when that
  // share is 0 (more files than percent to share), i x the whole share / the number of files.
  int TotalAtFile(int i, int share, int numFiles) const;

  ImportBatch* batch_;
  const WriterFunctions& writer_;
  BatchMode mode_ = BatchModeCombined;
  int passes_ = 0;
  uint32_t groupFlags_ = 0;
  bool streamsStarted_ = false;
};

Result Conversion::Run() {
  mode_ = batch_->getBatchMode();
  batch_->_initializeConvert();
  batch_->extractFilePaths();
  internal::ClearPlannedOutputs();
  internal::TakeWriteFailure();

  // The exporter of the output's extension; without one, the writer's stays.
  const OutputName output(batch_->_getOutputFilename(u"", -1));
  const WString extension = output ? KvFileName::GetExtension(output.get()) : WString();
  if (!extension.empty() && writer_.ztioSetExporterByExtension(extension.c_str()) == nullptr) {
    return Fail(ResultFailure);
  }
  passes_ = writer_.ztioGetNumExporterPasses();
  writer_.ztioSetMetaTagW(u"Audit.CreatorApp", batch_->_getApplicationName());
  const float spacing =
      batch_->getSpatialFiltering() > 0.0f ? batch_->getSpatialFiltering() : -1.0f;
  if (int code = writer_.ztioSpatialFiltering(spacing, 1); code != ResultSuccess) return Fail(code);
  if (int code = writer_.ztioSetCompressionTolerance(batch_->getCompressionTolerance());
      code != ResultSuccess) {
    return Fail(code);
  }
  if (passes_ > 0) {
    if (const Result planned = PlanOutputs(); planned != ResultSuccess) return planned;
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
      streamsStarted_ = true;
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
      batch_->_setTotalProgressPercentage(TotalAtFile(i, share, numFiles));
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
    if (outerCount > 0) {
      if (const Result written = CheckWritten(combinedOutput, nullptr, 0, ConvertPhaseWrite);
          written != ResultSuccess) {
        return written;
      }
    }
    batch_->_addExportedFile(combinedOutput.get());
  }
  batch_->_setTotalProgressPercentage(100);
  batch_->_progressWrite(100);
  return ResultSuccess;
}

int Conversion::TotalAtFile(int i, int share, int numFiles) const {
  const int perFile = batch_->_getReadPhasePercentagePerFile();
  if (perFile > 0 || numFiles <= 0) return i * perFile;
  return static_cast<int>(int64_t{i} * share / numFiles);
}

Result Conversion::PlanOutputs() {
  if (mode_ == BatchModeCombined) {
    const OutputName output(batch_->_getOutputFilename(u"", -1));
    if (!output || !internal::PlanOutput(output.text())) {
      return FailFor(ResultCannotOpenFile, output ? output.get() : batch_->_getRawOutputFilename(),
                     0, ConvertPhaseRead);
    }
    return ResultSuccess;
  }
  // One output per scan: each is made once in a batch, none overwrites another.
  std::set<WString> names;
  const int numFiles = batch_->numImportFiles();
  for (int i = 0; i < numFiles; ++i) {
    ScanInfo* scan = batch_->_getScanInfo(static_cast<unsigned>(i));
    if (!scan->getIncluded() || HandlerFor(scan->getFilename()) == nullptr) continue;
    const OutputName output(batch_->_getOutputFilename(scan->getFilename(), i));
    if (!output) continue;
    if (!names.insert(output.text()).second) {
      return FailFor(ResultStreamStartFailed, scan->getFilename(), i, ConvertPhaseRead);
    }
    if (!internal::PlanOutput(output.text())) {
      return FailFor(ResultCannotOpenFile, output.get(), i, ConvertPhaseRead);
    }
  }
  return ResultSuccess;
}

Result Conversion::CheckWritten(const OutputName& output, const WChar* file, int index,
                                ConvertPhase phase) {
  if (output && internal::OutputWritten(output.text())) return ResultSuccess;
  if (file == nullptr) file = output ? output.get() : batch_->_getRawOutputFilename();
  return FailFor(ResultFailure, file, index, phase);
}

Result Conversion::ConvertScan(int index, ScanInfo* scan, FileTypeHandler* handler) {
  if (mode_ != BatchModePerScan) {
    SetScanMetaTags(scan);
    // Batch mode 1: the handler opens, ends and builds the output of each pass.
    const int reads = mode_ == BatchModePerScanByReader && passes_ > 1 ? passes_ : 1;
    if (mode_ == BatchModePerScanByReader) streamsStarted_ = true;
    for (int pass = 1; pass <= reads; ++pass) {
      if (mode_ == BatchModePerScanByReader && passes_ >= 1) writer_.ztioSetPass(pass);
      if (!Read(handler, scan)) return FailedRead();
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
    streamsStarted_ = true;
    if (writer_.ztioStartStreamW(output.get()) != ResultSuccess) {
      return Fail(ResultStreamStartFailed);
    }
    writer_.ztioAddGroupW(groupFlags_, u"Point Cloud");
    SetScanMetaTags(scan);
    if (!Read(handler, scan)) return FailedRead();
    if (batch_->_getCancel()) return ResultCancelled;
    SetNumScansMetaTag();
    if (int code = writer_.ztioEndStream(); code != ResultSuccess) return Fail(code);
  }
  if (int code = writer_.ztioBuildRMZFile(); code != ResultSuccess) return Fail(code);
  if (passes_ > 0) {
    if (const Result written = CheckWritten(output, scan->getFilename(), index, ConvertPhaseRead);
        written != ResultSuccess) {
      return written;
    }
  }
  batch_->_addExportedFile(output.get());
  return ResultSuccess;
}

Result Conversion::FailedRead() {
  if (const int code = internal::TakeWriteFailure(); code != 0) return static_cast<Result>(code);
  return batch_->_getCancel() ? ResultCancelled : Fail(ResultReadFailed);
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
  writer_.ztioSetMetaTagW(u"Audit.OriginalNumScans",
                          internal::Decimal(batch_->getNumScans()).c_str());
}

}  // namespace

namespace internal {

ImportBatch* CurrentBatch() { return g_current; }

bool ConversionGate::Enter() {
  platform::MutexLock lock(g_gateMutex);
  // A conversion started from inside another's callback would run on the exporter that the
  // other is streaming into.
  if (g_gateBusy && g_gateOwner == std::this_thread::get_id()) return false;
  while (g_gateBusy) g_gateFree.wait(lock.Native());
  g_gateBusy = true;
  g_gateOwner = std::this_thread::get_id();
  entered_ = true;
  return true;
}

ConversionGate::~ConversionGate() {
  if (!entered_) return;
  {
    platform::MutexLock lock(g_gateMutex);
    g_gateBusy = false;
    g_gateOwner = std::thread::id();
  }
  g_gateFree.notify_one();
}

}  // namespace internal

Result ConvertBatchToRMZ(ImportBatch* batch) {
  if (batch == nullptr) return ResultNoBatch;
  internal::ConversionGate gate;
  if (!gate.Enter()) {
    batch->_error(ResultFailure, ConvertPhaseRead);
    return ResultFailure;
  }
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
  Conversion conversion(batch);
  const Result result = conversion.Run();
  // A failed or cancelled conversion leaves no stream open, and none of the files the exporter
  // keeps for it (its lock, its temporary files).
  if (result != ResultSuccess && conversion.streamsStarted()) BoundWriter().ztioDiscardStream();
  return result;
}

Result CreateBatchFromProject(ImportBatch* batch, const WChar* path) {
  if (batch == nullptr || path == nullptr) return ResultFailure;
  const size_t length = internal::BoundedLength(path);
  if (length > internal::kMaxPathUnits) return ResultFailure;
  const std::u16string_view text(path, length);
  if (text.size() < 5) return ResultFailure;
  const WString extension(text.substr(text.size() - 3));
  FileTypeHandler* handler = FindFileTypeHandler(extension.c_str());
  if (handler == nullptr) return ResultFailure;
  return handler->createBatchFromProject(batch, path) ? ResultSuccess : ResultFailure;
}

Result CreateBatchFromProject(ImportBatch* batch, const char* utf8Path) {
  if (utf8Path == nullptr) return ResultFailure;
  WString path;
  if (!internal::WideFromUtf8(utf8Path, &path)) return ResultFailure;
  return CreateBatchFromProject(batch, path.c_str());
}

}  // namespace zt_formats
