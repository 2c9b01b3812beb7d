/*
 * Checks DateTime against known instants, texts and calendar rules. Most tests are tables: a value
 * is built from fields, text or a Julian day, converted, and compared with the expected result.
 * Milliseconds since Julian day zero are the common scale behind comparison, Unix time and the
 * move between local time and UTC. Tests that depend on the local offset set TZ to fixed rules, so
 * the machine's own zone plays no part. Failed conversions are checked to leave their output
 * variable as it was.
 */
#include <kovrane/base/date_time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <random>
#include <string>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/time.h>
#include "log_capture.h"
#include "test_support/locale.h"

namespace {

constexpr uint64_t kDayMs = 86400000;
// Julian day 2440587.5 in milliseconds: 2440587.5 * 86400000. The half is there because Julian
// days begin at noon and the Unix epoch is at midnight.
constexpr uint64_t kUnixEpochJd = 210866760000000;

// POSIX zone rules need no zone database: central Europe and the US east coast.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// The number in such a rule counts hours west of Greenwich, so EST5 is five hours behind UTC and
// CET-1 one hour ahead. M3.2.0 means the second Sunday in March, when daylight-saving time starts.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

void UseTimeZone(const char* rules) {
  // The variable has to be set before the reload, which makes the new rules take effect.
  ASSERT_TRUE(platform::SetEnv("TZ", rules));
  platform::ReloadTimeZone();
}

DateTime Utc(int16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0,
             uint16_t ms = 0) {
  return DateTime(DateTime::Utc, y, mo, d, h, mi, s, ms);
}

DateTime LocalTime(int16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0,
                   uint16_t ms = 0) {
  return DateTime(DateTime::Local, y, mo, d, h, mi, s, ms);
}

TEST(DateTimeTest, UnixEpochAndFixedInstants) {
  const DateTime epoch = DateTime::FromUnixMilliseconds(0);
  EXPECT_TRUE(epoch.Equals(Utc(1970, 1, 1), false));
  // Starts with a value that differs from the expected 0, so a result that was never written would
  // show.
  int64_t unixMs = -1;
  ASSERT_EQ(epoch.ToUnixMilliseconds(unixMs), KovraneStatus::SUCCESS);
  EXPECT_EQ(unixMs, 0);
  double julianDay = 0;
  ASSERT_EQ(epoch.ToJulianDay(julianDay), KovraneStatus::SUCCESS);
  EXPECT_DOUBLE_EQ(julianDay, 2440587.5);

  struct Case {
    DateTime value;
    // A bare time of day counts as a time on 2000-01-01, so noon lies half a day after that date's
    // midnight. A bare date counts as its midnight.
    uint64_t jdMs;
  } cases[] = {
      {Utc(1970, 1, 1), kUnixEpochJd},
      {Utc(1, 1, 1), 148731163200000},
      {Utc(2000, 1, 1), 211813444800000},
      {Utc(-4713, 11, 24, 12), 0},
      {DateTime(2000, 1, 1), 211813444800000},
      {DateTime(12, 0, 0, 0), 211813444800000 + kDayMs / 2},
  };
  for (const Case& c : cases) {
    uint64_t jdMs = 1;
    ASSERT_EQ(c.value.ToJulianDay(jdMs), KovraneStatus::SUCCESS) << c.value.ToString();
    EXPECT_EQ(jdMs, c.jdMs) << c.value.ToString();
  }
  EXPECT_EQ(DateTime::JulianDayToCommonEraMilliseconds(148731163200000), 0);
  // One millisecond before the year 1 begins; negative input must move back from the epoch and not
  // wrap around.
  EXPECT_EQ(DateTime::CommonEraMillisecondsToJulianDay(-1), 148731163199999u);
  EXPECT_EQ(DateTime::JulianDayToUnixMilliseconds(0), -int64_t{kUnixEpochJd});
  EXPECT_EQ(DateTime::UnixMillisecondsToJulianDay(5), kUnixEpochJd + 5);
}

TEST(DateTimeTest, BeforeJulianDayZeroIsRefused) {
  // The four values fall short of Julian day zero, which is noon on -4713-11-24, by year, by
  // month, by day and by a single millisecond.
  for (const DateTime& value : {Utc(-4714, 12, 31, 23), Utc(-4713, 10, 30, 23),
                                Utc(-4713, 11, 23, 23), Utc(-4713, 11, 24, 11, 59, 59, 999)}) {
    uint64_t jdMs = 7;
    EXPECT_EQ(value.ToJulianDay(jdMs), KovraneStatus::ERROR) << value.ToString();
    // A refused conversion leaves the output alone, so the 7 must still be there.
    EXPECT_EQ(jdMs, 7u);
    // Comparison goes through the Julian day, so a value without one cannot be ordered even
    // against a valid one.
    EXPECT_EQ(DateTime::Compare(value, Utc(2000, 1, 1)), DateTime::NotComparable);
  }
  uint64_t jdMs = 7;
  EXPECT_EQ(DateTime().ToJulianDay(jdMs), KovraneStatus::ERROR);
  EXPECT_EQ(jdMs, 7u);
}

TEST(DateTimeTest, ProlepticGregorianBeforeTheCommonEra) {
  // Day counts of the proleptic Gregorian calendar: the year -100 has no February 29, the years
  // 0 and -400 have one.
  struct Case {
    DateTime value;
    uint64_t days;  // Julian day at midnight + 0.5
  } cases[] = {
      {DateTime(-600, 7, 9), 1502104},  {DateTime(-100, 3, 1), 1684595},
      {DateTime(-100, 2, 28), 1684594}, {DateTime(0, 2, 29), 1721119},
      {DateTime(-400, 2, 29), 1575022}, {DateTime(300, 3, 1), 1830692},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.value.IsValid());
    uint64_t jdMs = 0;
    ASSERT_EQ(c.value.ToJulianDay(jdMs), KovraneStatus::SUCCESS);
    // Midnight comes half a day before the noon at which the numbered day starts. For February 29
    // of the year 0 that is 1721119 - 0.5 = 1721118.5 days.
    EXPECT_EQ(jdMs, c.days * kDayMs - kDayMs / 2) << c.value.ToString();
    EXPECT_TRUE(DateTime::FromJulianDay(jdMs, DateTime::Info(DateTime::Unzoned, DateTime::DateOnly))
                    .Equals(c.value, false))
        << c.value.ToString();
  }
  // -100 and 300 divide by 100 but not by 400, so neither is a leap year; this holds on both sides
  // of the year 0.
  EXPECT_FALSE(DateTime(-100, 2, 29).IsValid());
  EXPECT_FALSE(DateTime(300, 2, 29).IsValid());
}

