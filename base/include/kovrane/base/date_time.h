// DateTime: a calendar date, a time of day, or both, with a zone kind.
//
// Instants are computed in Julian-day milliseconds: milliseconds since -4713-11-24 12:00:00.000
// UTC (Julian day 0) in the proleptic Gregorian calendar with astronomical year numbering (year 0
// is 1 BC). Julian-day milliseconds always denote UTC. Local values are moved to and from UTC with
// the host's time-zone data; instants outside the range the host converts use the offset of
// 2000-01-01 instead.
//
// A value that cannot be made or converted is the invalid value (never an error code). Operations
// returning KovraneStatus give KovraneStatus::ERROR for an invalid value, a date before Julian day
// 0 or a failed conversion, and leave their outputs unchanged then. DateTime is a plain value; all
// operations are safe on any thread.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

class DateTime {
 public:
  enum ZoneKind : uint32_t {
    Unzoned = 0,
    Utc = 1,
    Local = 2,
  };

  enum ValueParts : uint32_t {
    DateOnly = 0,
    DateWithTime = 1,
    TimeOnly = 2,
  };

  enum CompareResult : uint32_t {
    Before = 0,
    Same = 1,
    After = 2,
    NotComparable = 3,
  };

  enum DayOfWeek : uint32_t {
    Sunday = 0,
    Monday = 1,
    Tuesday = 2,
    Wednesday = 3,
    Thursday = 4,
    Friday = 5,
    Saturday = 6,
  };

  // Zone kind, value parts and validity of a value; FromJulianDay takes it as the form to make.
  struct Info {
    ZoneKind m_kind = Unzoned;
    ValueParts m_parts = DateWithTime;
    bool m_isValid = false;

    // The info of the invalid value.
    constexpr Info() = default;
    constexpr Info(ZoneKind kind, ValueParts parts, bool isValid = true)
        : m_kind(kind), m_parts(parts), m_isValid(isValid) {}

    constexpr ZoneKind GetKind() const { return m_kind; }
    constexpr ValueParts GetValueParts() const { return m_parts; }
    constexpr bool IsValid() const { return m_isValid; }
    constexpr bool operator==(const Info&) const = default;
  };

  // The invalid value.
  constexpr DateTime() = default;
  // A date-only value, kind Unzoned; invalid unless month is 1 to 12 and day 1 to
  // GetMaxDay(year, month).
  DateTime(int16_t year, uint8_t month, uint8_t day);
  // A date-and-time value; invalid unless the date is valid as above, hour is at most 24 (24 only
  // as 24:00:00.000), minute and second below 60 and millisecond below 1000.
  DateTime(ZoneKind kind, int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
           uint8_t second, uint16_t millisecond);
  // A time of day (kind Unzoned, date 2000-01-01), with the time checks above.
  DateTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t millisecond);

  // ISO 8601 text: a date ("2021-03-04", "20210304"), a date with a time ("2021-03-04T05:06:07.5Z",
  // "2021-03-04 05:06", an offset such as "+02:00" makes a Local value without being applied) or a
  // time of day ("05:06:07"). Anything else, null or empty text included, gives the invalid value.
  static DateTime FromString(const char* text);
  // The instant `unixMs` (Unix milliseconds) as a UTC date and time.
  static DateTime FromUnixMilliseconds(uint64_t unixMs);
  // The instant `jdMs` (Julian-day milliseconds) in the form `info` asks for: a Local kind moves it
  // to local time; date-only info gives the date alone, time-only info the time of day alone.
  // Invalid info, or a date beyond 2^31 Julian days or outside the 16-bit year range, gives the
  // invalid value.
  static DateTime FromJulianDay(uint64_t jdMs, const Info& info);
  // The same for a Julian day with its fraction (rounded to the nearest millisecond).
  static DateTime FromJulianDay(double julianDay, const Info& info);
  // Now, as a Local and as a UTC date and time.
  static DateTime GetCurrentTime();
  static DateTime GetCurrentTimeUtc();

  const Info& GetInfo() const { return m_info; }
  ZoneKind GetKind() const { return m_info.m_kind; }
  ValueParts GetValueParts() const { return m_info.m_parts; }
  bool IsValid() const { return m_info.m_isValid; }
  int16_t GetYear() const { return m_year; }
  uint8_t GetMonth() const { return m_month; }
  uint8_t GetDay() const { return m_day; }
  uint8_t GetHour() const { return m_hour; }
  uint8_t GetMinute() const { return m_minute; }
  uint8_t GetSecond() const { return m_second; }
  uint16_t GetMillisecond() const { return m_millisecond; }

  // The instant in Julian-day milliseconds, or as a Julian day with its fraction. Local values are
  // moved to UTC; unzoned values count as UTC; a time of day counts on 2000-01-01.
  KovraneStatus ToJulianDay(uint64_t& jdMs) const;
  KovraneStatus ToJulianDay(double& julianDay) const;
  // The instant in Unix milliseconds (negative before 1970).
  KovraneStatus ToUnixMilliseconds(int64_t& unixMs) const;
  // The milliseconds to add to UTC to get this value's wall clock: 0 unless the kind is Local;
  // positive east of Greenwich. Sets `offset` to 0 before it fails for a Local value.
  KovraneStatus ComputeOffsetToUtcInMsec(int64_t& offset) const;
  // A valid Local (not time-only) value as the same instant in UTC; anything else gives the
  // invalid value.
  DateTime ToUtc() const;
  // A valid UTC (not time-only) value as the same instant in local time; anything else gives the
  // invalid value.
  DateTime ToLocalTime() const;
  // The milliseconds of the time of day; error for an invalid or date-only value.
  KovraneStatus ToMillisecondsSinceMidnight(uint32_t& ms) const;
  // The day of the week and the day of the year (1 for January 1); Sunday and 0 for an invalid or
  // time-only value.
  DayOfWeek GetDayOfWeek() const;
  uint16_t GetDayOfYear() const;

  // Both valid with equal fields (and, unless ignoreInfo, equal kinds and value parts), or both
  // invalid.
  bool Equals(const DateTime& other, bool ignoreInfo) const;
  // Orders two instants (unzoned values count as UTC) or two times of day. Two invalid values are
  // Same; an invalid value with a valid one, or a time of day with a date, is NotComparable.
  static CompareResult Compare(const DateTime& a, const DateTime& b);

  // ISO 8601 text: "2021-03-04", "05:06:07.500", "2021-03-04T05:06:07.500" with a "Z" for UTC;
  // empty text for the invalid value.
  Utf8String ToString() const;
  // The time of day as "05:06:07.500" (the date is not shown); empty text for the invalid value.
  Utf8String ToTimestampString() const;

  // Days in the month (1 to 12) of the year.
  static uint8_t GetMaxDay(int16_t year, uint8_t month);
  static uint64_t UnixMillisecondsToJulianDay(uint64_t unixMs);
  static int64_t JulianDayToUnixMilliseconds(uint64_t jdMs);
  static uint64_t CommonEraMillisecondsToJulianDay(int64_t ceMs);
  static int64_t JulianDayToCommonEraMilliseconds(uint64_t jdMs);
  static double MsecToRationalDay(uint64_t ms);
  static uint64_t RationalDayToMsec(double days);

 private:
  Info m_info;
  int16_t m_year = 0;
  uint8_t m_month = 0;
  uint8_t m_day = 0;
  uint8_t m_hour = 0;
  uint8_t m_minute = 0;
  uint8_t m_second = 0;
  uint16_t m_millisecond = 0;
};

namespace KovraneR0200 {
using ::DateTime;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
