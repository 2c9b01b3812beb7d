/*
 * Converts between calendar fields, text, Julian days, Unix time and the host's local time, with
 * milliseconds since Julian day 0 as the common measure. ToJulianDayMs turns a value's fields into
 * that count and moves a Local value to UTC; FromJulianDayMs splits a count back into fields, and
 * LocalOffsetAt gives both the zone offset. Text goes through DateScanner into Fields, and the
 * constructors then check those against the calendar. A conversion that fails yields a
 * default-constructed DateTime or an ERROR status.
 */
#include <kovrane/base/date_time.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <kovrane/base/time_utilities.h>
#include "base_log.h"

namespace {

constexpr uint64_t kDayMs = 86400000;
// Julian day 2440587.5 (1970-01-01, midnight UTC) times kDayMs; the half is there because Julian
// days begin at noon.
constexpr uint64_t kUnixEpochJd = 210866760000000;
// Julian day 1721425.5, the midnight that begins 0001-01-01.
constexpr uint64_t kCommonEraJd = 148731163200000;
// Julian day 2451544.5, the midnight that begins 2000-01-01; LocalOffsetAt falls back to it.
constexpr uint64_t kFallbackDateJd = 211813444800000;
// Unix milliseconds whose own local offset is used: 2^31 - 1 seconds plus 6 hours.
constexpr uint64_t kLocalOffsetRangeEndUnixMs = 2147505247000;
// Julian days from which no calendar date is made: 2^31 days.
constexpr uint64_t kConversionLimitMs = uint64_t{2147483648} * kDayMs;

// Rounds toward minus infinity, where C++ division rounds toward zero; b must not be 0.
template <typename T>
T FloorDiv(T a, T b) {
  // For -4713 / 100 the quotient is -47 with a remainder and unlike signs, so the result is -48.
  const T q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The Gregorian rule on the signed year (the year -100 is no leap year, 0 and -400 are).
bool IsLeapYear(int16_t year) {
  const int y = year;
  // A remainder of a negative year may be negative, but the tests against 0 hold for either sign.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// GetMaxDay returns 0 for a bad month, so no day passes with one.
bool IsValidDate(int16_t year, uint8_t month, uint8_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DateTime::GetMaxDay(year, month);
}

// Hour 24 is allowed only as 24:00:00.000, the end of the day.
bool IsValidTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t millisecond) {
  if (hour > 24 || minute >= 60 || second >= 60 || millisecond >= 1000) return false;
  return hour < 24 || (minute == 0 && second == 0 && millisecond == 0);
}

// Calendar fields to Julian-day milliseconds (Meeus); false before Julian day 0.
bool CalendarToJulianDay(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                         uint8_t second, uint16_t millisecond, uint64_t& jdMs) {
  if (year < -4713) return false;
  // Julian day 0 begins at noon on November 24 of the year -4713, counting a year 0. Those fields
  // give j = 1524, so midnight lies at -43200 seconds and the 12 hours bring the result to exactly
  // 0.
  if (year == -4713) {
    if (month < 11) return false;
    if (month == 11 && day < 24) return false;
    if (month == 11 && day == 24 && hour < 12) return false;
  }
  int16_t y = year;
  int m = month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (month <= 2) {
    y = static_cast<int16_t>(year - 1);
    m = month + 12;
  }
  // Floor divisions: truncating ones put dates before the year -100 off by a day.
  const int a = FloorDiv<int>(y, 100);
  const int b = 2 - a + FloorDiv<int>(a, 4);
  // For 2000-01-01, y = 1999, m = 13, a = 19 and b = -13, so j = 2452653 + 428 + 1 - 13 = 2453069,
  // and midnight is 2451545 days less 43200 seconds. The checks above keep y + 4716 at 3 or more,
  // so truncating is the same as flooring.
  const int64_t j = static_cast<int64_t>(std::trunc(365.25 * (y + 4716))) +
                    static_cast<int64_t>(std::trunc(30.6001 * (m + 1))) + day + b;
  // (J - 1524.5) * 86400 is a whole number: compute it in integers.
  const int64_t midnightSeconds = (j - 1524) * 86400 - 43200;
  // Hour 24 needs no case of its own: it adds a whole day and gives the next day's midnight.
  const int64_t result =
      (midnightSeconds + hour * 3600 + minute * 60 + second) * 1000 + millisecond;
  if (result < 0) return false;
  jdMs = static_cast<uint64_t>(result);
  return true;
}

// Tells the "DateTime" logger (at DEBUG) that the instant uses the offset of 2000-01-01.
void LogOutsideLocalOffsetRange(uint64_t jdMs) {
  if (!base_log::IsEnabled("DateTime", base_log::kDebug)) return;
  base_log::Printf("DateTime", base_log::kDebug,
                   "Date [Julian Day %f] is outside Unix epoch. Using default date in Unix epoch "
                   "(2000-01-01 00:00:00 UTC) for computing the local time zone offset.",
                   static_cast<double>(jdMs) / 86400000.0);
}

// UTC minus local wall clock at the instant jdMs (negative east of Greenwich).
bool LocalOffsetAt(uint64_t jdMs, int64_t& offset) {
  uint64_t u;
  if (jdMs >= kUnixEpochJd && jdMs - kUnixEpochJd <= kLocalOffsetRangeEndUnixMs) {
    // The calendar fields read back below carry no milliseconds, so the instant is cut to a whole
    // second; otherwise its milliseconds would leak into the offset.
    u = jdMs - jdMs % 1000;
  } else {
    LogOutsideLocalOffsetRange(jdMs);
    u = kFallbackDateJd;
  }
  std::tm local{};
  if (KvTimeUtilities::ConvertUnixMillisToLocalTime(local, u - kUnixEpochJd) !=
      KovraneStatus::SUCCESS) {
    return false;
  }
  uint64_t wallClock;
  if (!CalendarToJulianDay(
          static_cast<int16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
          static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_hour),
          static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_sec), 0, wallClock)) {
    return false;
  }
  // In a zone two hours ahead of UTC the wall clock reads 7200000 ms more than u, so the offset is
  // -7200000.
  offset = static_cast<int64_t>(u) - static_cast<int64_t>(wallClock);
  return true;
}

