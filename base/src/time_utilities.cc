/*
 * Converts between Unix time, FILETIME, std::tm, DateTime and KvTimePoint, and reads the current
 * time. Time points follow a steady clock with its own origin, so the two KvTimePoint conversions
 * read wall and steady time from one KvClock and carry over the distance from now.
 */
#include <kovrane/base/time_utilities.h>

#include <chrono>

#include <kovrane/base/duration.h>
#include <kovrane/platform/time.h>

namespace {
constexpr uint64_t kFiletimeEpoch = 116444736000000000;  // 1601-01-01 to 1970-01-01, in 100 ns
}  // namespace

uint64_t KvTimeUtilities::GetCurrentTimeAsUnixMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return static_cast<uint64_t>(ms);
}

double KvTimeUtilities::GetCurrentTimeAsUnixMillisDoubleWithDelay() {
  // The first loop waits for a new millisecond, the second until that one has passed, so
  // successive calls get different values unless the clock is set back. Starting at 1000, it
  // returns 1001 once the clock shows 1002, and the next call returns 1003 or later.
  const uint64_t start = GetCurrentTimeAsUnixMillis();
  uint64_t result;
  while ((result = GetCurrentTimeAsUnixMillis()) == start) KvDuration(0).Sleep();
  while (GetCurrentTimeAsUnixMillis() == result) KvDuration(0).Sleep();
  return static_cast<double>(result);
}

uint64_t KvTimeUtilities::QueryMillisecondsCounter() {
  // The steady clock never runs backwards, but its origin is arbitrary: only differences between
  // two readings mean anything.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

double KvTimeUtilities::ConvertFiletimeToUnixMillisDouble(const FILETIME& fileTime) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  const uint64_t ticks = (uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
  // A millisecond has 10000 ticks. The division is on integers, so 25000 ticks past the epoch give
  // 2.0.
  return static_cast<double>((ticks - kFiletimeEpoch) / 10000);
}

void KvTimeUtilities::ConvertUnixTimeToFiletime(FILETIME& fileTime, int64_t unixSeconds) {
  // A second has 10000000 ticks. Unsigned wraparound keeps negative input right: -1 gives
  // kFiletimeEpoch - 10000000.
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds) * 10000000 + kFiletimeEpoch;
  fileTime.dwLowDateTime = static_cast<uint32_t>(ticks);
  fileTime.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
}

uint64_t KvTimeUtilities::ConvertTmToUnixMillis(const std::tm& utc) {
  return static_cast<uint64_t>(platform::UtcSecondsOf(utc) * 1000);
}

KovraneStatus KvTimeUtilities::ConvertUnixMillisToTm(std::tm& out, uint64_t unixMs) {
  return platform::UtcTimeOf(static_cast<int64_t>(unixMs / 1000), &out) ? KovraneStatus::SUCCESS
                                                                        : KovraneStatus::ERROR;
}

KovraneStatus KvTimeUtilities::ConvertUnixMillisToLocalTime(std::tm& out, uint64_t unixMs) {
  return platform::LocalTimeOf(static_cast<int64_t>(unixMs / 1000), &out) ? KovraneStatus::SUCCESS
                                                                          : KovraneStatus::ERROR;
}

KovraneStatus KvTimeUtilities::AdjustUnixMillisForLocalTime(uint64_t& unixMs) {
  std::tm local{};
  if (!platform::LocalTimeOf(static_cast<int64_t>(unixMs / 1000), &local)) {
    return KovraneStatus::ERROR;
  }
  // Reading the local fields as if they were UTC shifts the value by the local offset. The
  // milliseconds are added back because std::tm lacks them: at UTC+1, 5250 becomes 250 + 3605000 =
  // 3605250.
  unixMs = unixMs % 1000 + static_cast<uint64_t>(platform::UtcSecondsOf(local) * 1000);
  return KovraneStatus::SUCCESS;
}

DateTime KvTimeUtilities::ConvertKvTimePointToDateTime(KvTimePoint point, const KvClock* clock) {
  // A zero reading stands for no time and gives a default DateTime.
  if (point.GetNanoseconds() == 0) return DateTime();
  const KvClock& source = clock != nullptr ? *clock : KvClock::Get();
  int64_t nowUtc;
  if (source.GetCurrentTimeUtc().ToUnixMilliseconds(nowUtc) != KovraneStatus::SUCCESS) {
    return DateTime();
  }
  const int64_t nowSteady = source.ReadSteadyClock().GetNanoseconds();
  int64_t elapsed;
  if (__builtin_sub_overflow(point.GetNanoseconds(), nowSteady, &elapsed)) return DateTime();
  // elapsed is negative for a past point: one 2 s before now gives nowUtc - 2000.
  const int64_t unixMs = elapsed / 1000000 + nowUtc;
  return DateTime::FromUnixMilliseconds(static_cast<uint64_t>(unixMs));
}

KvTimePoint KvTimeUtilities::ConvertDateTimeToKvTimePoint(const DateTime& value,
                                                          const KvClock* clock) {
  const KvClock& source = clock != nullptr ? *clock : KvClock::Get();
  int64_t valueMs;
  int64_t nowMs;
  if (value.ToUnixMilliseconds(valueMs) != KovraneStatus::SUCCESS ||
      source.GetCurrentTimeUtc().ToUnixMilliseconds(nowMs) != KovraneStatus::SUCCESS) {
    return KvTimePoint();
  }
  // An instant too far away for 64-bit nanoseconds has no time point.
  int64_t result;
  // Scales milliseconds to nanoseconds, then adds the steady reading: 3 s ahead is 3000 * 1000000
  // = 3000000000 ns. The 64-bit range reaches about 292 years either way.
  if (__builtin_mul_overflow(valueMs - nowMs, int64_t{1000000}, &result) ||
      __builtin_add_overflow(result, source.ReadSteadyClock().GetNanoseconds(), &result)) {
    return KvTimePoint();
  }
  return KvTimePoint(result);
}
