// A span of time in nanoseconds.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

class KvDuration {
 public:
  constexpr KvDuration() noexcept = default;
  constexpr explicit KvDuration(int64_t nanoseconds) noexcept : m_nanoseconds(nanoseconds) {}

  constexpr int64_t GetNanoseconds() const noexcept { return m_nanoseconds; }

  // Blocks the calling thread for at least this long (measured on the monotonic clock); returns
  // at once for a span of 0 or less.
  void Sleep() const;

 private:
  int64_t m_nanoseconds = 0;
};

namespace KovraneR0200 {
using ::KvDuration;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
