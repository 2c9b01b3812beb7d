// Memory figures of the running process, for benchmarks and diagnostics.
//
// Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

namespace platform {

// The largest resident set the process has had so far, in bytes (the peak working set of
// Windows); -1 when the host does not tell.
int64_t PeakResidentBytes();

}  // namespace platform

KOVRANE_EXPORTS_END
