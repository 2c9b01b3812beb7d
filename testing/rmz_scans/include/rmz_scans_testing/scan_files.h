// Writing RMZ scan files of the stand-in SDK.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelkor_api/rmz_scan.h"

namespace rmz_scans_testing {

// Writes `scan` (which must be valid, rmz_scan::Check) to the Windows-form path, replacing the
// file. False when it cannot be written.
bool WriteScanFile(std::u16string_view path, const rmz_scan::Scan& scan);

// A point with colour (r, r + 1, r + 2).
inline rmz_scan::ScanPoint Point(double x, double y, double z, uint8_t r, int16_t intensity,
                                 uint8_t classification) {
  rmz_scan::ScanPoint p;
  p.xyz[0] = x;
  p.xyz[1] = y;
  p.xyz[2] = z;
  p.rgb[0] = r;
  p.rgb[1] = static_cast<uint8_t>(r + 1);
  p.rgb[2] = static_cast<uint8_t>(r + 2);
  p.intensity = intensity;
  p.classification = classification;
  return p;
}

}  // namespace rmz_scans_testing
