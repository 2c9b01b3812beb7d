/*
 * Checks conversions between Unix time, FILETIME, std::tm, local time, DateTime and steady time
 * points, mostly against fixed instants with known results. Local time tests first set a fixed
 * time zone rule. Conversions between DateTime and KvTimePoint need a clock that gives both times
 * for the same moment, so a clock that stands still makes their results exact. The installed clock
 * is shared by the whole process, so the test that replaces it also has to put the former state
 * back.
 */
#include <kovrane/base/time_utilities.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <thread>

#include <kovrane/base/clock.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/time.h>

namespace {

// POSIX rule form: one hour ahead of UTC, and two from the last Sunday in March to the last Sunday
// in October. Spelling out the rule avoids looking up a zone by name.
constexpr const char* kBerlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class TimeUtilitiesZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::SetEnv("TZ", kBerlinZone));
    // The new TZ value has to be set before the zone is loaded again.
    platform::ReloadTimeZone();
  }
};

TEST(TimeUtilitiesTest, Filetimes) {
  FILETIME fileTime{};
  // Takes seconds, while the way back gives milliseconds. Zero gives the number of 100 ns ticks
  // from 1601, where FILETIME starts, to 1970.
  KvTimeUtilities::ConvertUnixTimeToFiletime(fileTime, 0);
  EXPECT_EQ((uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime,
            116444736000000000u);
  KvTimeUtilities::ConvertUnixTimeToFiletime(fileTime, 1577836800);  // 2020-01-01
  EXPECT_DOUBLE_EQ(KvTimeUtilities::ConvertFiletimeToUnixMillisDouble(fileTime), 1577836800000.0);
  // Whole milliseconds: 9999 ticks of 100 ns are dropped.
  const uint64_t ticks = 116444736000000000u + 15 * 10000 + 9999;
  fileTime = {static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  EXPECT_DOUBLE_EQ(KvTimeUtilities::ConvertFiletimeToUnixMillisDouble(fileTime), 15.0);
}

TEST(TimeUtilitiesTest, BrokenDownUtcTime) {
  std::tm utc{};
  // The instant is 2021-03-04 05:06:07.500 UTC. std::tm counts years from 1900 and months from 0,
  // hence 121 and 2. It has no field for the half second, so the way back ends in 000.
  ASSERT_EQ(KvTimeUtilities::ConvertUnixMillisToTm(utc, 1614834367500), KovraneStatus::SUCCESS);
  EXPECT_EQ(utc.tm_year, 121);
  EXPECT_EQ(utc.tm_mon, 2);
  EXPECT_EQ(utc.tm_mday, 4);
  EXPECT_EQ(utc.tm_hour, 5);
  EXPECT_EQ(utc.tm_min, 6);
  EXPECT_EQ(utc.tm_sec, 7);
  EXPECT_EQ(KvTimeUtilities::ConvertTmToUnixMillis(utc), 1614834367000u);

  // Out of the range of the 64-bit time functions (after 3000-12-31 23:59:59).
  std::tm untouched{};
  // A marker value: a failed conversion must leave the output as it was.
  untouched.tm_year = 77;
  EXPECT_EQ(KvTimeUtilities::ConvertUnixMillisToTm(untouched, 32535216000000),
            KovraneStatus::ERROR);
  EXPECT_EQ(untouched.tm_year, 77);
  // One millisecond less than the rejected value is still accepted, and falls in the year 3000.
  EXPECT_EQ(KvTimeUtilities::ConvertUnixMillisToTm(utc, 32535215999999), KovraneStatus::SUCCESS);
  EXPECT_EQ(utc.tm_year, 1100);

  std::tm before1970{};
  before1970.tm_year = 69;
  before1970.tm_mday = 31;
  before1970.tm_mon = 11;
  // Midnight on 1969-12-31 would be -86400000. The result is -1 second in milliseconds instead,
  // wrapped round in the unsigned type.
  EXPECT_EQ(KvTimeUtilities::ConvertTmToUnixMillis(before1970), static_cast<uint64_t>(-1000));
  // Fields out of their range carry over: month 12 of 2020 is January 2021.
  std::tm carried{};
  carried.tm_year = 120;
  carried.tm_mon = 12;
  carried.tm_mday = 1;
  EXPECT_EQ(KvTimeUtilities::ConvertTmToUnixMillis(carried), 1609459200000u);
}

TEST_F(TimeUtilitiesZoneTest, LocalTime) {
  std::tm local{};
  ASSERT_EQ(
      KvTimeUtilities::ConvertUnixMillisToLocalTime(local, 1625140800000),  // 2021-07-01 12:00Z
      KovraneStatus::SUCCESS);
  EXPECT_EQ(local.tm_hour, 14);
  EXPECT_EQ(local.tm_isdst, 1);

  uint64_t unixMs = 1625140800123;
  ASSERT_EQ(KvTimeUtilities::AdjustUnixMillisForLocalTime(unixMs), KovraneStatus::SUCCESS);
  // The offset is added in place and the 123 ms stay: two hours in July, one hour in January
  // below.
  EXPECT_EQ(unixMs, 1625140800123u + 7200000);
  unixMs = 1609459200000;  // 2021-01-01 00:00Z
  ASSERT_EQ(KvTimeUtilities::AdjustUnixMillisForLocalTime(unixMs), KovraneStatus::SUCCESS);
  EXPECT_EQ(unixMs, 1609459200000u + 3600000);

  unixMs = 32535216000000;
  // The upper limit is the same as for UTC, and the value passed in stays unchanged on failure.
  EXPECT_EQ(KvTimeUtilities::AdjustUnixMillisForLocalTime(unixMs), KovraneStatus::ERROR);
  EXPECT_EQ(unixMs, 32535216000000u);
  EXPECT_EQ(KvTimeUtilities::ConvertUnixMillisToLocalTime(local, 32535216000000),
            KovraneStatus::ERROR);
}

TEST(TimeUtilitiesTest, DelayedMillisecondsNeverRepeat) {
  double previous = KvTimeUtilities::GetCurrentTimeAsUnixMillisDoubleWithDelay();
  for (int i = 0; i < 5; ++i) {
    const double next = KvTimeUtilities::GetCurrentTimeAsUnixMillisDoubleWithDelay();
    EXPECT_GE(next - previous, 1.0);
    previous = next;
  }
  // The last value is not ahead of the real time, so the distance between values comes from
  // waiting and not from counting on past the clock.
  EXPECT_LE(previous, static_cast<double>(KvTimeUtilities::GetCurrentTimeAsUnixMillis()));
}

// A clock standing still at a chosen instant and steady time.
class FixedClock : public KvClock {
 public:
  FixedClock(DateTime now, int64_t steadyNs) : m_now(now), m_steady(steadyNs) {}
  KvTimePoint ReadSteadyClock() const override { return KvTimePoint(m_steady); }
  DateTime GetCurrentTimeUtc() const override { return m_now; }

 private:
  DateTime m_now;
  int64_t m_steady;
};

TEST(ClockTest, TimePointsThroughAClock) {
  const FixedClock clock(DateTime(DateTime::Utc, 2021, 3, 4, 5, 6, 7, 0), 1000000000000);
  EXPECT_EQ(clock.GetSteadyTime().GetNanoseconds(), 1000000000000);

  const KvTimePoint later(1000000000000 + 2500000000);  // 2.5 s after now
  // The distance from the clock's steady time is added to its UTC time: 05:06:07 plus 2.5 s gives
  // 05:06:09.500.
  EXPECT_EQ(KvTimeUtilities::ConvertKvTimePointToDateTime(later, &clock).ToString(),
            "2021-03-04T05:06:09.500Z");
  // -1.999999 ms becomes -1 ms, giving 06.999; rounding down would give 06.998.
  const KvTimePoint earlier(1000000000000 - 1999999);  // the fraction drops toward zero
  EXPECT_EQ(KvTimeUtilities::ConvertKvTimePointToDateTime(earlier, &clock).ToString(),
            "2021-03-04T05:06:06.999Z");
  // A zero time point and an invalid DateTime both mean "no time", and each converts to the other.
  EXPECT_FALSE(KvTimeUtilities::ConvertKvTimePointToDateTime(KvTimePoint(), &clock).IsValid());

  const DateTime value(DateTime::Utc, 2021, 3, 4, 5, 7, 7, 0);  // one minute after now
  EXPECT_EQ(KvTimeUtilities::ConvertDateTimeToKvTimePoint(value, &clock).GetNanoseconds(),
            1000000000000 + 60000000000);
  EXPECT_EQ(KvTimeUtilities::ConvertDateTimeToKvTimePoint(DateTime(), &clock).GetNanoseconds(), 0);
  // Too far from now for 64-bit nanoseconds.
  EXPECT_EQ(KvTimeUtilities::ConvertDateTimeToKvTimePoint(
                DateTime(DateTime::Utc, 9999, 1, 1, 0, 0, 0, 0), &clock)
                .GetNanoseconds(),
            0);

  // A clock without a valid UTC time leaves nothing to measure from, so both directions give their
  // "no time" result.
  const FixedClock broken(DateTime(), 5);
  EXPECT_FALSE(KvTimeUtilities::ConvertKvTimePointToDateTime(later, &broken).IsValid());
  EXPECT_EQ(KvTimeUtilities::ConvertDateTimeToKvTimePoint(value, &broken).GetNanoseconds(), 0);
}

// An installed clock is the one Get gives, on every thread, until the previous one is put back.
TEST(ClockTest, AnInstalledClockStandsInUntilReplaced) {
  KvClock& host = KvClock::Get();
  FixedClock first(DateTime(DateTime::Utc, 2021, 3, 4, 5, 6, 7, 0), 5);
  FixedClock second(DateTime(), 7);
  // Returns the clock installed before, or null when there was none.
  EXPECT_EQ(KvClock::SetForTesting(&first), nullptr);
  EXPECT_EQ(&KvClock::Get(), &first);
  EXPECT_EQ(KvClock::SetForTesting(&second), &first);
  int64_t seen = 0;
  std::thread([&] { seen = KvClock::Get().GetSteadyTime().GetNanoseconds(); }).join();
  EXPECT_EQ(seen, 7);
  // Null brings the default clock back. This has to happen before `first` and `second` go out of
  // scope, or Get would refer to a destroyed object.
  EXPECT_EQ(KvClock::SetForTesting(nullptr), &second);
  EXPECT_EQ(&KvClock::Get(), &host);
}

TEST(ClockTest, DefaultClock) {
  KvClock& clock = KvClock::Get();
  EXPECT_EQ(&clock, &KvClock::Get());
  const KvTimePoint first = clock.GetSteadyTime();
  const KvTimePoint second = clock.ReadSteadyClock();
  EXPECT_NE(first.GetNanoseconds(), 0);
  // Two readings may be equal, but the later one is never smaller.
  EXPECT_LE(first, second);
  EXPECT_EQ(clock.GetCurrentTimeUtc().GetKind(), DateTime::Utc);

  // Now through the default clock (null) comes back as now.
  const DateTime now = DateTime::GetCurrentTimeUtc();
  const KvTimePoint point = KvTimeUtilities::ConvertDateTimeToKvTimePoint(now, nullptr);
  const DateTime back = KvTimeUtilities::ConvertKvTimePointToDateTime(point, nullptr);
  int64_t nowMs = 0;
  int64_t backMs = 0;
  ASSERT_EQ(now.ToUnixMilliseconds(nowMs), KovraneStatus::SUCCESS);
  ASSERT_EQ(back.ToUnixMilliseconds(backMs), KovraneStatus::SUCCESS);
  // Each conversion reads the clock at its own moment and fractions are dropped, so the result is
  // only expected to be within a second.
  EXPECT_NEAR(static_cast<double>(backMs), static_cast<double>(nowMs), 1000.0);
}

}  // namespace