// The value's fields as Julian-day milliseconds, optionally moving a Local value to UTC.
bool ToJulianDayMs(const DateTime& value, bool moveLocalToUtc, uint64_t& jdMs) {
  if (!value.IsValid()) return false;
  uint64_t fields;
  if (!CalendarToJulianDay(value.GetYear(), value.GetMonth(), value.GetDay(), value.GetHour(),
                           value.GetMinute(), value.GetSecond(), value.GetMillisecond(), fields)) {
    return false;
  }
  if (moveLocalToUtc && value.GetKind() == DateTime::Local) {
    // The offset depends on the UTC instant, which is not known yet, so it is looked up twice:
    // first as if the fields were UTC, then at the instant this gives. Say clocks go from UTC+1 to
    // UTC+2 at 01:00 UTC. Local 01:30 read as UTC falls after the change and gives -2 h, hence
    // 23:30 UTC; there the offset is -1 h, and the result is the right 00:30 UTC.
    int64_t first;
    if (!LocalOffsetAt(fields, first)) return false;
    int64_t second;
    // A sum below zero wraps to a huge count, which LocalOffsetAt takes as out of range and
    // answers with the fallback date's offset.
    if (!LocalOffsetAt(static_cast<uint64_t>(static_cast<int64_t>(fields) + first), second)) {
      return false;
    }
    const int64_t utc = static_cast<int64_t>(fields) + second;
    if (utc < 0) return false;  // before Julian day 0
    fields = static_cast<uint64_t>(utc);
  }
  jdMs = fields;
  return true;
}