TEST(DateTimeTest, JulianDayRoundTrips) {
  // A fixed seed, so that a failing value turns up again on the next run.
  std::mt19937_64 random(42);
  // Up to the year 32767, the last the 16-bit year holds.
  uint64_t last = 0;
  ASSERT_EQ(Utc(32767, 12, 31, 23, 59, 59, 999).ToJulianDay(last), KovraneStatus::SUCCESS);
  // One millisecond later would be January 1 of the year 32768, which does not fit in the year
  // field, so the result must be invalid and not wrap to a negative year.
  EXPECT_FALSE(
      DateTime::FromJulianDay(last + 1, DateTime::Info(DateTime::Utc, DateTime::DateWithTime))
          .IsValid());
  std::uniform_int_distribution<uint64_t> instants(0, last);
  // Every day once, at a random time of day.
  const DateTime::Info utc(DateTime::Utc, DateTime::DateWithTime);
  std::uniform_int_distribution<uint64_t> timeOfDay(0, kDayMs - 1);
  for (uint64_t day = 0; day * kDayMs <= last; ++day) {
    // The random time may run past the last instant on the final day, so it is held at that bound.
    const uint64_t jdMs = std::min(day * kDayMs + timeOfDay(random), last);
    const DateTime value = DateTime::FromJulianDay(jdMs, utc);
    ASSERT_TRUE(value.IsValid()) << jdMs;
    uint64_t back = 0;
    ASSERT_EQ(value.ToJulianDay(back), KovraneStatus::SUCCESS);
    // Stops at the first mismatch; the loop covers over 13 million days and would otherwise flood
    // the output.
    ASSERT_EQ(back, jdMs) << value.ToString();
  }
  // A second pass draws instants from the whole range, so times of day are tried that the one draw
  // per day left out.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t jdMs = instants(random);
    const DateTime value =
        DateTime::FromJulianDay(jdMs, DateTime::Info(DateTime::Utc, DateTime::DateWithTime));
    ASSERT_TRUE(value.IsValid()) << jdMs;
    uint64_t back = 0;
    ASSERT_EQ(value.ToJulianDay(back), KovraneStatus::SUCCESS);
    ASSERT_EQ(back, jdMs) << value.ToString();
  }
}

