// Calendar conversions of the host: broken-down UTC and local time of Unix seconds, and back.
//
// The system uses the Windows C run-time's 64-bit time functions, which accept the instants from
// 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC only; these functions keep that range, so a
// conversion fails here where it fails on Windows. Local time follows the host's time-zone data
// (the TZ setting, else the system's zone), which is read on first use and again after
// ReloadTimeZone.
//
// All functions are thread-safe, except ReloadTimeZone, which must not race with the others (as
// tzset of the C library it wraps).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <ctime>

namespace platform {

// The last second that the 64-bit time functions accept: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kMaxTime64 = 32535215999;

// The broken-down UTC time of `seconds` into *out (as _gmtime64_s). Returns false (and leaves
// *out unchanged) when `seconds` lies outside 0 to kMaxTime64.
bool UtcTimeOf(int64_t seconds, std::tm* out);

// The broken-down local wall-clock time of `seconds` into *out, with tm_isdst set (as
// _localtime64_s). Returns false (and leaves *out unchanged) when `seconds` lies outside 0 to
// kMaxTime64 or the host cannot convert it.
bool LocalTimeOf(int64_t seconds, std::tm* out);

// The Unix seconds of a broken-down UTC time (as _mkgmtime64): fields out of their range are
// carried over (month 12 is January of the next year), tm_isdst is ignored. Returns -1 when the
// result lies outside 0 to kMaxTime64.
int64_t UtcSecondsOf(const std::tm& utc);

// Reads the time-zone setting again (call after changing TZ).
void ReloadTimeZone();

}  // namespace platform

KOVRANE_EXPORTS_END