// Splits a count into the parts that `info` asks for. With applyLocalZone and kind Local, jdMs is
// a UTC instant and is first moved to the wall clock.
DateTime FromJulianDayMs(uint64_t jdMs, const DateTime::Info& info, bool applyLocalZone) {
  if (!info.IsValid()) return DateTime();
  if (applyLocalZone && info.GetKind() == DateTime::Local) {
    int64_t offset;
    if (!LocalOffsetAt(jdMs, offset)) return DateTime();
    jdMs -= static_cast<uint64_t>(offset);  // modular: a wrap lands beyond the limit below
  }
  // Julian days begin at noon; an instant that would wrap around names no date.
  if (jdMs > UINT64_MAX - 43200000) return DateTime();
  const uint64_t t = jdMs + 43200000;
  int64_t year = 2000;
  int64_t month = 1;
  int64_t day = 1;
  if (info.GetValueParts() != DateTime::TimeOnly) {
    if (t >= kConversionLimitMs) return DateTime();
    // Traced for 2000-01-01 00:00: z = 2451545, alpha = 15, b = 2453082, c = 6715, dd = 2452653, e
    // = 14, which gives day 429 - 428 = 1, month 1 and year 2000.
    const int64_t z = static_cast<int64_t>(t / kDayMs);
    // Floor, not truncation: before the year 400 truncation gives February 29 of years that
    // have none.
    const int64_t alpha =
        static_cast<int64_t>(std::floor((static_cast<double>(z) - 1867216.25) / 36524.25));
    const int64_t b = z + alpha - FloorDiv<int64_t>(alpha, 4) + 1525;
    const int64_t c = static_cast<int64_t>(std::trunc((static_cast<double>(b) - 122.1) / 365.25));
    const int64_t dd = static_cast<int64_t>(std::trunc(365.25 * static_cast<double>(c)));
    const int64_t e = static_cast<int64_t>(std::trunc(static_cast<double>(b - dd) / 30.6001));
    day = b - dd - static_cast<int64_t>(std::trunc(30.6001 * static_cast<double>(e)));
    // e runs from 4 for March to 13 for December, then 14 and 15 for January and February, which
    // belong to the next calendar year; hence the two cases here and for the year.
    month = e < 14 ? e - 1 : e - 13;
    year = month > 2 ? c - 4716 : c - 4715;
    // The day limit above still lets through years in the millions, which the int16_t casts below
    // would garble.
    if (year < INT16_MIN || year > INT16_MAX) return DateTime();
    // Date-only and time-only results come from constructors that set the kind to Unzoned,
    // whatever kind `info` has.
    if (info.GetValueParts() == DateTime::DateOnly) {
      return DateTime(static_cast<int16_t>(year), static_cast<uint8_t>(month),
                      static_cast<uint8_t>(day));
    }
  }
  // t counts from a midnight, so the remainder is the time of day, always below 24:00.
  const uint64_t r = t % kDayMs;
  const uint64_t s = r / 1000;
  const auto millisecond = static_cast<uint16_t>(r % 1000);
  const auto second = static_cast<uint8_t>(s % 60);
  const auto minute = static_cast<uint8_t>((s / 60) % 60);
  const auto hour = static_cast<uint8_t>(s / 3600);
  if (info.GetValueParts() == DateTime::TimeOnly) {
    return DateTime(hour, minute, second, millisecond);
  }
  return DateTime(info.GetKind(), static_cast<int16_t>(year), static_cast<uint8_t>(month),
                  static_cast<uint8_t>(day), hour, minute, second, millisecond);
}

// Milliseconds of a fraction such as ".5" (read without the host's locale); 1000 becomes 999.
uint16_t FractionToMilliseconds(std::string_view fraction) {
  if (fraction.empty()) return 0;
  double value = 0;
  std::from_chars(fraction.data(), fraction.data() + fraction.size(), value);
  // Rounds to the nearest millisecond: ".5" gives 500. ".9996" would round to 1000 and is held at
  // 999, so that no carry into the seconds is needed.
  const auto ms = static_cast<int>(value * 1000 + 0.5);
  return static_cast<uint16_t>(ms >= 1000 ? 999 : ms);
}

// Longer text is no date or time (the longest of the forms with a 9-digit fraction has 36
// characters).
constexpr size_t kMaxDateTimeText = 256;

// The fields FromString reads.
struct Fields {
  // Parts that the text leaves out, such as seconds, keep these defaults.
  int year = 0, month = 0, day = 0;
  bool time = false;
  int hour = 0, minute = 0, second = 0;
  std::string_view fraction;  // with its point; empty without one
  DateTime::ZoneKind kind = DateTime::Unzoned;
};