TEST(DateTimeTest, FromJulianDayForms) {
  // Midnight plus 5 hours, 6 minutes and 7500 ms; the table shows which parts of this one instant
  // each form keeps.
  const uint64_t jdMs = 211813444800000 + 5 * 3600000 + 6 * 60000 + 7500;  // 2000-01-01 05:06:07.5
  struct Case {
    DateTime::Info info;
    // The Z appears just when both date and time are kept and the kind is Utc. An Info marked
    // invalid, or a default one, gives an invalid value and so an empty text.
    const char* text;
  } cases[] = {
      {DateTime::Info(DateTime::Utc, DateTime::DateWithTime), "2000-01-01T05:06:07.500Z"},
      {DateTime::Info(DateTime::Unzoned, DateTime::DateWithTime), "2000-01-01T05:06:07.500"},
      {DateTime::Info(DateTime::Utc, DateTime::DateOnly), "2000-01-01"},
      {DateTime::Info(DateTime::Utc, DateTime::TimeOnly), "05:06:07.500"},
      {DateTime::Info(DateTime::Utc, DateTime::DateWithTime, false), ""},
      {DateTime::Info(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::FromJulianDay(jdMs, c.info).ToString(), c.text);
  }
  const DateTime::Info utc(DateTime::Utc, DateTime::DateWithTime);
  EXPECT_EQ(DateTime::FromJulianDay(2451544.5, utc).ToString(), "2000-01-01T00:00:00.000Z");
  // Zero is the noon that opens Julian day zero, hence 12:00 and not midnight.
  EXPECT_EQ(DateTime::FromJulianDay(0.0, utc).ToString(), "-4713-11-24T12:00:00.000Z");
  EXPECT_FALSE(DateTime::FromJulianDay(-1.0, utc).IsValid());
  // 2^31 days and more make no date; nor does an instant that would wrap around.
  EXPECT_FALSE(DateTime::FromJulianDay(uint64_t{2147483648} * kDayMs - 43200000, utc).IsValid());
  EXPECT_FALSE(DateTime::FromJulianDay(UINT64_MAX, utc).IsValid());
  // One and a half days: 1.5 * 86400000.
  EXPECT_EQ(DateTime::RationalDayToMsec(1.5), 129600000u);
  EXPECT_DOUBLE_EQ(DateTime::MsecToRationalDay(129600000), 1.5);
}

TEST(DateTimeTest, MaxDay) {
  struct Case {
    int16_t year;
    uint8_t month;
    // 1900 divides by 100 but not by 400 and has 28 days in February. The years 0 and -4 follow
    // the same rule as later years and have 29.
    uint8_t days;
  } cases[] = {{2000, 2, 29}, {2024, 2, 29},  {1900, 2, 28}, {2023, 2, 28}, {2023, 1, 31},
               {2023, 4, 30}, {2023, 12, 31}, {0, 2, 29},    {-4, 2, 29}};
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::GetMaxDay(c.year, c.month), c.days) << c.year << "-" << int{c.month};
  }
}

