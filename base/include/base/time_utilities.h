// Clocks and time conversions of the base library.
#pragma once

#include <cstdint>

class KvTimeUtilities {
 public:
  // A monotonic count of milliseconds, unrelated to the calendar (it starts near the host's boot).
  static uint64_t QueryMillisecondsCounter();
};
