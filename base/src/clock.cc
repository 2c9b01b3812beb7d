#include "base/clock.h"

#include <chrono>

KvTimePoint KvClock::GetSteadyTime() const { return ReadSteadyClock(); }

KvTimePoint KvClock::ReadSteadyClock() const {
  using Steady = std::chrono::steady_clock;
  const int64_t count = Steady::now().time_since_epoch().count();
  constexpr int64_t frequency = Steady::period::den / Steady::period::num;  // ticks per second
  if constexpr (frequency == 10000000) {
    return KvTimePoint(count * 100);
  } else {
    return KvTimePoint((count / frequency) * 1000000000 +
                       (count % frequency) * 1000000000 / frequency);
  }
}

DateTime KvClock::GetCurrentTimeUtc() const { return DateTime::GetCurrentTimeUtc(); }

KvClock::~KvClock() = default;

KvClock& KvClock::Get() {
  static KvClock clock;
  return clock;
}