// Reads the forms of FromString from left to right, looking at each character once. Every choice
// in them is made by the next character alone (an optional "-" or ":" before a field of digits, a
// field of seconds or a zone), so no step is ever taken back: the result is that of matching the
// forms as regular expressions, "([+-]?\d{4})-?(1[0-2]|0[1-9])-?(3[0-1]|0[1-9]|[1-2]\d)" then
// optionally "[T ]", the time below and "(Z|[+-](?:2[0-3]|[0-1]\d):?[0-5]\d)?" for a date, and
// "(2[0-4]|[0-1]\d):?([0-5]\d)(?::?([0-5]\d)(\.\d+)?)?" for a time.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  // May leave `f` partly filled when it fails. Days are checked against 1 to 31 only; the DateTime
  // constructor applies the length of the month.
  bool Date(Fields& f) {
    const bool negative = Peek() == '-';
    if (Peek() == '+' || negative) ++at_;
    if (!Digits(4, f.year)) return false;
    if (negative) f.year = -f.year;
    // The result is ignored because the separator is optional, and each one on its own:
    // "2024-0131" reads like "2024-01-31".
    Take('-');
    if (!Field(1, 12, f.month)) return false;
    Take('-');
    if (!Field(1, 31, f.day)) return false;
    if (End()) return true;
    if (!Take('T') && !Take(' ')) return false;
    f.time = true;
    if (!Time(f)) return false;
    if (Take('Z')) {
      f.kind = DateTime::Utc;
    } else if (Peek() == '+' || Peek() == '-') {
      // A numeric zone is checked for form and range and sets the kind to Local; its hours and
      // minutes are not stored in `f`.
      ++at_;
      int hours = 0, minutes = 0;
      if (!Field(0, 23, hours)) return false;
      Take(':');
      if (!Field(0, 59, minutes)) return false;
      f.kind = DateTime::Local;
    }
    // Leftover characters make the whole text fail.
    return End();
  }

  bool TimeOfDay(Fields& f) { return Time(f) && End(); }

 private:
  // Hour and minute, then optionally seconds with a fraction.
  bool Time(Fields& f) {
    if (!Field(0, 24, f.hour)) return false;
    Take(':');
    if (!Field(0, 59, f.minute)) return false;
    // Without a colon or digit here the seconds stay 0 and the caller judges what follows. Once a
    // colon is there, two digits must come after it, so "12:30:" fails.
    if (Peek() != ':' && !IsDigit(Peek())) return true;
    Take(':');
    if (!Field(0, 59, f.second)) return false;
    // A point with no digit after it is left unread, and the End test of Date or TimeOfDay then
    // rejects the text.
    if (Peek() != '.' || !IsDigit(PeekAt(1))) return true;
    // Starts at the point, because FractionToMilliseconds needs it to read the digits as a
    // fraction.
    const size_t from = at_++;
    while (IsDigit(Peek())) ++at_;
    f.fraction = text_.substr(from, at_ - from);
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Gives a zero character past the end, so callers can look ahead without checking the length.
  char PeekAt(size_t ahead) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
  char Peek() const { return PeekAt(0); }
  bool End() const { return at_ == text_.size(); }
  bool Take(char c) {
    if (Peek() != c || End()) return false;
    ++at_;
    return true;
  }
  // `count` decimal digits.
  bool Digits(int count, int& value) {
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (!IsDigit(Peek())) return false;
      value = value * 10 + (text_[at_++] - '0');
    }
    return true;
  }
  // Two decimal digits whose value lies in [lo, hi].
  bool Field(int lo, int hi, int& value) { return Digits(2, value) && value >= lo && value <= hi; }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

// Fields that name no real date return before any member is assigned, as in the other
// constructors.
DateTime::DateTime(int16_t year, uint8_t month, uint8_t day) {
  if (!IsValidDate(year, month, day)) return;
  m_info = Info(Unzoned, DateOnly, true);
  m_year = year;
  m_month = month;
  m_day = day;
}

