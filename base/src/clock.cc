/*
 * Supplies steady time, UTC time and sleeping through one process-wide clock: Get returns whatever
 * SetForTesting stored in a shared atomic pointer, or a static host clock while that is null.
 */
#include <kovrane/base/clock.h>

#include <atomic>
#include <chrono>

namespace {

// What SetForTesting installed; null for the host's clock.
std::atomic<KvClock*> g_clock{nullptr};

}  // namespace

KvTimePoint KvClock::GetSteadyTime() const { return ReadSteadyClock(); }

KvTimePoint KvClock::ReadSteadyClock() const {
  using Steady = std::chrono::steady_clock;
  const int64_t count = Steady::now().time_since_epoch().count();
  constexpr int64_t frequency = Steady::period::den / Steady::period::num;  // ticks per second
  if constexpr (frequency == 10000000) {
    return KvTimePoint(count * 100);
  } else {
    // Whole seconds and the remainder are scaled apart: at 10^9 ticks per second, count *
    // 1000000000 would overflow int64_t after about nine seconds.
    return KvTimePoint((count / frequency) * 1000000000 +
                       (count % frequency) * 1000000000 / frequency);
  }
}

DateTime KvClock::GetCurrentTimeUtc() const { return DateTime::GetCurrentTimeUtc(); }

KvClock::~KvClock() = default;

void KvClock::Sleep(const KvDuration& duration) const { duration.Sleep(); }

KvClock& KvClock::Get() {
  static KvClock host;
  KvClock* clock = g_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : host;
}

// Returns the pointer it replaces, so a caller can put it back; nothing is deleted here.
KvClock* KvClock::SetForTesting(KvClock* clock) {
  return g_clock.exchange(clock, std::memory_order_acq_rel);
}