TEST(DateTimeTest, ConstructorChecks) {
  struct Case {
    // Three arguments make a date and four a time of day. Hour 24 is accepted only as the exact
    // end of a day: any minute, second or millisecond after it makes the value invalid.
    DateTime value;
    bool valid;
  } cases[] = {
      {DateTime(2023, 2, 29), false},    {DateTime(2024, 2, 29), true},
      {DateTime(2023, 0, 1), false},     {DateTime(2023, 13, 1), false},
      {DateTime(2023, 4, 31), false},    {DateTime(2023, 4, 0), false},
      {DateTime(24, 0, 0, 0), true},     {DateTime(24, 0, 1, 0), false},
      {DateTime(24, 0, 0, 1), false},    {DateTime(23, 59, 59, 999), true},
      {DateTime(23, 60, 0, 0), false},   {DateTime(23, 0, 60, 0), false},
      {DateTime(23, 0, 0, 1000), false}, {Utc(2023, 2, 28, 24), true},
      {Utc(2023, 2, 29, 12), false},     {Utc(2023, 2, 28, 24, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.IsValid(), c.valid) << c.value.ToString();

  const DateTime invalid;
  // An invalid value still answers these queries, so the kind and parts say nothing about
  // validity.
  EXPECT_EQ(invalid.GetKind(), DateTime::Unzoned);
  EXPECT_EQ(invalid.GetValueParts(), DateTime::DateWithTime);
  const DateTime date(2021, 3, 4);
  EXPECT_EQ(date.GetKind(), DateTime::Unzoned);
  EXPECT_EQ(date.GetValueParts(), DateTime::DateOnly);
  const DateTime time(5, 6, 7, 500);
  EXPECT_EQ(time.GetValueParts(), DateTime::TimeOnly);
  // A time of day carries the date 2000-01-01, the same day its Julian day is computed from.
  EXPECT_EQ(time.GetYear(), 2000);
  EXPECT_EQ(time.GetMonth(), 1);
  EXPECT_EQ(time.GetDay(), 1);
}

TEST(DateTimeTest, FromString) {
  struct Case {
    const char* text;
    // A fraction is rounded to milliseconds but held at 999, so .9996 does not carry into the next
    // second. Without a fraction the milliseconds are 0.
    const char* expected;  // ToString of the result; "" for the invalid value
    // A numeric offset makes the value Local but does not shift it: 05:06:07+02:00 keeps 05:06:07,
    // and the offset itself is not kept in the text.
    DateTime::ZoneKind kind;
  } cases[] = {
      {"2021-03-04T05:06:07.5Z", "2021-03-04T05:06:07.500Z", DateTime::Utc},
      {"20210304", "2021-03-04", DateTime::Unzoned},
      {"2021-03-04", "2021-03-04", DateTime::Unzoned},
      {"05:06", "05:06:00.000", DateTime::Unzoned},
      {"050607", "05:06:07.000", DateTime::Unzoned},
      {"2021-03-04T05:06:07+02:00", "2021-03-04T05:06:07.000", DateTime::Local},
      {"2021-03-04 05:06-0530", "2021-03-04T05:06:00.000", DateTime::Local},
      {"20210304T0506", "2021-03-04T05:06:00.000", DateTime::Unzoned},
      {"+2021-03-04", "2021-03-04", DateTime::Unzoned},
      {"-0001-03-04", "-0001-03-04", DateTime::Unzoned},
      {"2021-03-04T05:06:07.9996", "2021-03-04T05:06:07.999", DateTime::Unzoned},
      {"2021-03-04T05:06:07.0004", "2021-03-04T05:06:07.000", DateTime::Unzoned},
      {"05:06:07.9996", "05:06:07.999", DateTime::Unzoned},
      {"24:00", "24:00:00.000", DateTime::Unzoned},
      {"2021-03-04T24:00:00Z", "2021-03-04T24:00:00.000Z", DateTime::Utc},
      {"2021-03-04T24:00:01Z", "", DateTime::Unzoned},
      {"24:00:00.001", "", DateTime::Unzoned},
      {"24:01", "", DateTime::Unzoned},
      {"2021-13-01", "", DateTime::Unzoned},
      {"2021-02-30", "", DateTime::Unzoned},
      {"2023-02-29T10:00", "", DateTime::Unzoned},
      {"T12:00", "", DateTime::Unzoned},
      {"2021-03-04T", "", DateTime::Unzoned},
      {"2021-03-04T05:06:07+24:00", "", DateTime::Unzoned},
      {" 2021-03-04", "", DateTime::Unzoned},
      {"2021-03-04 ", "", DateTime::Unzoned},
      {"12", "", DateTime::Unzoned},
      {"", "", DateTime::Unzoned},
  };
  for (const Case& c : cases) {
    const DateTime value = DateTime::FromString(c.text);
    EXPECT_EQ(value.ToString(), c.expected) << c.text;
    // Ties validity to the table: an empty expected text stands for the invalid value, whose kind
    // is Unzoned.
    EXPECT_EQ(value.IsValid(), *c.expected != '\0') << c.text;
    EXPECT_EQ(value.GetKind(), c.kind) << c.text;
  }
  EXPECT_FALSE(DateTime::FromString(nullptr).IsValid());
}

// Texts are read in one pass without recursion, however long: a long fraction reads as a short
// one does up to the bound on the text's length; beyond it the text is no date-time. Near each
// form's end a character too many or too few is invalid.
TEST(DateTimeTest, FromStringOfLongAndAlmostRightTexts) {
  // The prefix has 20 characters, so 200 digits and a zone stay within the bound while 300 digits
  // do not. The bound shows in the time-only rows: 9 + 247 = 256 characters are read, 257 are
  // refused.
  const std::string date = "2021-03-04T05:06:07.";
  struct Case {
    std::string text;
    // Each separator may be left out on its own, as in 202103-04, but none may be doubled. A
    // numeric offset needs its minutes, and the T must be a capital.
    const char* expected;
  } cases[] = {
      {date + std::string(200, '5') + "Z", "2021-03-04T05:06:07.556Z"},
      {date + "1" + std::string(200, '0') + "+02:00", "2021-03-04T05:06:07.100"},
      {std::string("05:06:07.") + std::string(247, '9'), "05:06:07.999"},
      {date + std::string(300, '5') + "Z", ""},
      {date + std::string(30000, '0') + "Z", ""},
      {std::string("05:06:07.") + std::string(248, '9'), ""},
      {std::string(100000, '1'), ""},
      {"2021-03-04T05:06:07.Z", ""},
      {"2021-03-04T05:06:7", ""},
      {"2021-03-04T05:06:077", ""},
      {"2021-03-04T05:06:07Zx", ""},
      {"2021-03-04T05:06:07+02", ""},
      {"2021-03-04T05:06:07+02:0", ""},
      {"2021-03-04T05:06:07+0200", "2021-03-04T05:06:07.000"},
      {"2021--03-04", ""},
      {"202103-04", "2021-03-04"},
      {"2021-0304T05:0607", "2021-03-04T05:06:07.000"},
      {"+-2021-03-04", ""},
      {"2021-03-04t05:06", ""},
      {"05:06:", ""},
      {"0506:07", "05:06:07.000"},
      {"05::06", ""},
  };
  for (const Case& c : cases) {
    // The message shows the first 40 characters and the length, since some texts run to 100000
    // characters.
    EXPECT_EQ(DateTime::FromString(c.text.c_str()).ToString(), c.expected)
        << c.text.substr(0, 40) << " (" << c.text.size() << " characters)";
  }
}

TEST(DateTimeTest, FromStringIgnoresTheNumericLocale) {
  // A locale with a decimal comma must not change how the fraction is read.
  ASSERT_TRUE(test_support::SetSetupLocale(LC_ALL, "de_DE.UTF-8"));
  // A reader that followed the locale would expect "07,25" and stop at the point, losing the 250
  // ms.
  EXPECT_EQ(DateTime::FromString("05:06:07.25").ToString(), "05:06:07.250");
  EXPECT_EQ(DateTime(5, 6, 7, 500).ToString(), "05:06:07.500");
  // Back to the "C" locale, because the setting is process-wide and would carry over to later
  // tests.
  std::setlocale(LC_ALL, "C");
}

TEST(DateTimeTest, TextOutput) {
  struct Case {
    DateTime value;
    // Years are padded to four digits after the sign. Local values print without a zone mark, just
    // like Unzoned ones, so their text alone does not give the kind back.
    const char* text;
    // The time part alone, without a zone; a date gives midnight and the invalid value gives an
    // empty text.
    const char* timestamp;
  } cases[] = {
      {DateTime(2021, 3, 4), "2021-03-04", "00:00:00.000"},
      {DateTime(5, 6, 7, 500), "05:06:07.500", "05:06:07.500"},
      {DateTime(DateTime::Unzoned, 2021, 3, 4, 5, 6, 7, 500), "2021-03-04T05:06:07.500",
       "05:06:07.500"},
      {LocalTime(2021, 3, 4, 5, 6, 7, 500), "2021-03-04T05:06:07.500", "05:06:07.500"},
      {Utc(2021, 3, 4, 5, 6, 7, 500), "2021-03-04T05:06:07.500Z", "05:06:07.500"},
      {Utc(-1, 1, 2, 23, 59, 59, 999), "-0001-01-02T23:59:59.999Z", "23:59:59.999"},
      {DateTime(12, 1, 1), "0012-01-01", "00:00:00.000"},
      {DateTime(), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToString(), c.text);
    EXPECT_EQ(c.value.ToTimestampString(), c.timestamp);
  }
}

TEST(DateTimeTest, DayOfWeekAndDayOfYear) {
  struct Case {
    DateTime value;
    DateTime::DayOfWeek weekday;
    // Counts from 1, so March 1 is 31 + 29 + 1 = 61 in a leap year and 60 otherwise. Times of day
    // and invalid values give 0, which tells them apart from a real Sunday.
    uint16_t dayOfYear;
  } cases[] = {
      {DateTime(2000, 1, 1), DateTime::Saturday, 1},
      {DateTime(2024, 3, 1), DateTime::Friday, 61},
      {DateTime(2023, 3, 1), DateTime::Wednesday, 60},
      {DateTime(2024, 1, 31), DateTime::Wednesday, 31},
      {DateTime(2024, 2, 29), DateTime::Thursday, 60},
      {DateTime(2023, 2, 28), DateTime::Tuesday, 59},
      {DateTime(1900, 1, 1), DateTime::Monday, 1},
      {Utc(2024, 12, 31, 23), DateTime::Tuesday, 366},
      {DateTime(5, 0, 0, 0), DateTime::Sunday, 0},
      {DateTime(), DateTime::Sunday, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.GetDayOfWeek(), c.weekday) << c.value.ToString();
    EXPECT_EQ(c.value.GetDayOfYear(), c.dayOfYear) << c.value.ToString();
  }
}

TEST(DateTimeTest, EqualsAndMillisecondsSinceMidnight) {
  const DateTime unzoned(DateTime::Unzoned, 2021, 3, 4, 5, 6, 7, 8);
  // The second argument asks to ignore the kind: the same fields match across Unzoned and Utc with
  // true, and differ with false.
  EXPECT_TRUE(unzoned.Equals(Utc(2021, 3, 4, 5, 6, 7, 8), true));
  EXPECT_FALSE(unzoned.Equals(Utc(2021, 3, 4, 5, 6, 7, 8), false));
  EXPECT_FALSE(unzoned.Equals(Utc(2021, 3, 4, 5, 6, 7, 9), true));
  // Two invalid values are equal, even when one is the default and the other came from an
  // impossible date.
  EXPECT_TRUE(DateTime().Equals(DateTime(2023, 2, 29), false));
  EXPECT_FALSE(DateTime().Equals(unzoned, true));

  uint32_t ms = 1;
  // A bare date has no time of day to count from, so it is refused like an invalid value and the
  // output stays at 1.
  EXPECT_EQ(DateTime(2021, 3, 4).ToMillisecondsSinceMidnight(ms), KovraneStatus::ERROR);
  EXPECT_EQ(DateTime().ToMillisecondsSinceMidnight(ms), KovraneStatus::ERROR);
  EXPECT_EQ(ms, 1u);
  ASSERT_EQ(unzoned.ToMillisecondsSinceMidnight(ms), KovraneStatus::SUCCESS);
  // 5 * 3600000 + 6 * 60000 + 7 * 1000 + 8.
  EXPECT_EQ(ms, 18367008u);
  ASSERT_EQ(DateTime(24, 0, 0, 0).ToMillisecondsSinceMidnight(ms), KovraneStatus::SUCCESS);
  // 24:00 gives the full length of a day, one more than the last regular millisecond, so users of
  // the result must allow for it.
  EXPECT_EQ(ms, kDayMs);
}

// Sets the Berlin rules before each test, so the test that switches to New York does not affect
// the next one.
class DateTimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTimeZone(kBerlin); }
};

