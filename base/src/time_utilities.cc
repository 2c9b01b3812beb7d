#include "base/time_utilities.h"

#include <chrono>

uint64_t KvTimeUtilities::QueryMillisecondsCounter() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
