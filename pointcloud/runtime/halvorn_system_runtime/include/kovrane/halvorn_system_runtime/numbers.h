// Numeric value types: the 64-bit value ALong, the boxed numbers MDouble, MInteger and MLong, and
// the static helpers Numbers and Colors (packed 0xRRGGBB colours).
//
// Integer arithmetic wraps around in two's complement; conversions from double never invoke
// undefined behaviour (out-of-range values give the documented result).
#pragma once

#include <cstdint>

#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_runtime {

class ALong {
 public:
  constexpr ALong() = default;
  constexpr ALong(int64_t value) : value_(value) {}  // NOLINT: a plain value, converts freely

  static ALong minusOne() { return ALong(-1); }

  int64_t value() const { return value_; }

  ALong add(ALong other) const { return wrap(u(value_) + u(other.value_)); }
  ALong addInt(int other) const { return wrap(u(value_) + u(other)); }
  ALong sub(ALong other) const { return wrap(u(value_) - u(other.value_)); }
  ALong subInt(int other) const { return wrap(u(value_) - u(other)); }
  ALong mulInt(int other) const { return wrap(u(value_) * u(other)); }
  // Quotient truncated toward zero; a zero divisor raises "ALong division by int zero".
  ALong divInt(int divisor) const;

  int compareTo(ALong other) const {
    return value_ < other.value_ ? -1 : (value_ > other.value_ ? 1 : 0);
  }
  bool same(ALong other) const { return value_ == other.value_; }
  bool isNegative() const { return value_ < 0; }
  bool isPositive() const { return value_ > 0; }
  bool isZero() const { return value_ == 0; }
  static ALong max(ALong a, ALong b) { return b.value_ > a.value_ ? b : a; }
  static ALong min(ALong a, ALong b) { return b.value_ < a.value_ ? b : a; }

  double toDouble() const { return static_cast<double>(value_); }
  // The low 32 bits as a signed int.
  int toInt() const { return static_cast<int32_t>(static_cast<uint32_t>(u(value_))); }
  String toString() const { return Strings::fromLong(value_); }
  // Byte 0 (lowest) to 7 (highest), 0 to 255.
  int getByte(int index) const {
    if (index < 0 || index > 7) return 0;
    return static_cast<int>((u(value_) >> (8 * index)) & 0xFF);
  }
  static ALong fromBytes(int b7, int b6, int b5, int b4, int b3, int b2, int b1, int b0);

  bool operator==(const ALong& other) const = default;

 private:
  static constexpr uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr ALong wrap(uint64_t v) { return ALong(static_cast<int64_t>(v)); }

  int64_t value_ = 0;
};

class Numbers {
 public:
  // Truncated toward zero; the divisor is not 0 (the smallest int by -1 gives the smallest int).
  static int divide(int a, int b);
  // Quotient rounded toward minus infinity; b > 0.
  static int floorDivide(int a, int b);
  // Truncated toward zero; NaN or a value outside the int range gives -2147483648.
  static int toInt(double value);
  static double floor(double value);
  static int floorToInt(double value);
  static double cos(double radians);
  static double sqrt(double value);

  // b when b > a (b < a for min), otherwise a: a NaN argument never wins the comparison.
  static double max(double a, double b) { return b > a ? b : a; }
  static double min(double a, double b) { return b < a ? b : a; }
  static float max(float a, float b) { return b > a ? b : a; }
  static float min(float a, float b) { return b < a ? b : a; }
  static int max(int a, int b) { return b > a ? b : a; }
  static int min(int a, int b) { return b < a ? b : a; }
  static ALong max(ALong a, ALong b) { return ALong::max(a, b); }
  static ALong min(ALong a, ALong b) { return ALong::min(a, b); }

  static int floatToIntBits(float value);
  static float intBitsToFloat(int bits);
  static ALong doubleToLongBits(double value);
  static double longBitsToDouble(ALong bits);
};

class Colors {
 public:
  // Per byte (all four), the larger / smaller byte as an unsigned number.
  static int max(int a, int b);
  static int min(int a, int b);
  // "red.green.blue", the top byte not shown.
  static String toString(int colour);
};

class MDouble {
 public:
  explicit MDouble(double value);
  MDouble(const MDouble&) = delete;
  MDouble& operator=(const MDouble&) = delete;
  virtual ~MDouble();
  virtual double get() const { return value_; }
  virtual void set(double value) { value_ = value; }
  virtual double add(double value) { return value_ += value; }

 private:
  double value_;
};

class MInteger {
 public:
  explicit MInteger(int value);
  MInteger(const MInteger&) = delete;
  MInteger& operator=(const MInteger&) = delete;
  virtual ~MInteger();
  virtual int get() const { return value_; }
  virtual void set(int value) { value_ = value; }
  // Adds with wrap-around and returns the new value.
  virtual int add(int value);

 private:
  int value_;
};

class MLong {
 public:
  explicit MLong(ALong value);
  MLong(const MLong&) = delete;
  MLong& operator=(const MLong&) = delete;
  virtual ~MLong();
  virtual ALong get() const { return value_; }
  virtual void set(ALong value) { value_ = value; }
  virtual ALong add(ALong value) { return value_ = value_.add(value); }
  virtual ALong addInt(int value) { return value_ = value_.addInt(value); }

 private:
  ALong value_;
};

}  // namespace halvorn_system_runtime
