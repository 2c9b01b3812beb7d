/*
 * Asks getrusage for this process's peak resident set and returns it in bytes, or -1 on failure.
 */
#include <kovrane/platform/process_memory.h>

#include <sys/resource.h>

namespace platform {

int64_t PeakResidentBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  // Linux reports kilobytes.
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace platform