DateTime::DateTime(ZoneKind kind, int16_t year, uint8_t month, uint8_t day, uint8_t hour,
                   uint8_t minute, uint8_t second, uint16_t millisecond) {
  if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second, millisecond)) return;
  m_info = Info(kind, DateWithTime, true);
  m_year = year;
  m_month = month;
  m_day = day;
  m_hour = hour;
  m_minute = minute;
  m_second = second;
  m_millisecond = millisecond;
}

DateTime::DateTime(uint8_t hour, uint8_t minute, uint8_t second, uint16_t millisecond) {
  if (!IsValidTime(hour, minute, second, millisecond)) return;
  m_info = Info(Unzoned, TimeOnly, true);
  // A time of day carries the date 2000-01-01, so two such values differ in their clock fields
  // only and ToJulianDay has a real date to work with.
  m_year = 2000;
  m_month = 1;
  m_day = 1;
  m_hour = hour;
  m_minute = minute;
  m_second = second;
  m_millisecond = millisecond;
}

DateTime DateTime::FromString(const char* text) {
  if (text == nullptr || *text == '\0') return DateTime();
  // Looks at no more than one byte past the limit, enough to tell that a text is too long.
  const size_t length = strnlen(text, kMaxDateTimeText + 1);
  if (length > kMaxDateTimeText) return DateTime();
  const std::string_view whole(text, length);
  Fields f;
  // A text that scans as a date is settled here: 2023-02-30 passes the scanner, is refused by the
  // constructor and is not tried as a time.
  if (DateScanner(whole).Date(f)) {
    const auto year = static_cast<int16_t>(f.year);
    const auto month = static_cast<uint8_t>(f.month);
    const auto day = static_cast<uint8_t>(f.day);
    if (!f.time) return DateTime(year, month, day);
    return DateTime(f.kind, year, month, day, static_cast<uint8_t>(f.hour),
                    static_cast<uint8_t>(f.minute), static_cast<uint8_t>(f.second),
                    FractionToMilliseconds(f.fraction));
  }
  // The failed date scan may have written some fields already.
  f = Fields();
  if (DateScanner(whole).TimeOfDay(f)) {
    return DateTime(static_cast<uint8_t>(f.hour), static_cast<uint8_t>(f.minute),
                    static_cast<uint8_t>(f.second), FractionToMilliseconds(f.fraction));
  }
  return DateTime();
}

DateTime DateTime::FromUnixMilliseconds(uint64_t unixMs) {
  return FromJulianDayMs(UnixMillisecondsToJulianDay(unixMs), Info(Utc, DateWithTime, true), true);
}

DateTime DateTime::FromJulianDay(uint64_t jdMs, const Info& info) {
  return FromJulianDayMs(jdMs, info, true);
}

DateTime DateTime::FromJulianDay(double julianDay, const Info& info) {
  if (!(julianDay >= 0)) return DateTime();  // before Julian day 0, or NaN
  return FromJulianDayMs(RationalDayToMsec(julianDay), info, true);
}

DateTime DateTime::GetCurrentTime() {
  return FromJulianDayMs(UnixMillisecondsToJulianDay(KvTimeUtilities::GetCurrentTimeAsUnixMillis()),
                         Info(Local, DateWithTime, true), true);
}

DateTime DateTime::GetCurrentTimeUtc() {
  return FromUnixMilliseconds(KvTimeUtilities::GetCurrentTimeAsUnixMillis());
}

// Fields of a Local value are moved to UTC first, Unzoned ones are taken as they stand; jdMs is
// untouched on failure.
KovraneStatus DateTime::ToJulianDay(uint64_t& jdMs) const {
  return ToJulianDayMs(*this, true, jdMs) ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}

KovraneStatus DateTime::ToJulianDay(double& julianDay) const {
  uint64_t jdMs;
  if (!ToJulianDayMs(*this, true, jdMs)) return KovraneStatus::ERROR;
  julianDay = MsecToRationalDay(jdMs);
  return KovraneStatus::SUCCESS;
}

// Negative for instants before 1970.
KovraneStatus DateTime::ToUnixMilliseconds(int64_t& unixMs) const {
  uint64_t jdMs;
  if (!ToJulianDayMs(*this, true, jdMs)) return KovraneStatus::ERROR;
  unixMs = JulianDayToUnixMilliseconds(jdMs);
  return KovraneStatus::SUCCESS;
}