TEST_F(DateTimeZoneTest, Compare) {
  struct Case {
    DateTime a;
    DateTime b;
    // Local values are compared by their UTC instant: noon in Berlin equals 10:00 UTC in July and
    // 11:00 in January. Unzoned values are taken as UTC, dates as their midnight, and 24:00 equals
    // the start of the next day. A time of day compares with another time of day, but not with a
    // date.
    DateTime::CompareResult result;
  } cases[] = {
      {Utc(2021, 3, 4), DateTime(), DateTime::NotComparable},
      {DateTime(), DateTime(2023, 2, 29), DateTime::Same},
      {DateTime(12, 0, 0, 0), DateTime(2021, 3, 4), DateTime::NotComparable},
      {DateTime(12, 0, 0, 0), DateTime(12, 0, 0, 1), DateTime::Before},
      {DateTime(24, 0, 0, 0), DateTime(23, 59, 59, 999), DateTime::After},
      {LocalTime(2021, 7, 1, 12), Utc(2021, 7, 1, 10), DateTime::Same},
      {LocalTime(2021, 1, 1, 12), Utc(2021, 1, 1, 11), DateTime::Same},
      {LocalTime(2021, 7, 1, 12), Utc(2021, 7, 1, 11), DateTime::Before},
      {DateTime(DateTime::Unzoned, 2021, 7, 1, 12, 0, 0, 0), Utc(2021, 7, 1, 12), DateTime::Same},
      {DateTime(2021, 7, 2), Utc(2021, 7, 1, 23, 59, 59, 999), DateTime::After},
      {Utc(2021, 7, 1, 24), DateTime(2021, 7, 2), DateTime::Same},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateTime::Compare(c.a, c.b), c.result) << c.a.ToString() << " " << c.b.ToString();
  }
}

