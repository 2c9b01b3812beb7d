/*
 * Checks a scan, encodes it and writes the bytes to the path, creating the file or replacing it; a
 * scan that fails the check leaves the path untouched.
 */
#include "rmz_scans_testing/scan_files.h"

#include <memory>

#include <kovrane/platform/env.h>

namespace rmz_scans_testing {

bool WriteScanFile(std::u16string_view path, const rmz_scan::Scan& scan) {
  if (!rmz_scan::Check(scan).empty()) return false;
  const std::string bytes = rmz_scan::Encode(scan);
  std::unique_ptr<platform::File> file;
  if (!platform::Env::Default()->OpenFile(path, platform::FileAccess::kWrite,
                                          platform::FileDisposition::kCreateAlways, &file)) {
    return false;
  }
  // Close runs only after a good write, and its failure counts too.
  return file->Write(bytes.data(), bytes.size()).ok() && file->Close().ok();
}

}  // namespace rmz_scans_testing