// Local minus UTC, the opposite sign of LocalOffsetAt: two hours ahead of UTC gives 7200000.
// Values that are not Local give 0 with SUCCESS.
KovraneStatus DateTime::ComputeOffsetToUtcInMsec(int64_t& offset) const {
  if (!IsValid()) return KovraneStatus::ERROR;
  offset = 0;
  if (GetKind() != Local) return KovraneStatus::SUCCESS;
  uint64_t wallClock;
  uint64_t utc;
  if (!ToJulianDayMs(*this, false, wallClock) || !ToJulianDayMs(*this, true, utc)) {
    return KovraneStatus::ERROR;
  }
  offset = static_cast<int64_t>(wallClock) - static_cast<int64_t>(utc);
  return KovraneStatus::SUCCESS;
}

// Takes Local values only; one that is already Utc, or Unzoned, gives a default DateTime.
DateTime DateTime::ToUtc() const {
  if (!IsValid() || GetKind() != Local || GetValueParts() == TimeOnly) return DateTime();
  uint64_t jdMs;
  if (!ToJulianDayMs(*this, true, jdMs)) return DateTime();
  return FromJulianDayMs(jdMs, Info(Utc, DateWithTime, true), false);
}

DateTime DateTime::ToLocalTime() const {
  if (!IsValid() || GetKind() != Utc || GetValueParts() == TimeOnly) return DateTime();
  uint64_t jdMs;
  if (!ToJulianDayMs(*this, true, jdMs)) return DateTime();
  // The value is Utc, so the count above was not shifted; the move to the wall clock happens here,
  // through the Local kind.
  return FromJulianDayMs(jdMs, Info(Local, DateWithTime, true), true);
}

KovraneStatus DateTime::ToMillisecondsSinceMidnight(uint32_t& ms) const {
  if (!IsValid() || GetValueParts() == DateOnly) return KovraneStatus::ERROR;
  // At most 86400000, for 24:00, which fits easily in 32 bits.
  ms = (uint32_t{m_hour} * 3600 + uint32_t{m_minute} * 60 + m_second) * 1000 + m_millisecond;
  return KovraneStatus::SUCCESS;
}

DateTime::DayOfWeek DateTime::GetDayOfWeek() const {
  if (!IsValid() || GetValueParts() == TimeOnly) return Sunday;
  static constexpr int kMonthTable[12] = {0, 3, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5};
  const int y = m_year;
  // For 2000-01-01: 0 + 1 + 2000 + 500 - 20 + 5 - 1 = 2485, plus 6 for a leap January makes 2491,
  // and 2491 % 7 = 6, a Saturday when Sunday is 0.
  int d = kMonthTable[m_month - 1] + m_day + y + y / 4 - y / 100 + y / 400 - 1;
  // The sum already counts this year's leap day, which January and February have not reached, so
  // both step back one day; adding 6 is the same modulo 7.
  if (y > 0 && IsLeapYear(m_year)) {
    if (m_month == 1) d += 6;
    if (m_month == 2) d -= 1;
  }
  return static_cast<DayOfWeek>(d % 7);
}

uint16_t DateTime::GetDayOfYear() const {
  if (!IsValid() || GetValueParts() == TimeOnly) return 0;
  uint16_t result = m_day;
  // March 1, 2024 gives 1 + 31 + 29 = 61.
  for (uint8_t m = 1; m < m_month; ++m) result += GetMaxDay(m_year, m);
  return result;
}

// Compares fields, not instants: 24:00 and 00:00 of the next day are unequal here, though Compare
// calls them Same. Two invalid values are equal.
bool DateTime::Equals(const DateTime& other, bool ignoreInfo) const {
  if (!IsValid() || !other.IsValid()) return IsValid() == other.IsValid();
  if (!ignoreInfo && (GetKind() != other.GetKind() || GetValueParts() != other.GetValueParts())) {
    return false;
  }
  return m_year == other.m_year && m_month == other.m_month && m_day == other.m_day &&
         m_hour == other.m_hour && m_minute == other.m_minute && m_second == other.m_second &&
         m_millisecond == other.m_millisecond;
}

