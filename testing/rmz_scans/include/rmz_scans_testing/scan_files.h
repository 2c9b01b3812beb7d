// Writing RMZ scan files of the stand-in SDK.
#pragma once

#include <string_view>

#include "zelkor_api/rmz_scan.h"

namespace rmz_scans_testing {

// Writes `scan` (which must be valid, rmz_scan::Check) to the Windows-form path, replacing the
// file. False when it cannot be written.
bool WriteScanFile(std::u16string_view path, const rmz_scan::Scan& scan);

}  // namespace rmz_scans_testing
