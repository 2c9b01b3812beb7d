#include "platform/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(LargeMemoryTest, RegionsAreAlignedZeroFilledAndWritable) {
  const size_t size = 2 * platform::kLargePageSize;
  auto* region = static_cast<unsigned char*>(platform::AllocateLargeRegion(size));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % platform::kLargePageSize, 0u);
  EXPECT_EQ(region[0], 0);
  EXPECT_EQ(region[size - 1], 0);
  std::memset(region, 0xAB, size);
  EXPECT_EQ(region[size - 1], 0xAB);
  platform::FreeLargeRegion(region, size);
}

TEST(LargeMemoryTest, SizesThatAreNoWholePagesAreRefused) {
  EXPECT_EQ(platform::AllocateLargeRegion(0), nullptr);
  EXPECT_EQ(platform::AllocateLargeRegion(platform::kLargePageSize + 1), nullptr);
}

}  // namespace