TEST_F(DateTimeZoneTest, LocalAndUtc) {
  struct Case {
    DateTime local;
    DateTime utc;
    // Local time minus UTC, so it is positive east of Greenwich: 7200000 is the two hours of
    // Berlin summer time.
    int64_t offset;
  } cases[] = {
      {LocalTime(2021, 7, 1, 12), Utc(2021, 7, 1, 10), 7200000},
      {LocalTime(2021, 1, 1, 0, 30), Utc(2020, 12, 31, 23, 30), 3600000},
      {LocalTime(2021, 3, 28, 3, 30), Utc(2021, 3, 28, 1, 30), 7200000},  // just after the change
      {LocalTime(2021, 10, 31, 4), Utc(2021, 10, 31, 3), 3600000},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.local.ToUtc().Equals(c.utc, false)) << c.local.ToUtc().ToString();
    EXPECT_TRUE(c.utc.ToLocalTime().Equals(c.local, false)) << c.utc.ToLocalTime().ToString();
    int64_t offset = 0;
    ASSERT_EQ(c.local.ComputeOffsetToUtcInMsec(offset), KovraneStatus::SUCCESS);
    EXPECT_EQ(offset, c.offset);
    int64_t unixLocal = 0;
    int64_t unixUtc = 1;
    ASSERT_EQ(c.local.ToUnixMilliseconds(unixLocal), KovraneStatus::SUCCESS);
    ASSERT_EQ(c.utc.ToUnixMilliseconds(unixUtc), KovraneStatus::SUCCESS);
    // The two fields name the same instant, so Unix time must not depend on which of them it is
    // computed from.
    EXPECT_EQ(unixLocal, unixUtc);
  }
  // Every half hour of a year round trips local -> UTC -> local (the local hour that repeats in
  // October names its later instant).
  for (uint64_t unixMs = 1609459200000; unixMs < 1640995200000; unixMs += 1800000) {
    const DateTime local = DateTime::FromUnixMilliseconds(unixMs).ToLocalTime();
    const DateTime back = local.ToUtc().ToLocalTime();
    // Compares local readings and not instants: two UTC instants share one reading in the repeated
    // hour, so the first of them cannot be recovered.
    ASSERT_TRUE(back.Equals(local, false)) << local.ToString() << " " << back.ToString();
  }
  // On this night 02:30 occurs at 00:30 UTC and again at 01:30 UTC; the later one is chosen.
  EXPECT_EQ(LocalTime(2021, 10, 31, 2, 30).ToUtc().ToString(), "2021-10-31T01:30:00.000Z");

  int64_t offset = 5;
  EXPECT_EQ(Utc(2021, 7, 1).ComputeOffsetToUtcInMsec(offset), KovraneStatus::SUCCESS);
  // UTC has an offset of zero and this counts as success, so the earlier 5 is overwritten.
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(DateTime().ComputeOffsetToUtcInMsec(offset), KovraneStatus::ERROR);

  // Only Local values move to UTC, only UTC values to local time; times of day move nowhere.
  EXPECT_FALSE(Utc(2021, 7, 1).ToUtc().IsValid());
  EXPECT_FALSE(DateTime(DateTime::Unzoned, 2021, 7, 1, 0, 0, 0, 0).ToUtc().IsValid());
  EXPECT_FALSE(LocalTime(2021, 7, 1).ToLocalTime().IsValid());
  EXPECT_FALSE(DateTime(DateTime::Unzoned, 2021, 7, 1, 0, 0, 0, 0).ToLocalTime().IsValid());
  EXPECT_FALSE(DateTime(2021, 7, 1).ToLocalTime().IsValid());
  EXPECT_FALSE(DateTime(12, 0, 0, 0).ToLocalTime().IsValid());
  // An invalid result is how both moves report refusal, so callers have to check IsValid before
  // using it.
  EXPECT_FALSE(DateTime().ToUtc().IsValid());
}

