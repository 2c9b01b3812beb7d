// Clocks for tests: a scope that installs one as the process's clock, and the host's clock with
// its sleeps handed to the test.
#pragma once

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

}  // namespace test_support
