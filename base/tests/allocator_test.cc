/*
 * Exercises the allocator's entry points at their edges: the shared null-reference buffer,
 * requests too large to satisfy, null releases and resizing. A block goes back through the call
 * that pairs with the one that made it.
 */
#include <kovrane/base/allocator.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace {

TEST(AllocatorTest, NullRefBufferIsOneZeroBlock) {
  void* first = kovraneAllocator_getNullRefBuffer();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kovraneAllocator_getNullRefBuffer(), first);
  const unsigned char zeros[32] = {};
  EXPECT_EQ(std::memcmp(first, zeros, sizeof zeros), 0);
}

TEST(AllocatorTest, ExhaustionIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's heap ends the process on an impossible request";
#endif
  const uint64_t impossible = UINT64_MAX / 2;
  EXPECT_THROW(kovraneAllocator_new(impossible), std::bad_alloc);
  EXPECT_THROW(kovraneAllocator_allocateRefCounted(impossible), std::bad_alloc);
  // Exhaustion shows in two ways: the new-like calls above throw, while malloc and realloc answer
  // null, so their callers must test the result.
  EXPECT_EQ(kovraneAllocator_malloc(impossible), nullptr);
  void* p = kovraneAllocator_malloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kovraneAllocator_realloc(p, impossible), nullptr);
  kovraneAllocator_free(p, 16);  // a failed realloc leaves the block alone
}

TEST(AllocatorTest, PairsAcceptNullAndReallocKeepsContents) {
  kovraneAllocator_delete(nullptr, 8);
  kovraneAllocator_deleteArrayIRefCounted(nullptr, 8);
  kovraneAllocator_free(nullptr, 8);
  void* a = kovraneAllocator_allocateArrayRefCounted(0);
  EXPECT_NE(a, nullptr);
  kovraneAllocator_deleteArrayRefCounted(a, 0);
  auto* p = static_cast<char*>(kovraneAllocator_malloc(4));
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(kovraneAllocator_realloc(p, 4096));
  ASSERT_NE(p, nullptr);
  // The 4 bytes copied include the terminator, so the grown block can still be read as a string.
  EXPECT_STREQ(p, "abc");
  kovraneAllocator_free(p, 4096);
}

}  // namespace
