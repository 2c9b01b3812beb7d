#include <kovrane/platform/large_memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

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

// Arrays of any size: aligned, zero-filled and writable to their last byte, the part of a huge
// page past a whole one included.
TEST(LargeMemoryTest, ArraysOfAnySizeAreAlignedZeroFilledAndWritable) {
  const size_t page = platform::kLargePageSize;
  for (const size_t bytes : {size_t{1}, page - 1, page, page + 1, 5 * page / 2 + 3}) {
    auto* array = static_cast<unsigned char*>(platform::AllocateLargeArray(bytes));
    ASSERT_NE(array, nullptr) << bytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % page, 0u) << bytes;
    EXPECT_EQ(array[0], 0) << bytes;
    EXPECT_EQ(array[bytes - 1], 0) << bytes;
    std::memset(array, 0x5C, bytes);
    EXPECT_EQ(array[bytes - 1], 0x5C) << bytes;
    platform::FreeLargeArray(array, bytes);
  }
  EXPECT_EQ(platform::AllocateLargeArray(0), nullptr);
}

// A vector on the allocator keeps its values as it grows from small arrays through arrays of
// several huge pages, and as it shrinks again.
TEST(LargeMemoryTest, VectorsOnTheAllocatorGrowAndShrinkAcrossTheThreshold) {
  std::vector<uint32_t, platform::LargePageAllocator<uint32_t>> values;
  const uint32_t count = 3 * platform::kLargePageSize / sizeof(uint32_t) + 7;
  for (uint32_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
  for (uint32_t i = 0; i < count; i += 4099) ASSERT_EQ(values[i], i * 2654435761u) << i;
  EXPECT_EQ(values.back(), (count - 1) * 2654435761u);
  values.resize(10);
  values.shrink_to_fit();
  EXPECT_EQ(values[9], 9 * 2654435761u);
  // Zero-filled when resized, in small and in large arrays.
  std::vector<uint8_t, platform::LargePageAllocator<uint8_t>> bytes(platform::kLargePageSize + 1);
  EXPECT_EQ(bytes.front(), 0);
  EXPECT_EQ(bytes.back(), 0);
}

}  // namespace
