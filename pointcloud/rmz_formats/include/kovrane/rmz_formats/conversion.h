// The conversion driver of RMZFormatsR02: Initialize binds the writer library "RMZWriterR02.dll"
// and registers the built-in file-type handlers; ConvertBatchToRMZ selects the exporter by the
// output extension, runs its passes, opens and ends the output streams and has the handler of
// each included scan read it into them; CreateBatchFromProject lets a handler fill a batch from
// a project file.
//
// One conversion runs at a time in a process: ConvertBatchToRMZ (and Initialize, LoadZelkorAPI)
// called while one runs waits for it to end; called from a Feedback callback of the running
// conversion it fails at once with ResultFailure (reported). The handler registry is not
// guarded: register handlers before converting.
#pragma once

#include <kovrane/base/types.h>
#include <kovrane/rmz_formats/export.h>
#include <kovrane/rmz_formats/format_table.h>
#include <kovrane/rmz_formats/import_batch.h>

namespace zt_formats {

// Reads scans of one kind (by their three-letter extension) into the writer library.
class RMZ_FORMATS_EXPORT FileTypeHandler {
 public:
  FileTypeHandler(const WChar* description, const WChar* extension);
  virtual ~FileTypeHandler();
  FileTypeHandler(const FileTypeHandler&) = delete;
  FileTypeHandler& operator=(const FileTypeHandler&) = delete;

  virtual FormatID formatID() const = 0;
  // Whether the handler reads files of this three-letter extension.
  virtual bool canHandle(const WChar* extension) const = 0;
  // Reads one scan into the open stream; true when the whole scan was passed on.
  virtual bool read(ImportBatch* batch, ScanInfo* scan);
  // Fills the batch from a project file; true when it did.
  virtual bool createBatchFromProject(ImportBatch* batch, const WChar* path);

  const WChar* getDescription() const { return description_.c_str(); }
  const WChar* getExtension() const { return extension_.c_str(); }
  // The driver sets the batch's filter for each scan and clears it after; null clears it.
  void setPointsFilterCallback(const PointsFilterCallback& callback) { pointsFilter_ = callback; }
  PointsFilterCallback getPointsFilterCallback() const { return pointsFilter_; }

 protected:
  // Batch mode 1, where the handler writes one output per scan: opens the scan's output stream
  // (its output name, the batch's compression tolerance or 0.0025 when the automatic tolerance
  // is on, a group named after the scan) before the scan's points, and ends it after them,
  // building the file after the exporter's last pass and listing it as exported only when the
  // file stands under its name, made by this conversion. False when the start (reported with
  // ResultStreamStartFailed), the end or the build (reported with the writer's code) failed, or
  // no file was made (ResultFailure); the read then returns false, and the conversion answers
  // that code.
  static bool startScanOutput(ImportBatch* batch, ScanInfo* scan);
  static bool finishScanOutput(ImportBatch* batch);

 private:
  WString description_;
  WString extension_;
  PointsFilterCallback pointsFilter_ = nullptr;
};

// ---- Handler registry (handlers are not owned)

RMZ_FORMATS_EXPORT void RegisterFileTypeHandler(FileTypeHandler* handler);
RMZ_FORMATS_EXPORT int NumFileTypeHandlers();
// Null outside the registry.
RMZ_FORMATS_EXPORT FileTypeHandler* GetFileTypeHandler(int n);
// The first handler, in registry order, that accepts the extension; null when none does.
RMZ_FORMATS_EXPORT FileTypeHandler* FindFileTypeHandler(const WChar* extension);

// ---- Driver

// Registers the built-in handlers, loads "RMZWriterR02.dll" (a bare name: the program's folder,
// this library's folder, then the default search; a file there that others could have put there
// is passed over with a WARNING line on standard error), binds its functions and hands it the
// progress callback. ResultSuccess; ResultFailure when the library cannot be loaded or a
// required function is missing.
RMZ_FORMATS_EXPORT Result Initialize();
// Converts the batch: ResultSuccess, or the failure code (reported to the batch's feedback).
RMZ_FORMATS_EXPORT Result ConvertBatchToRMZ(ImportBatch* batch);
// ResultSuccess when a handler of the path's last three characters filled the batch, else
// ResultFailure (also for a null batch or path, or a path shorter than 5 characters).
RMZ_FORMATS_EXPORT Result CreateBatchFromProject(ImportBatch* batch, const WChar* path);
RMZ_FORMATS_EXPORT Result CreateBatchFromProject(ImportBatch* batch, const char* utf8Path);
// Loads and binds the point-cloud SDK "VextrelZelkorAPIR02.dll" from `path` (Windows or POSIX
// form), or, for a null path, from the running program's folder, unless others could have put
// it there (a WARNING line on standard error then says why): ResultSuccess when it is bound
// (also when it is loaded in the process already), ResultFailure when loading or binding fails.
RMZ_FORMATS_EXPORT Result LoadZelkorAPI(const WChar* path);

}  // namespace zt_formats