DateTime::CompareResult DateTime::Compare(const DateTime& a, const DateTime& b) {
  if (!a.IsValid() || !b.IsValid()) {
    return a.IsValid() == b.IsValid() ? Same : NotComparable;
  }
  int64_t difference;
  if (a.GetValueParts() == TimeOnly || b.GetValueParts() == TimeOnly) {
    // A time of day has no place on the calendar, so it compares only with another time of day.
    if (a.GetValueParts() != b.GetValueParts()) return NotComparable;
    uint32_t msA;
    uint32_t msB;
    a.ToMillisecondsSinceMidnight(msA);
    b.ToMillisecondsSinceMidnight(msB);
    difference = static_cast<int64_t>(msA) - static_cast<int64_t>(msB);
  } else {
    uint64_t jdA;
    uint64_t jdB;
    // Local values are compared by their UTC instant, Unzoned ones as if their fields were UTC.
    if (!ToJulianDayMs(a, true, jdA) || !ToJulianDayMs(b, true, jdB)) return NotComparable;
    difference = static_cast<int64_t>(jdA) - static_cast<int64_t>(jdB);
  }
  if (difference < 0) return Before;
  return difference == 0 ? Same : After;
}

Utf8String DateTime::ToString() const {
  Utf8String text;
  if (!IsValid()) return text;
  // Joined into one number so that %06.3lf prints both: 5 seconds and 250 ms become "05.250".
  const double seconds = m_second + m_millisecond / 1000.0;
  switch (GetValueParts()) {
    case DateOnly:
      text.Sprintf("%.4hi-%.2hhu-%.2hhu", m_year, m_month, m_day);
      break;
    case TimeOnly:
      text.Sprintf("%.2hhu:%.2hhu:%06.3lf", m_hour, m_minute, seconds);
      break;
    default:
      // Only Utc gets a suffix. A Local value prints like an Unzoned one, so FromString reads its
      // text back as Unzoned.
      text.Sprintf("%.4hi-%.2hhu-%.2hhuT%.2hhu:%.2hhu:%06.3lf%s", m_year, m_month, m_day, m_hour,
                   m_minute, seconds, GetKind() == Utc ? "Z" : "");
      break;
  }
  return text;
}

// Prints the clock fields whatever parts the value has, without date or zone.
Utf8String DateTime::ToTimestampString() const {
  Utf8String text;
  if (!IsValid()) return text;
  text.Sprintf("%.2d:%.2d:%.2d.%.3d", m_hour, m_minute, m_second, m_millisecond);
  return text;
}

uint8_t DateTime::GetMaxDay(int16_t year, uint8_t month) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index below; callers see 0 as "no such month".
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

uint64_t DateTime::UnixMillisecondsToJulianDay(uint64_t unixMs) { return unixMs + kUnixEpochJd; }

int64_t DateTime::JulianDayToUnixMilliseconds(uint64_t jdMs) {
  // The unsigned difference wraps for counts before the epoch, and the cast turns it into the
  // negative number meant.
  return static_cast<int64_t>(jdMs - kUnixEpochJd);
}

uint64_t DateTime::CommonEraMillisecondsToJulianDay(int64_t ceMs) {
  // A negative ceMs wraps in the cast and the addition wraps it back, as long as the sum is not
  // before Julian day 0.
  return static_cast<uint64_t>(ceMs) + kCommonEraJd;
}

int64_t DateTime::JulianDayToCommonEraMilliseconds(uint64_t jdMs) {
  return static_cast<int64_t>(jdMs - kCommonEraJd);
}

double DateTime::MsecToRationalDay(uint64_t ms) { return static_cast<double>(ms) / 86400000.0; }

uint64_t DateTime::RationalDayToMsec(double days) {
  // The added 0.5 rounds to the nearest millisecond. Around the year 2000 a double in days has
  // steps of about 0.04 ms, so a count that went through MsecToRationalDay comes back unchanged.
  const double ms = days * 1000 * 86400 + 0.5;
  // Out of the unsigned range (or NaN) the conversion is undefined: clamp to the ends.
  if (!(ms >= 0)) return 0;
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}
