/*
 * Checks that a sleep lasts at least its nanoseconds and that the millisecond counter moves with
 * it.
 */
#include <kovrane/base/duration.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include <kovrane/base/time_utilities.h>

namespace {

TEST(DurationTest, SleepsAtLeastTheDuration) {
  for (int64_t none : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    KvDuration(none).Sleep();
  }
  const auto start = std::chrono::steady_clock::now();
  KvDuration(1000000000).Sleep();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(TimeUtilitiesTest, MillisecondsCounterFollowsTheMonotonicClock) {
  const uint64_t before = KvTimeUtilities::QueryMillisecondsCounter();
  KvDuration(20000000).Sleep();
  const uint64_t after = KvTimeUtilities::QueryMillisecondsCounter();
  // The subtraction is unsigned, so a counter that ran backwards would wrap to a huge value and
  // pass; the next line catches that.
  EXPECT_GE(after - before, 20u);
  EXPECT_GE(after, before);
}

}  // namespace
