/*
 * Blocks the calling thread until a steady-clock deadline, sleeping in bounded steps and reading
 * the clock again after each, so a step that ends early does not shorten the wait.
 */
#include <kovrane/base/duration.h>

#include <chrono>
#include <limits>
#include <thread>

void KvDuration::Sleep() const {
  if (m_nanoseconds <= 0) return;
  using Clock = std::chrono::steady_clock;
  using std::chrono::nanoseconds;
  constexpr int64_t kMaxStep = int64_t{864000} * 1000000000;  // 10 days
  const int64_t now =
      std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
  // Tested by subtraction because the sum itself could overflow; a deadline out of range is capped
  // at the largest value.
  const int64_t deadline = now > std::numeric_limits<int64_t>::max() - m_nanoseconds
                               ? std::numeric_limits<int64_t>::max()
                               : now + m_nanoseconds;
  for (;;) {
    const int64_t current =
        std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
    if (current >= deadline) return;
    const int64_t remaining = deadline - current;
    // Relative sleeps run on the monotonic clock, so a change of the wall clock does not matter.
    std::this_thread::sleep_for(nanoseconds(remaining < kMaxStep ? remaining : kMaxStep));
  }
}
