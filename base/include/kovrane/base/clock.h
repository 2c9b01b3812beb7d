// KvClock: the one clock of the process, which every time rule reads and sleeps on and tests can
// replace, and KvTimePoint, a time point on its steady clock.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include <kovrane/base/date_time.h>
#include <kovrane/base/duration.h>

// A count of nanoseconds on the steady clock (its epoch is the steady clock's, not the
// calendar's); 0 means no time point.
class KvTimePoint {
 public:
  constexpr KvTimePoint() noexcept = default;
  constexpr explicit KvTimePoint(int64_t nanoseconds) noexcept : m_nanoseconds(nanoseconds) {}

  constexpr int64_t GetNanoseconds() const noexcept { return m_nanoseconds; }
  constexpr bool IsValid() const noexcept { return m_nanoseconds != 0; }
  constexpr auto operator<=>(const KvTimePoint&) const noexcept = default;

 private:
  int64_t m_nanoseconds = 0;
};

// The steady clock, the calendar clock and the waits on them. Derive from it to give code a clock
// of your own; the host's clock reads the host's clocks and sleeps for real. Safe on any thread.
class KvClock {
 public:
  // The steady clock now: calls ReadSteadyClock.
  virtual KvTimePoint GetSteadyTime() const;
  // Reads the steady clock.
  virtual KvTimePoint ReadSteadyClock() const;
  // The current time as a UTC DateTime (DateTime::GetCurrentTimeUtc).
  virtual DateTime GetCurrentTimeUtc() const;
  virtual ~KvClock();
  // Blocks the calling thread for `duration` (KvDuration::Sleep); returns at once for a span of
  // 0 or less.
  virtual void Sleep(const KvDuration& duration) const;

  // The clock of the process: the host's, made on first use, or the one a test installed with
  // SetForTesting. Thread-safe.
  static KvClock& Get();
  // Makes `clock` (null: the host's) the one Get returns and returns the one it replaces (null
  // for the host's). `clock` must outlive its use; the caller puts the previous one back.
  static KvClock* SetForTesting(KvClock* clock);
};

namespace KovraneR0200 {
using ::KvClock;
using ::KvTimePoint;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
