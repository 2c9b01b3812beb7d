/*
 * Pins down the edge cases of the runtime's number and array types: 64-bit values, conversions,
 * packed colours, mutable boxes and checked buffers. Integer overflow is expected to wrap,
 * division to round toward zero, and doubles outside the int range to convert to INT_MIN. A bad
 * index or copy range raises an error whose message failure() returns, while a negative size
 * throws std::bad_alloc, which failure() does not catch, so those cases use EXPECT_THROW.
 */
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/numbers.h>

#include "check_failure.h"

using namespace halvorn_system_runtime;

TEST(ALongTest, OrderAndExtremes) {
  const ALong maxL(INT64_MAX), minL(INT64_MIN), one(1), minus(-1);
  // Comparing by subtraction would fail here, as INT64_MAX - (-1) overflows to a negative number.
  EXPECT_EQ(maxL.compareTo(minus), 1);
  EXPECT_EQ(minL.compareTo(one), -1);
  EXPECT_EQ(one.compareTo(ALong(1)), 0);
  EXPECT_EQ(ALong::max(maxL, minus).value(), INT64_MAX);
  EXPECT_EQ(ALong::max(minL, one).value(), 1);
  EXPECT_EQ(Numbers::min(minL, one).value(), INT64_MIN);
  EXPECT_EQ(maxL.addInt(1).value(), INT64_MIN);  // wraps
  EXPECT_EQ(minL.subInt(1).value(), INT64_MAX);
  // Twice 2^63 - 1 is 2^64 - 2, which wraps to -2.
  EXPECT_EQ(ALong(INT64_MAX).mulInt(2).value(), -2);
  EXPECT_EQ(ALong(-5).mulInt(-3).value(), 15);
}

TEST(ALongTest, BytesAndConversions) {
  // The value is 2^32 + 1, and only the low 32 bits remain.
  EXPECT_EQ(ALong(4294967297LL).toInt(), 1);
  EXPECT_EQ(ALong(-1).getByte(7), 255);
  // Byte 0 is the lowest one, whereas fromBytes() below takes the highest first.
  EXPECT_EQ(ALong(0x0102030405060708LL).getByte(0), 8);
  EXPECT_EQ(ALong::fromBytes(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF).value(), -1);
  // Each argument is cut to 8 bits, so 0x101 counts as 1 and does not spill into a neighbour.
  EXPECT_EQ(ALong::fromBytes(0x101, 2, 3, 4, 5, 6, 7, 8).value(), 0x0102030405060708LL);
  EXPECT_EQ(ALong(-123).toString(), u"-123");
  EXPECT_EQ(ALong::minusOne().value(), -1);
  EXPECT_TRUE(ALong(0).isZero());
  EXPECT_TRUE(ALong(-2).isNegative());
  EXPECT_TRUE(ALong(2).isPositive());
}

TEST(ALongTest, Division) {
  EXPECT_EQ(ALong(-7).divInt(2).value(), -3);
  // The true quotient, 2^63, does not fit in 64 bits. It wraps back to INT64_MIN instead of
  // trapping.
  EXPECT_EQ(ALong(INT64_MIN).divInt(-1).value(), INT64_MIN);
  EXPECT_EQ(failure([] { ALong(5).divInt(0); }), "ALong division by int zero");
}

