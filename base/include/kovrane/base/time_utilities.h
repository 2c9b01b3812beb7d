// Clocks and time conversions of the base library.
//
// Times cross the base library as Unix milliseconds (unsigned, UTC), Julian-day milliseconds
// (DateTime) and Unix seconds (signed, file times). All functions are safe on any thread.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <ctime>

#include <kovrane/base/clock.h>
#include <kovrane/base/date_time.h>
#include <kovrane/base/types.h>

// A Windows file time: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC, in two halves.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

class KvTimeUtilities {
 public:
  // The current time in Unix milliseconds.
  static uint64_t GetCurrentTimeAsUnixMillis();
  // The current Unix milliseconds, taken right after the clock moved on and held until it moved
  // on again, so that two calls in a row never give the same value.
  static double GetCurrentTimeAsUnixMillisDoubleWithDelay();
  // A monotonic count of milliseconds, unrelated to the calendar (it starts near the host's boot).
  static uint64_t QueryMillisecondsCounter();

  // The file time in whole Unix milliseconds (unsigned arithmetic: times before 1970 wrap).
  static double ConvertFiletimeToUnixMillisDouble(const FILETIME& fileTime);
  static void ConvertUnixTimeToFiletime(FILETIME& fileTime, int64_t unixSeconds);

  // The Unix milliseconds of a broken-down UTC time; a time that cannot be converted gives
  // -1 seconds, that is -1000 as an unsigned value.
  static uint64_t ConvertTmToUnixMillis(const std::tm& utc);
  // The broken-down UTC and local time of an instant; error (out unchanged) when the instant lies
  // outside 1970 to 3000.
  static KovraneStatus ConvertUnixMillisToTm(std::tm& out, uint64_t unixMs);
  static KovraneStatus ConvertUnixMillisToLocalTime(std::tm& out, uint64_t unixMs);
  // Replaces an instant by its local wall-clock time read as if it were UTC; error (value
  // unchanged) when the local time cannot be had.
  static KovraneStatus AdjustUnixMillisForLocalTime(uint64_t& unixMs);

  // A steady time point as a UTC DateTime and back, through the clock's present (null: the
  // default clock). Time point 0, or a value that cannot be converted, gives the invalid value and
  // time point 0.
  static DateTime ConvertKvTimePointToDateTime(KvTimePoint point, const KvClock* clock);
  static KvTimePoint ConvertDateTimeToKvTimePoint(const DateTime& value, const KvClock* clock);
};

namespace KovraneR0200 {
using ::FILETIME;
using ::KvTimeUtilities;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
