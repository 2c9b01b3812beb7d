// Clocks for tests: a scope that installs one as the process's clock, the host's clock with its
// sleeps handed to the test, and a clock whose steady time the test moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include <kovrane/base/clock.h>
#include <kovrane/base/duration.h>

namespace test_support {

// Makes `clock` the process's clock (KvClock::Get) while it lives, then puts back the one before.
class ScopedClock {
 public:
  explicit ScopedClock(KvClock& clock) : m_previous(KvClock::SetForTesting(&clock)) {}
  ~ScopedClock() { KvClock::SetForTesting(m_previous); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  KvClock* m_previous;
};

// Reads the host's clocks but does not wait: every sleep goes to `onSleep` (none: returns at
// once). Set `onSleep` before the code under test runs.
class SleeplessClock : public KvClock {
 public:
  SleeplessClock() = default;
  explicit SleeplessClock(std::function<void(const KvDuration&)> sleep)
      : onSleep(std::move(sleep)) {}
  void Sleep(const KvDuration& duration) const override {
    if (onSleep) onSleep(duration);
  }
  std::function<void(const KvDuration&)> onSleep;
};

// The host's calendar clock over a steady time of the test's: it starts at `startNs`, moves on by
// `stepNs` after every read and by what Advance and every sleep say (a sleep returns at once).
// Safe on any thread.
class ManualClock : public KvClock {
 public:
  explicit ManualClock(int64_t startNs = 1000000000, int64_t stepNs = 0)
      : m_now(startNs), m_step(stepNs) {}
  KvTimePoint ReadSteadyClock() const override { return KvTimePoint(m_now.fetch_add(m_step)); }
  void Sleep(const KvDuration& duration) const override { Advance(duration.GetNanoseconds()); }
  void Advance(int64_t nanoseconds) const { m_now.fetch_add(nanoseconds); }

 private:
  mutable std::atomic<int64_t> m_now;
  const int64_t m_step;
};

}  // namespace test_support