TEST(NumbersTest, IntegerAndRounding) {
  EXPECT_EQ(Numbers::divide(-7, 2), -3);
  EXPECT_EQ(Numbers::divide(INT_MIN, -1), INT_MIN);
  // Rounds down, unlike toInt() below, which turns the same -2.5 into -2.
  EXPECT_EQ(Numbers::floorToInt(-2.5), -3);
  struct Case {
    double in;
    int out;
  } cases[] = {{-2.5, -2},
               {2.9, 2},
               {3.0e10, INT_MIN},
               {-3.0e10, INT_MIN},
               {NAN, INT_MIN},
               {INFINITY, INT_MIN},
               {2147483647.5, INT_MAX},
               {-2147483648.5, INT_MIN}};
  for (const Case& c : cases) EXPECT_EQ(Numbers::toInt(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(Numbers::sqrt(-1.0)));
  // Comparisons with NaN are false, so the first argument is kept and the order of the arguments
  // decides the result.
  EXPECT_EQ(Numbers::max(1.0, std::nan("")), 1.0);
  EXPECT_TRUE(std::isnan(Numbers::max(std::nan(""), 1.0)));
  EXPECT_EQ(Numbers::min(3, 2), 2);
}

TEST(NumbersTest, BitPatternsSurvive) {
  // The payload 0x123 must survive both conversions, so the bits are compared; as doubles, two
  // NaNs are never equal.
  const double nan = std::bit_cast<double>(0x7FF8000000000123ULL);
  EXPECT_EQ(std::bit_cast<uint64_t>(Numbers::longBitsToDouble(Numbers::doubleToLongBits(nan))),
            0x7FF8000000000123ULL);
  EXPECT_EQ(Numbers::doubleToLongBits(-0.0).value(), INT64_MIN);
  EXPECT_EQ(Numbers::floatToIntBits(1.0f), 0x3F800000);
  EXPECT_EQ(Numbers::intBitsToFloat(0x3F800000), 1.0f);
}

TEST(ColorsTest, PerChannel) {
  const int a = 0xFF0010, b = 0x10FF00;
  // Each byte is compared on its own: FF against 10, 00 against FF and 10 against 00 give FF, FF
  // and 10.
  EXPECT_EQ(Colors::max(a, b), 0xFFFF10);
  EXPECT_EQ(Colors::min(a, b), 0x100000);
  // The byte above the three colours takes part as well: 1 against 0 gives 1 for max and 0 for
  // min.
  const int top = 0x01000000 | a;
  EXPECT_EQ(static_cast<uint32_t>(Colors::max(top, b)) >> 24, 1u);
  EXPECT_EQ(static_cast<uint32_t>(Colors::min(top, b)) >> 24, 0u);
  // As an int 0xFF000000 is negative, but its top byte still counts as 255 and wins over 0.
  EXPECT_EQ(Colors::max(static_cast<int>(0xFF000000), 0), static_cast<int>(0xFF000000));
  EXPECT_EQ(Colors::toString(0xFF8000), u"255.128.0");
}

TEST(BoxesTest, AddReturnsNewValue) {
  MLong l(10);
  // Adding stores the sum in the box and returns it, so the next call starts from 15 and reaches
  // -5.
  EXPECT_EQ(l.addInt(5).value(), 15);
  EXPECT_EQ(l.get().value(), 15);
  EXPECT_EQ(l.add(ALong(-20)).value(), -5);
  MInteger i(INT_MAX);
  EXPECT_EQ(i.add(1), INT_MIN);
  MDouble d(1.5);
  EXPECT_EQ(d.add(1.0), 2.5);
  d.set(0.0);
  EXPECT_EQ(d.get(), 0.0);
}

TEST(ABufferTest, ZeroFilledLowBitsAndCopies) {
  ABuffer b(4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.get(i), 0);
  // Only the low 8 bits are kept: 300 - 256 = 44, and -1 below becomes 255.
  b.set(0, 300);
  EXPECT_EQ(b.get(0), 44);
  b.set(1, -1);
  EXPECT_EQ(b.get(1), 255);
  ABuffer c(4);
  ABuffer::arrayCopy(&b, 0, &c, 2, 2);
  EXPECT_EQ(c.get(2), 44);
  EXPECT_EQ(c.get(3), 255);
  b.clear();
  EXPECT_EQ(b.get(0), 0);
  EXPECT_EQ(ABuffer(0).size(), 0);
}

TEST(ABufferTest, BadSizesAndIndexes) {
  EXPECT_THROW(ABuffer(-1), std::bad_alloc);
  EXPECT_THROW(ABuffer(-1, ABuffer::Unfilled{}), std::bad_alloc);
  EXPECT_THROW(ArrayInt64(-1), std::bad_alloc);
  ABuffer b(4);
  EXPECT_EQ(failure([&] { b.get(4); }), "Cannot access 1 bytes at offset 4 in buffer of size 4");
  // An unfilled buffer is checked as a zeroed one is.
  ABuffer unfilled(4, ABuffer::Unfilled{});
  EXPECT_EQ(unfilled.size(), 4);
  unfilled.set(3, 7);
  EXPECT_EQ(unfilled.get(3), 7);
  EXPECT_EQ(failure([&] { unfilled.get(4); }),
            "Cannot access 1 bytes at offset 4 in buffer of size 4");
  EXPECT_EQ(ABuffer(0, ABuffer::Unfilled{}).size(), 0);
  EXPECT_NE(failure([&] { b.set(-1, 0); }), "<no error>");
  ABuffer c(2);
  // Two bytes from index 1 would end at 3 in a buffer of 2. The zero read below shows that nothing
  // was copied before the check failed.
  EXPECT_NE(failure([&] { ABuffer::arrayCopy(&b, 0, &c, 1, 2); }), "<no error>");
  EXPECT_EQ(c.get(1), 0);
}

// Byte arrays of a huge page or more live in regions of their own: zero-filled or not as asked,
// checked at their own size (not the region's), copied and cleared like small ones.
TEST(ABufferTest, LargeBuffersAreZeroedAndCheckedAtTheirSize) {
  // The sizes are one byte below 2 MiB, exactly 2 MiB, and an odd size well above it.
  for (const int size : {2 * 1024 * 1024 - 1, 2 * 1024 * 1024, 5 * 1024 * 1024 + 3}) {
    ABuffer zeroed(size);
    EXPECT_EQ(zeroed.get(0), 0);
    EXPECT_EQ(zeroed.get(size - 1), 0);
    EXPECT_EQ(failure([&] { zeroed.get(size); }), "Cannot access 1 bytes at offset " +
                                                      std::to_string(size) + " in buffer of size " +
                                                      std::to_string(size));
    ABuffer unfilled(size, ABuffer::Unfilled{});
    // The last byte is written before it is copied, since the contents of an unfilled buffer are
    // not defined.
    unfilled.set(size - 1, 9);
    ABuffer::arrayCopy(&unfilled, size - 1, &zeroed, 0, 1);
    EXPECT_EQ(zeroed.get(0), 9);
    zeroed.clear();
    EXPECT_EQ(zeroed.get(0), 0);
  }
}

TEST(ArraysTest, ZeroFilledAndChecked) {
  ArrayFloat64 f(3);
  ArrayInt64 n(3);
  EXPECT_EQ(f.get(2), 0.0);
  EXPECT_EQ(n.get(2), 0);
  f.set(1, 2.5);
  // The smallest 64-bit value shows that elements are stored at full width.
  n.set(1, INT64_MIN);
  EXPECT_EQ(f.get(1), 2.5);
  EXPECT_EQ(n.get(1), INT64_MIN);
  EXPECT_EQ(n.size(), 3);
  EXPECT_NE(failure([&] { n.get(3); }), "<no error>");
  EXPECT_NE(failure([&] { f.set(-1, 0); }), "<no error>");
}
