// KvClock: the clock the base library reads, which tests can replace, and KvTimePoint, a time
// point on its steady clock.
#pragma once

#include "platform/export.h"
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include "base/date_time.h"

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

// The steady clock and the calendar clock. Derive from it to give code a clock of your own; the
// default clock (Get) reads the host's clocks. Safe on any thread.
class KvClock {
 public:
  // The steady clock now: calls ReadSteadyClock.
  virtual KvTimePoint GetSteadyTime() const;
  // Reads the steady clock.
  virtual KvTimePoint ReadSteadyClock() const;
  // The current time as a UTC DateTime (DateTime::GetCurrentTimeUtc).
  virtual DateTime GetCurrentTimeUtc() const;
  virtual ~KvClock();

  // The process-wide default clock, made on first use.
  static KvClock& Get();
};

namespace KovraneR0200 {
using ::KvTimePoint;
using ::KvClock;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
