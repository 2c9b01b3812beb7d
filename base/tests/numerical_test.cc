/*
 * Checks a reset of the floating-point environment by reading the outcome twice, from the returned
 * control word and from the C library's own fenv calls.
 */
#include <kovrane/base/numerical.h>

#include <gtest/gtest.h>

#include <cfenv>

namespace {

constexpr uint32_t kMasks = 0x8001F;

TEST(NumericalTest, ResetSetsExceptionMasks) {
  struct Case {
    uint32_t masks;
    uint32_t expected;  // exception-mask bits of the result
    int trapped;        // exceptions that trap afterwards
  };
  // A cleared mask bit makes its exception trap: 0x8001F without 0x08 is 0x80017, and FE_DIVBYZERO
  // traps. Zero is a special case that masks everything.
  const Case cases[] = {
      {0, kMasks, 0},
      {kMasks, kMasks, 0},
      {kMasks & ~0x08u, kMasks & ~0x08u, FE_DIVBYZERO},
      {kMasks & ~0x10u & ~0x04u, kMasks & ~0x14u, FE_INVALID | FE_OVERFLOW},
      {0x80000, 0x80000, FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT},
      {0x7FF00000u | 0x1F, 0x1F, 0},  // bits outside the mask do not count
  };
  for (const auto& c : cases) {
    const uint32_t word = KvNumerical::ResetFloatingPointExceptions(c.masks);
    EXPECT_EQ(word & kMasks, c.expected) << std::hex << c.masks;
    EXPECT_EQ(fegetexcept(), c.trapped) << std::hex << c.masks;
  }
  // Masks everything again, because the next test divides by zero and must get a flag, not a
  // signal.
  KvNumerical::ResetFloatingPointExceptions(0);
  EXPECT_EQ(fegetexcept(), 0);
}

TEST(NumericalTest, ResetClearsStatusAndRounding) {
  // volatile keeps the division at run time, so that it raises the flag.
  volatile double zero = 0.0;
  volatile double result = 1.0 / zero;
  (void)result;
  ASSERT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
  const uint32_t word = KvNumerical::ResetFloatingPointExceptions(0);
  EXPECT_FALSE(std::fetestexcept(FE_ALL_EXCEPT));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  EXPECT_EQ(word & 0x300, 0u);
  EXPECT_EQ(word & 0x03000000, 0u);
}

}  // namespace
