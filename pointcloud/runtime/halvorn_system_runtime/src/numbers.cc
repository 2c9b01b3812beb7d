/*
 * Gives 32- and 64-bit arithmetic fixed results where plain C++ leaves them undefined: overflow
 * wraps through unsigned types, and an out-of-range double maps to one chosen int. Bit casts move
 * floating-point values to and from their raw patterns. The colour helpers treat an int as four
 * separate bytes, and the mutable number boxes report their creation and deletion to
 * ClassRegistry.
 */
#include <kovrane/halvorn_system_runtime/numbers.h>

#include <bit>
#include <climits>
#include <cmath>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_system_runtime {

ALong ALong::divInt(int divisor) const {
  Assert::isFalse(divisor == 0, u"ALong division by int zero");
  if (divisor == -1) return wrap(0 - u(value_));  // the smallest value stays itself
  return ALong(value_ / divisor);
}

ALong ALong::fromBytes(int b7, int b6, int b5, int b4, int b3, int b2, int b1, int b0) {
  const int bytes[8] = {b7, b6, b5, b4, b3, b2, b1, b0};
  uint64_t v = 0;
  // The mask drops the sign extension of a negative int: -1 adds 0xFF instead of setting all
  // higher bits.
  for (int b : bytes) v = (v << 8) | (static_cast<uint64_t>(b) & 0xFF);
  return wrap(v);
}

int Numbers::divide(int a, int b) {
  // INT_MIN / -1 overflows int, so this negates in unsigned arithmetic and INT_MIN stays INT_MIN.
  // A zero divisor is not checked here.
  if (b == -1) return static_cast<int>(0u - static_cast<unsigned>(a));
  return a / b;
}

int Numbers::floorDivide(int a, int b) {
  if (a >= 0) return a / b;
  // For a positive b this rounds down where / truncates: -7 by 2 gives -6 / 2 - 1 = -4. Adding 1
  // first keeps exact multiples right: -8 by 2 gives -3 - 1 = -4.
  return (a + 1) / b - 1;
}

int Numbers::toInt(double value) {
  // Written as a negated range test so that NaN, which fails both comparisons, also gives INT_MIN.
  // The bounds are exclusive because the cast truncates: 2147483647.9 still fits.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT_MIN;
  return static_cast<int>(value);
}

double Numbers::floor(double value) { return std::floor(value); }

int Numbers::floorToInt(double value) { return toInt(std::floor(value)); }

double Numbers::cos(double radians) { return std::cos(radians); }

double Numbers::sqrt(double value) { return std::sqrt(value); }

int Numbers::floatToIntBits(float value) { return std::bit_cast<int32_t>(value); }

float Numbers::intBitsToFloat(int bits) { return std::bit_cast<float>(static_cast<int32_t>(bits)); }

ALong Numbers::doubleToLongBits(double value) { return ALong(std::bit_cast<int64_t>(value)); }

double Numbers::longBitsToDouble(ALong bits) { return std::bit_cast<double>(bits.value()); }

namespace {

template <typename Pick>
int perByte(int a, int b, Pick pick) {
  uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b), out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    uint32_t x = (ua >> shift) & 0xFF, y = (ub >> shift) & 0xFF;
    // Bytes never carry into each other: the maximum of 0x00FF0010 and 0x0010FF20 is 0x00FFFF20.
    out |= pick(x, y) << shift;
  }
  return static_cast<int32_t>(out);
}

}  // namespace

int Colors::max(int a, int b) {
  return perByte(a, b, [](uint32_t x, uint32_t y) { return x > y ? x : y; });
}

int Colors::min(int a, int b) {
  return perByte(a, b, [](uint32_t x, uint32_t y) { return x < y ? x : y; });
}

String Colors::toString(int colour) {
  // The top byte is left out: 0x00FF8000 gives "255.128.0".
  uint32_t c = static_cast<uint32_t>(colour);
  return Strings::fromInt(static_cast<int>((c >> 16) & 0xFF)) + u"." +
         Strings::fromInt(static_cast<int>((c >> 8) & 0xFF)) + u"." +
         Strings::fromInt(static_cast<int>(c & 0xFF));
}

MDouble::MDouble(double value) : value_(value) { ClassRegistry::created(u"MDouble"); }
MDouble::~MDouble() { ClassRegistry::deleted(u"MDouble"); }

MInteger::MInteger(int value) : value_(value) { ClassRegistry::created(u"MInteger"); }
MInteger::~MInteger() { ClassRegistry::deleted(u"MInteger"); }

int MInteger::add(int value) {
  // Added as unsigned so that overflow wraps: 2147483647 plus 1 stores -2147483648.
  value_ = static_cast<int32_t>(static_cast<uint32_t>(value_) + static_cast<uint32_t>(value));
  return value_;
}

MLong::MLong(ALong value) : value_(value) { ClassRegistry::created(u"MLong"); }
MLong::~MLong() { ClassRegistry::deleted(u"MLong"); }

}  // namespace halvorn_system_runtime