TEST_F(DateTimeZoneTest, OutsideTheLocalOffsetRangeUsesTheOffsetOf2000) {
  UseTimeZone(kNewYork);
  // 2100-07-01 would be daylight-saving time; the offset of 2000-01-01 (EST, -5 h) applies.
  EXPECT_EQ(LocalTime(2100, 7, 1, 12).ToUtc().ToString(), "2100-07-01T17:00:00.000Z");
  // Summer before the range gets the winter offset as well: 12:00 + 5 h = 17:00. In 2030, inside
  // the range, daylight-saving time applies and gives 12:00 + 4 h = 16:00.
  EXPECT_EQ(LocalTime(1900, 7, 1, 12).ToUtc().ToString(), "1900-07-01T17:00:00.000Z");
  EXPECT_EQ(Utc(1900, 7, 1, 17).ToLocalTime().ToString(), "1900-07-01T12:00:00.000");
  EXPECT_EQ(LocalTime(2030, 7, 1, 12).ToUtc().ToString(), "2030-07-01T16:00:00.000Z");
  // The last second of the range still uses its own offset.
  EXPECT_EQ(DateTime::FromUnixMilliseconds(2147505247000).ToLocalTime().ToString(),
            "2038-01-19T04:14:07.000");
}

TEST_F(DateTimeZoneTest, OffsetFallbackIsLoggedAtDebug) {
  std::vector<CapturedMessage>& messages = CaptureLog(NativeLogging::DEBUG);
  // UTC and unzoned values need no offset.
  uint64_t jdMs = 0;
  ASSERT_EQ(Utc(1900, 7, 1, 12).ToJulianDay(jdMs), KovraneStatus::SUCCESS);
  ASSERT_EQ(DateTime(DateTime::Unzoned, 2100, 7, 1, 12, 0, 0, 0).ToJulianDay(jdMs),
            KovraneStatus::SUCCESS);
  // Both dates lie outside the range, yet nothing is logged, because no offset was looked up for
  // them.
  EXPECT_TRUE(messages.empty());
  // A Local value out of range looks its offset up twice.
  ASSERT_TRUE(LocalTime(1900, 1, 1, 12).ToUtc().IsValid());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].nameSpace, u"DateTime");
  EXPECT_EQ(messages[0].severity, NativeLogging::DEBUG);
  // Noon on 1900-01-01 is the start of a Julian day, hence the whole number.
  EXPECT_EQ(messages[0].text,
            u"Date [Julian Day 2415021.000000] is outside Unix epoch. Using default date in Unix "
            u"epoch (2000-01-01 00:00:00 UTC) for computing the local time zone offset.");
  // The second lookup is for the value less the one-hour offset: 1/24 of a day is about 0.041667,
  // which leaves 2415020.958333. Comparing 30 characters leaves the last, rounded digit out.
  EXPECT_EQ(messages[1].text.substr(0, 30), u"Date [Julian Day 2415020.95833");
}

