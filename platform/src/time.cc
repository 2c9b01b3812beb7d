#include <kovrane/platform/time.h>

#include <time.h>

namespace platform {

namespace {
bool InRange(int64_t seconds) { return seconds >= 0 && seconds <= kMaxTime64; }
}  // namespace

bool UtcTimeOf(int64_t seconds, std::tm* out) {
  if (out == nullptr || !InRange(seconds)) return false;
  const time_t value = static_cast<time_t>(seconds);
  std::tm result{};
  if (gmtime_r(&value, &result) == nullptr) return false;
  *out = result;
  return true;
}

bool LocalTimeOf(int64_t seconds, std::tm* out) {
  if (out == nullptr || !InRange(seconds)) return false;
  // glibc's localtime_r reads the zone once only; tzset is what makes it notice a new TZ.
  static const bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  const time_t value = static_cast<time_t>(seconds);
  std::tm result{};
  if (localtime_r(&value, &result) == nullptr) return false;
  *out = result;
  return true;
}

int64_t UtcSecondsOf(const std::tm& utc) {
  std::tm copy = utc;
  const time_t result = timegm(&copy);
  // timegm gives -1 for errors as well as for 1969-12-31 23:59:59; both are out of range here.
  if (!InRange(static_cast<int64_t>(result))) return -1;
  return static_cast<int64_t>(result);
}

void ReloadTimeZone() { tzset(); }

}  // namespace platform
