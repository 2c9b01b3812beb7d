// File-type handlers: the base class, the registry and what the format functions tell of it.
#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/writer_binding.h>
#include "output_files.h"

#include <vector>

namespace zt_formats {

namespace {
// Handlers in order of registration, which is also the order of search. The list does not own
// them: nothing here deletes a handler, so each must outlive its use through the registry.
std::vector<FileTypeHandler*> g_handlers;
}  // namespace

// ---- FileTypeHandler

FileTypeHandler::FileTypeHandler(const WChar* description, const WChar* extension)
    : description_(description), extension_(extension) {}

FileTypeHandler::~FileTypeHandler() = default;

// A handler that does not override this fails each scan: the driver turns the false into
// ResultReadFailed.
bool FileTypeHandler::read(ImportBatch*, ScanInfo*) { return false; }

// On false the driver puts the single file back into the batch and converts it as an ordinary
// scan.
bool FileTypeHandler::createBatchFromProject(ImportBatch*, const WChar*) { return false; }

// Opens the output of the current scan for a handler that writes its own files. The driver calls
// read once per exporter pass, so this runs again for each pass and must be paired with
// finishScanOutput.
bool FileTypeHandler::startScanOutput(ImportBatch* batch, ScanInfo* scan) {
  const WriterFunctions& writer = BoundWriter();
  const WChar* output =
      batch->_getOutputFilename(scan->getFilename(), batch->_getCurrentFileIndex());
  // finishScanOutput reads this name back to check and list the file.
  batch->_setCurrentOutputFilename(output);
  if (writer.ztioStartStreamW(output) != ResultSuccess) {
    batch->_error(ResultStreamStartFailed, ConvertPhaseRead);
    // The noted code makes the driver return it as it is; without it FailedRead would report a
    // second error, ResultReadFailed.
    internal::NoteWriteFailure(ResultStreamStartFailed);
    return false;
  }
  // Replaces the tolerance the driver set for the whole batch when the automatic one is chosen.
  writer.ztioSetCompressionTolerance(
      batch->useAutoCompressTolerance() ? 0.0025f : batch->getCompressionTolerance());
  writer.ztioAddGroupW(batch->getNormalizeIntensities() ? 4u : 0u,
                       batch->_getStrippedFilename(scan->getFilename()));
  return true;
}

// Ends the stream of this pass and, after the last pass only, builds the file and lists it as
// exported.
bool FileTypeHandler::finishScanOutput(ImportBatch* batch) {
  const WriterFunctions& writer = BoundWriter();
  // Reports and notes the code in one step, so that the driver does not report the same failure
  // again.
  auto failed = [batch](int code) {
    batch->_error(static_cast<Result>(code), ConvertPhaseRead);
    internal::NoteWriteFailure(code);
    return false;
  };
  // Ending the last pass may put the exporter back to its start, so the pass is asked first.
  const int passes = writer.ztioGetNumExporterPasses();
  // With 2 passes, pass 1 gives false and the build waits; pass 2 gives true. An exporter with 0
  // or 1 passes is always at its last.
  const bool lastPass = passes <= 1 || writer.ztioGetPass() >= passes;
  if (const int code = writer.ztioEndStream(); code != ResultSuccess) return failed(code);
  if (!lastPass) return true;
  if (const int code = writer.ztioBuildRMZFile(); code != ResultSuccess) return failed(code);
  const WString output(batch->_getCurrentOutputFilename());
  // Listed only when the file stands under its name, made by this conversion.
  if (!internal::OutputWritten(output)) return failed(ResultFailure);
  batch->_addExportedFile(output.c_str());
  return true;
}

// ---- Registry

void RegisterFileTypeHandler(FileTypeHandler* handler) {
  // Null is ignored, but a handler registered twice is listed twice.
  if (handler != nullptr) g_handlers.push_back(handler);
}

int NumFileTypeHandlers() { return static_cast<int>(g_handlers.size()); }

FileTypeHandler* GetFileTypeHandler(int n) {
  return n >= 0 && n < NumFileTypeHandlers() ? g_handlers[static_cast<size_t>(n)] : nullptr;
}

// The first registered handler that accepts the extension wins, so an earlier one hides later ones
// for the same extension.
FileTypeHandler* FindFileTypeHandler(const WChar* extension) {
  if (extension == nullptr) return nullptr;
  for (FileTypeHandler* handler : g_handlers) {
    if (handler->canHandle(extension)) return handler;
  }
  return nullptr;
}

// ---- What the format functions tell of the handlers

int NumSupportedFormats() { return NumFileTypeHandlers(); }

int GetNumSupportedFormats() { return NumSupportedFormats(); }

// n is a position in the registry, not a FormatID. For an unknown n both buffers become empty
// strings, so they are written even when the result is false.
bool FormatInfo(int n, char* extension, char* description) {
  const FileTypeHandler* handler = GetFileTypeHandler(n);
  if (handler == nullptr) {
    if (extension != nullptr) extension[0] = '\0';
    if (description != nullptr) description[0] = '\0';
    return false;
  }
  if (extension != nullptr) {
    // The temporary narrow string lives until the end of the call, long enough for the copy.
    KvStringUtilities::Strncpy(extension, 4, AString(handler->getExtension()).c_str(),
                               KvStringUtilities::kWholeText);
  }
  if (description != nullptr) {
    KvStringUtilities::Strncpy(description, 1025, AString(handler->getDescription()).c_str(),
                               KvStringUtilities::kWholeText);
  }
  return true;
}

// The buffer sizes, 4 and 1025, count WChar units here, not bytes.
bool FormatInfo(int n, WChar* extension, WChar* description) {
  const FileTypeHandler* handler = GetFileTypeHandler(n);
  if (handler == nullptr) {
    if (extension != nullptr) extension[0] = u'\0';
    if (description != nullptr) description[0] = u'\0';
    return false;
  }
  if (extension != nullptr) {
    KvStringUtilities::Wcsncpy(extension, 4, handler->getExtension(),
                               KvStringUtilities::kWholeText);
  }
  if (description != nullptr) {
    KvStringUtilities::Wcsncpy(description, 1025, handler->getDescription(),
                               KvStringUtilities::kWholeText);
  }
  return true;
}

// Leads from a registry position to the id that the format table's functions expect.
FormatID GetFormatID(int n) {
  const FileTypeHandler* handler = GetFileTypeHandler(n);
  return handler != nullptr ? handler->formatID() : FormatIDNone;
}

}  // namespace zt_formats
