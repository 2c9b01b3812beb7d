/*
 * Checks that the peak resident size covers 64 MiB once written; the memset matters, as untouched
 * pages need not be resident.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <kovrane/platform/process_memory.h>

TEST(ProcessMemoryTest, PeakGrowsWithTouchedMemory) {
  int64_t before = platform::PeakResidentBytes();
  ASSERT_GT(before, 0);
  const size_t size = 64u << 20;
  std::unique_ptr<char[]> block(new char[size]);
  std::memset(block.get(), 1, size);
  EXPECT_GE(platform::PeakResidentBytes(), static_cast<int64_t>(size));
  EXPECT_EQ(block[size - 1], 1);
}