TEST_F(DateTimeZoneTest, OffsetFallbackIsSilentAboveDebug) {
  std::vector<CapturedMessage>& messages = CaptureLog(NativeLogging::INFO);
  ASSERT_TRUE(LocalTime(2100, 1, 1, 12).ToUtc().IsValid());
  // The same fallback happens here, but its message lies below the INFO threshold, so nothing is
  // recorded.
  EXPECT_TRUE(messages.empty());
}

TEST_F(DateTimeZoneTest, CurrentTime) {
  const DateTime utc = DateTime::GetCurrentTimeUtc();
  const DateTime local = DateTime::GetCurrentTime();
  EXPECT_EQ(utc.GetKind(), DateTime::Utc);
  EXPECT_EQ(local.GetKind(), DateTime::Local);
  int64_t utcMs = 0;
  int64_t localMs = 0;
  ASSERT_EQ(utc.ToUnixMilliseconds(utcMs), KovraneStatus::SUCCESS);
  ASSERT_EQ(local.ToUnixMilliseconds(localMs), KovraneStatus::SUCCESS);
  // A lower bound in November 2023, which a clock that was never set would miss.
  EXPECT_GT(utcMs, 1700000000000);
  // The clock is read twice, so the values may differ a little. One minute of tolerance is far
  // less than Berlin's offset of at least an hour, so a forgotten conversion would still show.
  EXPECT_NEAR(static_cast<double>(localMs), static_cast<double>(utcMs), 60000.0);
}

}  // namespace
