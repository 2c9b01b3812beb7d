// The text report of an import batch.
#include <locale>
#include <sstream>
#include <string>

#include <kovrane/base/kv_file.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "batch_text.h"

namespace zt_formats {

namespace {

std::string Utf8(const WChar* text) {
  Utf8String utf8;
  KvStringUtilities::WCharToUtf8(utf8, text);
  return utf8;
}

}  // namespace

// Builds the whole report in memory, then writes it in one go, so a refused name or header leaves
// the file untouched. Search paths are not expanded here: the scans listed are those already in
// the batch, whether included or not.
bool ImportBatch::_write(const char* fileName, const WChar* header) {
  if (fileName == nullptr || internal::BoundedLength(fileName) > internal::kMaxPathUnits ||
      internal::BoundedLength(header) > internal::kMaxPathUnits) {
    return false;
  }
  // Numbers as a default-formatted stream writes them, whatever the host's locale.
  std::ostringstream out;
  // A new stream takes the global C++ locale; one with a decimal comma would turn 0.001 into
  // 0,001.
  out.imbue(std::locale::classic());
  // A null header drops only its own line; the blank line after it is written either way.
  if (header != nullptr) out << Utf8(header) << '\n';
  out << '\n';
  out << "numImportFiles()\t\t\t" << numImportFiles() << '\n';
  for (const ScanInfo& scan : importFiles_) out << "\tFile: " << Utf8(scan.getFilename()) << '\n';
  out << "numExportedFiles()\t\t\t" << numExportedFiles() << '\n';
  for (const WString& name : exportedFiles_) out << "\tFile: " << Utf8(name.c_str()) << '\n';
  // Floating-point values keep six significant digits. Units per metre go through the stored
  // inverse: 4 is kept as 0.25 and printed as 4.
  out << "getBatchMode()\t\t\t" << static_cast<int>(getBatchMode()) << '\n'
      << "getMinimumScanToImport()\t\t\t" << getMinimumScanToImport() << '\n'
      << "getCombineClouds()\t\t\t" << int{getCombineClouds()} << '\n'
      << "getCompressionTolerance()\t\t" << getCompressionTolerance() << '\n'
      << "getGenerateNormals()\t\t\t" << int{getGenerateNormals()} << '\n'
      << "getIncludeIntensity()\t\t\t" << int{getIncludeIntensity()} << '\n'
      << "getIncludeRGB()\t\t\t" << int{getIncludeRGB()} << '\n'
      << "getNormalizeIntensities()" << int{getNormalizeIntensities()} << '\n'
      << "getSpatialFiltering()" << getSpatialFiltering() << '\n'
      << "getUnitsPerMeter()" << getUnitsPerMeter() << '\n'
      << "getNumScans()" << getNumScans() << '\n';

  // The file name arrives in the system code page, unlike the UTF-8 report text, hence the Locale
  // conversion.
  const WString path(fileName, KovraneCharEncoding::Locale);
  KvFile file;
  if (file.Create(path.c_str(), true) != KovraneStatus::SUCCESS) return false;
  const std::string text = out.str();
  const bool written = file.Write(text.data(), text.size()) == KovraneStatus::SUCCESS;
  // Close comes first in the condition so that it also runs after a failed write; swapping the
  // operands would skip it.
  return file.Close() == KovraneStatus::SUCCESS && written;
}

}  // namespace zt_formats
