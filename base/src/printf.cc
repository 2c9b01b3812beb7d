#include <kovrane/base/printf.h>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <kovrane/base/scoped_stack_buffer.h>
#include <kovrane/platform/codepage.h>
#include <kovrane/platform/crt.h>
#include "wide_text_length.h"

namespace {

constexpr int kMaxArgs = 100;
constexpr size_t kScratchBytes = 511;

enum class Kind : uint8_t { None, Int, Int64, Double, LongDouble, Pointer };

union Value {
  int64_t i;
  double d;
  long double ld;
  const void* p;
};

enum class Size : uint8_t { None, HH, H, L, LL, I32, LongDouble, Wide };

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  int widthArg = -1;
  int precision = -1;
  int precisionArg = -1;
  Size size = Size::None;
  char conv = 0;
  int arg = -1;
};

enum class Mode : uint8_t { Unknown, Sequential, Positional };

template <typename Ch>
bool IsDigit(Ch c) {
  return c >= '0' && c <= '9';
}

// Reads a decimal number; false when there is none or it is absurdly large.
template <typename Ch>
bool ReadNumber(const Ch*& p, int& n) {
  if (!IsDigit(*p)) return false;
  n = 0;
  while (IsDigit(*p)) {
    if (n > (INT_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<int>(*p - '0');
    ++p;
  }
  return true;
}

template <typename Ch>
bool TakeMode(Mode& mode, bool positional) {
  const Mode want = positional ? Mode::Positional : Mode::Sequential;
  if (mode == Mode::Unknown) mode = want;
  return mode == want;
}

// Reads "*" or "*m$" for a width or precision argument.
template <typename Ch>
bool ReadStarArg(const Ch*& p, int& argIndex, int& seq, Mode& mode) {
  ++p;  // '*'
  const Ch* q = p;
  int n = 0;
  if (ReadNumber(q, n) && *q == '$') {
    if (n < 1 || n > kMaxArgs || !TakeMode<Ch>(mode, true)) return false;
    argIndex = n - 1;
    p = q + 1;
    return true;
  }
  if (!TakeMode<Ch>(mode, false) || seq >= kMaxArgs) return false;
  argIndex = seq++;
  return true;
}

// Parses one conversion; `p` points after its '%' and ends after it. False for a format the C
// run-time rejects.
template <typename Ch>
bool ParseSpec(const Ch*& p, Spec& s, int& seq, Mode& mode) {
  // Most conversions are a bare letter.
  switch (*p) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'p':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (!TakeMode<Ch>(mode, false) || seq >= kMaxArgs) return false;
      s.conv = static_cast<char>(*p++);
      s.arg = seq++;
      return true;
    default:
      break;
  }
  int position = 0;
  {
    const Ch* q = p;
    int n = 0;
    if (ReadNumber(q, n) && *q == '$') {
      if (n < 1 || n > kMaxArgs) return false;
      position = n;
      p = q + 1;
    }
  }
  for (;; ++p) {
    const Ch c = *p;
    if (c == '-')
      s.left = true;
    else if (c == '+')
      s.plus = true;
    else if (c == ' ')
      s.space = true;
    else if (c == '#')
      s.alt = true;
    else if (c == '0')
      s.zero = true;
    else
      break;
  }
  if (*p == '*') {
    if (!ReadStarArg(p, s.widthArg, seq, mode)) return false;
  } else if (IsDigit(*p)) {
    if (!ReadNumber(p, s.width)) return false;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      if (!ReadStarArg(p, s.precisionArg, seq, mode)) return false;
    } else if (IsDigit(*p)) {
      if (!ReadNumber(p, s.precision)) return false;
    } else {
      s.precision = 0;
    }
  }
  // Most conversions have no size letter: one test before the switch.
  const Ch z = *p;
  const bool sized =
      z == 'h' || z == 'l' || z == 'L' || z == 'j' || z == 'z' || z == 't' || z == 'w' || z == 'I';
  if (sized) switch (z) {
      case 'h':
        ++p;
        if (*p == 'h') {
          ++p;
          s.size = Size::HH;
        } else {
          s.size = Size::H;
        }
        break;
      case 'l':
        ++p;
        if (*p == 'l') {
          ++p;
          s.size = Size::LL;
        } else {
          s.size = Size::L;
        }
        break;
      case 'L':
        ++p;
        s.size = Size::LongDouble;
        break;
      case 'j':
      case 'z':
      case 't':
        ++p;
        s.size = Size::LL;
        break;
      case 'w':
        ++p;
        s.size = Size::Wide;
        break;
      case 'I':
        ++p;
        if (p[0] == '3' && p[1] == '2') {
          p += 2;
          s.size = Size::I32;
        } else if (p[0] == '6' && p[1] == '4') {
          p += 2;
          s.size = Size::LL;
        } else {
          s.size = Size::LL;
        }
        break;
      default:
        break;
    }
  const Ch c = *p;
  switch (c) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'p':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      s.conv = static_cast<char>(c);
      ++p;
      break;
    default:
      return false;  // "%n", unknown conversions and a format that ends inside a conversion
  }
  if (position > 0) {
    if (!TakeMode<Ch>(mode, true)) return false;
    s.arg = position - 1;
  } else {
    if (!TakeMode<Ch>(mode, false) || seq >= kMaxArgs) return false;
    s.arg = seq++;
  }
  return true;
}

inline Kind KindOf(const Spec& s) {
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return (s.size == Size::LL || s.size == Size::L) ? Kind::Int64 : Kind::Int;
    case 'c':
    case 'C':
      return Kind::Int;
    case 's':
    case 'S':
    case 'p':
      return Kind::Pointer;
    default:
      return s.size == Size::LongDouble ? Kind::LongDouble : Kind::Double;
  }
}

// kinds[0, count) is set; positions first named here start as Kind::None.
bool SetKind(Kind* kinds, int index, Kind kind, int& count) {
  if (index >= count) {
    if (index > count) std::fill(kinds + count, kinds + index, Kind::None);
    kinds[index] = kind;
    count = index + 1;
    return true;
  }
  if (kinds[index] != Kind::None && kinds[index] != kind) return false;
  kinds[index] = kind;
  return true;
}

constexpr int kCachedSpecs = 32;

// A format checked once: its arguments read, and its first conversions kept so that the writing
// passes need not parse them again.
template <typename Ch>
struct Prepared {
  const Ch* format = nullptr;
  Value values[kMaxArgs];
  struct Item {
    const Ch* start;  // the '%'
    const Ch* end;    // after the conversion
    Spec spec;        // conv 0 for "%%"
  };
  // Left unconstructed until Collect fills it: the common format has only a few conversions.
  union Items {
    Items() {}
    Item items[kCachedSpecs];
  } store;
  int itemCount = 0;
  bool allCached = true;
  const Ch* formatEnd = nullptr;
};

// Checks the format and reads every argument it names, in order.
// Reads one argument of the given kind.
inline bool ReadArg(Value& value, Kind kind, va_list& ap) {
  // Tests rather than a jump table: the kinds of one format change from argument to argument.
  if (kind == Kind::Int)
    value.i = va_arg(ap, int);
  else if (kind == Kind::Pointer)
    value.p = va_arg(ap, const void*);
  else if (kind == Kind::Int64)
    value.i = va_arg(ap, int64_t);
  else if (kind == Kind::Double)
    value.d = va_arg(ap, double);
  else if (kind == Kind::LongDouble)
    value.ld = va_arg(ap, long double);
  else
    return false;  // a position that no conversion names
  return true;
}

// Checks the format and reads every argument it names, in order. Arguments named in sequence are
// read as their conversions are parsed; those named by position once the whole format is known.
// Either way nothing is read through them before the whole format has been checked.
template <typename Ch>
bool CollectInto(Prepared<Ch>& prepared, const Ch* format, va_list& ap) {
  prepared.format = format;
  Value* values = prepared.values;
  Kind kinds[kMaxArgs];  // positional formats: filled up to `count` by SetKind
  int count = 0;
  int seq = 0;
  Mode mode = Mode::Unknown;
  const Ch* p = format;
  for (;;) {
    if constexpr (sizeof(Ch) == 1) {
      // Text between conversions is mostly short: a few units inline before the library scan.
      int k = 0;
      while (k < 16 && p[k] != 0 && p[k] != '%') ++k;
      p += k;
      if (k == 16) {
        const char* next = std::strchr(p, '%');
        p = next != nullptr ? next : p + std::strlen(p);
      }
      if (*p == 0) break;
    } else {
      while (*p != 0 && *p != '%') ++p;
      if (*p == 0) break;
    }
    const Ch* start = p++;
    // Parsed straight into the cache (a copy of a freshly written Spec stalls on store forwarding).
    typename Prepared<Ch>::Item* item = nullptr;
    Spec overflow;
    if (prepared.itemCount < kCachedSpecs) {
      item = new (&prepared.store.items[prepared.itemCount++])
          typename Prepared<Ch>::Item{start, nullptr, {}};
    } else {
      prepared.allCached = false;
    }
    Spec& s = item != nullptr ? item->spec : overflow;
    if (*p == '%') {
      ++p;
    } else {
      if (!ParseSpec(p, s, seq, mode)) return false;
      if (mode == Mode::Sequential) {
        // Sequence numbers run width, precision, value: the order of the arguments.
        if (s.widthArg >= 0) values[s.widthArg].i = va_arg(ap, int);
        if (s.precisionArg >= 0) values[s.precisionArg].i = va_arg(ap, int);
        ReadArg(values[s.arg], KindOf(s), ap);
      } else {
        if (s.widthArg >= 0 && !SetKind(kinds, s.widthArg, Kind::Int, count)) return false;
        if (s.precisionArg >= 0 && !SetKind(kinds, s.precisionArg, Kind::Int, count)) return false;
        if (!SetKind(kinds, s.arg, KindOf(s), count)) return false;
      }
    }
    if (item != nullptr) item->end = p;
  }
  prepared.formatEnd = p;
  for (int i = 0; i < count; ++i) {
    if (!ReadArg(values[i], kinds[i], ap)) return false;
  }
  return true;
}

template <typename Ch>
bool Collect(Prepared<Ch>& prepared, const Ch* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  const bool ok = CollectInto(prepared, format, ap);
  va_end(ap);
  return ok;
}

template <typename Ch>
struct Sink {
  Ch* buf;
  size_t cap;
  size_t len = 0;
  // Where a "%c" of 0 was written (SIZE_MAX: none): the text ends there for C strings.
  size_t firstZero = SIZE_MAX;
  // The decimal point of wide formats, once asked for.
  const char* point = nullptr;

  void NoteZero() {
    if (firstZero == SIZE_MAX) firstZero = len;
  }

  void Put(Ch c) {
    if (len < cap) buf[len] = c;
    ++len;
  }
  void Put(const Ch* s, size_t n) {
    if (len < cap) {
      const size_t m = std::min(n, cap - len);
      if (m <= 8) {
        for (size_t i = 0; i < m; ++i) buf[len + i] = s[i];  // no library call for a few units
      } else {
        std::memcpy(buf + len, s, m * sizeof(Ch));
      }
    }
    len += n;
  }
  void Fill(Ch c, size_t n) {
    if (len < cap) std::fill_n(buf + len, std::min(n, cap - len), c);
    len += n;
  }
  // ASCII UTF-16 units, into an 8-bit sink.
  void PutAscii(const char16_t* s, size_t n) {
    const size_t room = len < cap ? std::min(n, cap - len) : 0;
    for (size_t i = 0; i < room; ++i) buf[len + i] = static_cast<Ch>(s[i]);
    len += n;
  }
  // ASCII (or, for 8-bit sinks, any) bytes.
  void PutNarrow(const char* s, size_t n) {
    if constexpr (sizeof(Ch) == 1) {
      Put(reinterpret_cast<const Ch*>(s), n);
    } else {
      size_t room = len < cap ? std::min(n, cap - len) : 0;
      for (size_t i = 0; i < room; ++i) buf[len + i] = static_cast<unsigned char>(s[i]);
      len += n;
    }
  }
};

template <typename Ch>
void PadBefore(Sink<Ch>& out, const Spec& s, size_t length) {
  if (!s.left && static_cast<size_t>(s.width) > length) out.Fill(' ', s.width - length);
}
template <typename Ch>
void PadAfter(Sink<Ch>& out, const Spec& s, size_t length) {
  if (s.left && static_cast<size_t>(s.width) > length) out.Fill(' ', s.width - length);
}

// Zeros that stand inside a body without being held in it: `count` of them before body[at].
struct InnerZeros {
  size_t at = 0;
  size_t count = 0;
};

// body[from, to) with the inner zeros that fall into it.
template <typename Ch>
void PutBody(Sink<Ch>& out, const char* body, size_t from, size_t to, InnerZeros inner) {
  if (inner.count == 0 || inner.at < from || inner.at > to) {
    out.PutNarrow(body + from, to - from);
    return;
  }
  out.PutNarrow(body + from, inner.at - from);
  out.Fill('0', inner.count);
  out.PutNarrow(body + inner.at, to - inner.at);
}

// A field made of a prefix (sign, "0x"), zeros and a body.
template <typename Ch>
void PutField(Sink<Ch>& out, const Spec& s, const char* prefix, size_t prefixLen, size_t zeros,
              const char* body, size_t bodyLen, bool zeroPad, InnerZeros inner = {}) {
  size_t total = prefixLen + zeros + bodyLen + inner.count;
  if (zeroPad && !s.left && static_cast<size_t>(s.width) > total) {
    zeros += s.width - total;
    total = s.width;
  }
  PadBefore(out, s, total);
  out.PutNarrow(prefix, prefixLen);
  out.Fill('0', zeros);
  PutBody(out, body, 0, bodyLen, inner);
  PadAfter(out, s, total);
}

// Writes the decimal digits of m (none for 0) backwards, two at a time, ending at `end`.
template <typename U>
char* DecimalDigits(U m, char* end) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* d = end;
  while (m >= 100) {
    const auto pair = static_cast<unsigned>(m % 100);
    m /= 100;
    d -= 2;
    std::memcpy(d, kPairs + 2 * pair, 2);
  }
  if (m >= 10) {
    d -= 2;
    std::memcpy(d, kPairs + 2 * static_cast<unsigned>(m), 2);
  } else if (m > 0) {
    *--d = static_cast<char>('0' + m);
  }
  return d;
}

template <typename Ch>
void FormatInteger(Sink<Ch>& out, const Spec& s, const Value& v) {
  const bool is64 = s.size == Size::LL || s.size == Size::L;
  const bool isSigned = s.conv == 'd' || s.conv == 'i';
  uint64_t magnitude = 0;
  bool negative = false;
  if (isSigned) {
    int64_t x = v.i;
    if (!is64) {
      if (s.size == Size::HH)
        x = static_cast<signed char>(x);
      else if (s.size == Size::H)
        x = static_cast<short>(x);
      else
        x = static_cast<int>(x);
    }
    negative = x < 0;
    magnitude = negative ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  } else {
    magnitude = static_cast<uint64_t>(v.i);
    if (!is64) {
      if (s.size == Size::HH)
        magnitude = static_cast<unsigned char>(magnitude);
      else if (s.size == Size::H)
        magnitude = static_cast<unsigned short>(magnitude);
      else
        magnitude = static_cast<uint32_t>(magnitude);
    }
  }
  const unsigned base = (s.conv == 'o') ? 8 : (s.conv == 'x' || s.conv == 'X') ? 16 : 10;
  const char* digitSet = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  char* end = digits + sizeof digits;
  char* d = end;
  if (base == 10) {
    d = magnitude <= UINT32_MAX ? DecimalDigits(static_cast<uint32_t>(magnitude), end)
                                : DecimalDigits(magnitude, end);
  } else if (base == 16) {
    for (uint64_t m = magnitude; m != 0; m >>= 4) *--d = digitSet[m & 15];
  } else {
    for (uint64_t m = magnitude; m != 0; m >>= 3) *--d = static_cast<char>('0' + (m & 7));
  }
  size_t ndigits = static_cast<size_t>(end - d);
  const int precision = s.precision < 0 ? 1 : s.precision;
  size_t zeros = static_cast<size_t>(precision) > ndigits ? precision - ndigits : 0;
  if (s.conv == 'o' && s.alt && zeros == 0 && (ndigits == 0 || *d != '0')) zeros = 1;
  char prefix[3];
  size_t prefixLen = 0;
  if (isSigned) {
    if (negative)
      prefix[prefixLen++] = '-';
    else if (s.plus)
      prefix[prefixLen++] = '+';
    else if (s.space)
      prefix[prefixLen++] = ' ';
  } else if (s.alt && base == 16 && magnitude != 0) {
    prefix[prefixLen++] = '0';
    prefix[prefixLen++] = s.conv;
  }
  PutField(out, s, prefix, prefixLen, zeros, d, ndigits, s.zero && s.precision < 0);
}

template <typename Ch>
void FormatPointer(Sink<Ch>& out, Spec s, const void* p) {
  s.conv = 'X';
  s.size = Size::LL;
  s.precision = 16;
  s.alt = false;
  Value v;
  v.i = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
  FormatInteger(out, s, v);
}

// value * 10^decimals (value non-negative, decimals 0-15) rounded to nearest with ties to even,
// as to_chars and the C library round, computed exactly from the double's significand. False
// when the result reaches 2^63.
bool ScaledRound(double value, int decimals, uint64_t& n) {
  static constexpr double kScale[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (decimals < 0 || decimals > 15 || !(value * kScale[decimals] < 0x1p63)) return false;
  const auto bits = std::bit_cast<uint64_t>(value);
  const int biased = static_cast<int>(bits >> 52);
  uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    significand |= uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  using U128 = unsigned __int128;
  const U128 product = static_cast<U128>(significand) * static_cast<uint64_t>(kScale[decimals]);
  if (exponent >= 0) {
    n = static_cast<uint64_t>(product << exponent);
    return true;
  }
  const int shift = -exponent;
  if (shift > 104) {  // product < 2^103: less than one half
    n = 0;
    return true;
  }
  n = static_cast<uint64_t>(product >> shift);
  const U128 rest = product & ((U128{1} << shift) - 1);
  const U128 half = U128{1} << (shift - 1);
  if (rest > half || (rest == half && (n & 1) != 0)) ++n;
  return true;
}

// n with `decimals` digits after a point and at least one before it, into `out` (room for 48
// bytes); the length.
size_t FixedDigits(uint64_t n, int decimals, char* out) {
  assert(decimals >= 0 && decimals < 24);  // the digits then fit the 24 bytes copied
  char digits[48];
  char* end = digits + 24;
  char* d = DecimalDigits(n, end);
  const auto count = static_cast<size_t>(std::max<ptrdiff_t>(end - d, decimals + 1));
  while (static_cast<size_t>(end - d) < count) *--d = '0';
  const size_t before = count - static_cast<size_t>(decimals);
  // Copies of a fixed 24 bytes are a few moves, not library calls; they stay within `digits`.
  std::memcpy(out, d, 24);
  if (decimals == 0) return before;
  out[before] = '.';
  std::memcpy(out + before + 1, d + before, 24);
  return count + 1;
}

// "%.*f" of a non-negative double whose scaled value stays below 2^63, by integer arithmetic;
// the length, or 0 when the value is out of reach (to_chars then makes the digits).
size_t SmallFixed(double value, int precision, char* out) {
  uint64_t n = 0;
  if (!ScaledRound(value, precision, n)) return 0;
  return FixedDigits(n, precision, out);
}

// "%.*g" without "#" of a positive double whose form is fixed, by integer arithmetic: the
// exponent X of the value rounded to `precision` digits is read from the rounded digits
// themselves. The length, or 0 for the scientific form and values out of reach.
size_t SmallGeneral(double value, int precision, char* out) {
  static constexpr uint64_t kPower[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000};
  if (!(value > 0) || precision < 1 || precision > 15) return 0;
  const int binary = static_cast<int>(std::bit_cast<uint64_t>(value) >> 52) - 1023;
  // floor(binary * log10(2)): the decimal exponent, or one less.
  int x = (binary * 1233) >> 12;
  for (int tries = 0; tries < 3; ++tries) {
    if (x < -4 || x >= precision) return 0;
    const int decimals = precision - 1 - x;
    uint64_t n = 0;
    if (!ScaledRound(value, decimals, n)) return 0;
    if (n < kPower[precision - 1]) {
      --x;
    } else if (n >= kPower[precision]) {
      ++x;
    } else {
      int kept = decimals;
      while (kept > 0 && n % 10 == 0) {
        n /= 10;
        --kept;
      }
      return FixedDigits(n, kept, out);
    }
  }
  return 0;
}

// The largest "%g" precision converted in one to_chars call; larger ones take the scientific
// form first, as the "#" flag does.
constexpr int kGeneralDigits = 64;

// Digits of a finite, non-negative value from to_chars, in a stack buffer that moves to the heap
// for very long results. Keeps one spare byte for a forced decimal point. A precision beyond the
// digits the type can hold is not made: its zeros are kept as a count (inner()), so a huge
// precision costs no memory.
class FloatText {
 public:
  template <typename F>
  void Convert(F value, std::chars_format fmt, int precision) {
    inner_ = InnerZeros();
    if constexpr (sizeof(F) == sizeof(double)) {
      if (fmt == std::chars_format::fixed) {
        len_ = SmallFixed(value, precision, data_);
        if (len_ > 0) return;
      } else if (fmt == std::chars_format::general) {
        len_ = SmallGeneral(value, precision, data_);
        if (len_ > 0) return;
      }
    }
    // Beyond these precisions every further digit is a zero: the fraction digits of the
    // smallest subnormal (fixed), its significant digits (scientific), the hexadecimal digits
    // of the significand (hex).
    constexpr bool kDouble = sizeof(F) == sizeof(double);
    const int cap = fmt == std::chars_format::fixed        ? (kDouble ? 1100 : 16500)
                    : fmt == std::chars_format::scientific ? (kDouble ? 800 : 11600)
                    : fmt == std::chars_format::general    ? kGeneralDigits
                                                           : 32;
    int beyond = 0;
    if (precision > cap) {
      beyond = precision - cap;
      precision = cap;
    }
    auto attempt = [&] {
      return precision < 0 ? std::to_chars(data_, data_ + cap_ - 1, value, fmt)
                           : std::to_chars(data_, data_ + cap_ - 1, value, fmt, precision);
    };
    auto r = attempt();
    if (r.ec != std::errc()) {
      heap_.resize(static_cast<size_t>(std::max(precision, 0)) + 5100);
      data_ = heap_.data();
      cap_ = heap_.size();
      r = attempt();
    }
    len_ = r.ec == std::errc() ? static_cast<size_t>(r.ptr - data_) : 0;
    if (beyond > 0 && len_ > 0) {
      size_t at = 0;
      while (at < len_ && data_[at] != 'e' && data_[at] != 'p') ++at;
      inner_ = InnerZeros{at, static_cast<size_t>(beyond)};
    }
  }
  // The zeros of the fraction that the text does not hold.
  InnerZeros inner() const { return inner_; }
  // The exponent of a scientific form.
  int Exponent() const {
    const char* e = static_cast<const char*>(std::memchr(data_, 'e', len_));
    if (e == nullptr) return 0;
    const char* end = data_ + len_;
    const bool negative = ++e < end && *e == '-';
    if (e < end && (*e == '-' || *e == '+')) ++e;
    int x = 0;
    for (; e < end && *e >= '0' && *e <= '9'; ++e) x = x * 10 + (*e - '0');
    return negative ? -x : x;
  }
  // Removes trailing zeros of the fraction (and a bare point) in front of the exponent, if any.
  void StripFractionZeros() {
    inner_ = InnerZeros();
    const char* point = static_cast<const char*>(std::memchr(data_, '.', len_));
    if (point == nullptr) return;
    const size_t p = static_cast<size_t>(point - data_);
    size_t stop = p;
    while (stop < len_ && data_[stop] != 'e' && data_[stop] != 'p') ++stop;
    size_t cut = stop;
    while (cut > p + 1 && data_[cut - 1] == '0') --cut;
    if (cut == p + 1) cut = p;
    std::memmove(data_ + cut, data_ + stop, len_ - stop);
    len_ -= stop - cut;
  }
  // Makes sure the text holds a decimal point (the "#" flag).
  void ForcePoint() {
    if (std::memchr(data_, '.', len_) != nullptr) return;
    size_t at = 0;
    while (at < len_ && data_[at] != 'e' && data_[at] != 'p') ++at;
    std::memmove(data_ + at + 1, data_ + at, len_ - at);
    data_[at] = '.';
    ++len_;
  }
  void Upper() {
    for (size_t i = 0; i < len_; ++i) {
      if (data_[i] >= 'a' && data_[i] <= 'z') data_[i] = static_cast<char>(data_[i] - 32);
    }
  }
  char* data() { return data_; }
  size_t size() const { return len_; }

 private:
  char local_[400];
  std::vector<char> heap_;
  InnerZeros inner_;
  char* data_ = local_;
  size_t cap_ = sizeof local_;
  size_t len_ = 0;
};

template <typename Ch, typename F>
void FormatFloat(Sink<Ch>& out, const Spec& s, F value) {
  const char conv = s.conv;
  const bool upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
  char prefix[3];
  size_t prefixLen = 0;
  if (std::signbit(value))
    prefix[prefixLen++] = '-';
  else if (s.plus)
    prefix[prefixLen++] = '+';
  else if (s.space)
    prefix[prefixLen++] = ' ';
  if (!std::isfinite(value)) {
    const char* text = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    PutField(out, s, prefix, prefixLen, 0, text, 3, false);
    return;
  }
  const F magnitude = std::fabs(value);
  FloatText body;
  switch (conv) {
    case 'f':
    case 'F':
      body.Convert(magnitude, std::chars_format::fixed, s.precision < 0 ? 6 : s.precision);
      if (s.alt) body.ForcePoint();
      break;
    case 'e':
    case 'E':
      body.Convert(magnitude, std::chars_format::scientific, s.precision < 0 ? 6 : s.precision);
      if (s.alt) body.ForcePoint();
      break;
    case 'g':
    case 'G': {
      const int p = s.precision < 0 ? 6 : (s.precision == 0 ? 1 : s.precision);
      if (!s.alt && p <= kGeneralDigits) {
        // to_chars' general form is "%.*g" itself: one conversion, trailing zeros removed.
        body.Convert(magnitude, std::chars_format::general, p);
        break;
      }
      body.Convert(magnitude, std::chars_format::scientific, p - 1);
      const int x = body.Exponent();
      if (p > x && x >= -4) body.Convert(magnitude, std::chars_format::fixed, p - 1 - x);
      if (s.alt)
        body.ForcePoint();
      else
        body.StripFractionZeros();
      break;
    }
    default:  // 'a', 'A'
      // As the Windows run-time, a double shows every digit of its significand by default.
      body.Convert(magnitude, std::chars_format::hex,
                   s.precision < 0 && sizeof(F) == sizeof(double) ? 13 : s.precision);
      if (s.alt) body.ForcePoint();
      prefix[prefixLen++] = '0';
      prefix[prefixLen++] = conv == 'A' ? 'X' : 'x';
      break;
  }
  if (upper) body.Upper();
  if constexpr (sizeof(Ch) != 1) {
    // Wide formats take the decimal point of the thread's locale.
    if (out.point == nullptr) out.point = std::localeconv()->decimal_point;
    const char* point = out.point;
    char* at = static_cast<char*>(std::memchr(body.data(), '.', body.size()));
    if (at != nullptr && point != nullptr && point[0] != '\0' &&
        !(point[0] == '.' && point[1] == '\0')) {
      const auto* u = reinterpret_cast<const uint8_t*>(point);
      int32_t i = 0;
      UChar32 cp;
      U8_NEXT(u, i, static_cast<int32_t>(std::strlen(point)), cp);
      if (cp < 0 || cp > 0xFFFF) cp = '.';
      const size_t before = static_cast<size_t>(at - body.data());
      size_t total = prefixLen + body.size() + body.inner().count;
      size_t zeros = 0;
      if (s.zero && !s.left && static_cast<size_t>(s.width) > total) {
        zeros = s.width - total;
        total = s.width;
      }
      PadBefore(out, s, total);
      out.PutNarrow(prefix, prefixLen);
      out.Fill('0', zeros);
      // Zeros beyond the digits made belong to the fraction, after the point.
      out.PutNarrow(body.data(), before);
      out.Put(static_cast<Ch>(cp));
      PutBody(out, body.data(), before + 1, body.size(), body.inner());
      PadAfter(out, s, total);
      return;
    }
  }
  PutField(out, s, prefix, prefixLen, 0, body.data(), body.size(), s.zero, body.inner());
}

// Emits wide text into an 8-bit sink as UTF-8, at most `limit` bytes, never cutting a character;
// returns the bytes emitted. With a null sink only measures.
size_t WideToUtf8(Sink<char>* out, const char16_t* text, size_t limit) {
  size_t written = 0;
  for (size_t i = 0; text[i] != 0;) {
    if (text[i] < 0x80) {  // a run of ASCII units, one byte each
      size_t end = i + 1;
      while (text[end] != 0 && text[end] < 0x80) ++end;
      const size_t n = std::min(end - i, limit - written);
      if (n == 0) break;
      if (out != nullptr) out->PutAscii(text + i, n);
      written += n;
      i += n;
      continue;
    }
    UChar32 c = text[i++];
    if (U16_IS_LEAD(c) && U16_IS_TRAIL(text[i])) {
      c = U16_GET_SUPPLEMENTARY(c, text[i]);
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = 0xFFFD;
    }
    char bytes[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(bytes), n, c);
    if (written + static_cast<size_t>(n) > limit) break;
    if (out != nullptr) out->Put(bytes, static_cast<size_t>(n));
    written += static_cast<size_t>(n);
  }
  return written;
}

// Emits 8-bit UTF-8 text into a wide sink, at most `limit` units, never cutting a pair.
size_t Utf8ToWideSink(Sink<char16_t>* out, const char* text, size_t limit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const auto n = static_cast<int32_t>(std::min<size_t>(std::strlen(text), INT32_MAX));
  size_t written = 0;
  for (int32_t i = 0; i < n;) {
    if (s[i] < 0x80) {  // a run of ASCII bytes, one unit each
      int32_t end = i + 1;
      while (end < n && s[end] < 0x80) ++end;
      const size_t run = std::min(static_cast<size_t>(end - i), limit - written);
      if (run == 0) break;
      if (out != nullptr) out->PutNarrow(text + i, run);
      written += run;
      i += static_cast<int32_t>(run);
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    const size_t units = c > 0xFFFF ? 2 : 1;
    if (written + units > limit) break;
    if (out != nullptr) {
      if (units == 1) {
        out->Put(static_cast<char16_t>(c));
      } else {
        out->Put(U16_LEAD(c));
        out->Put(U16_TRAIL(c));
      }
    }
    written += units;
  }
  return written;
}

template <typename Ch>
size_t BoundedLength(const Ch* text, int precision) {
  if constexpr (sizeof(Ch) == 1) {
    if (precision < 0) return std::strlen(text);
    // memchr stops at the first zero, so it never reads past the text.
    const void* zero = std::memchr(text, 0, static_cast<size_t>(precision));
    return zero == nullptr ? static_cast<size_t>(precision)
                           : static_cast<size_t>(static_cast<const Ch*>(zero) - text);
  } else {
    return kvwide::WideTextLength(text, precision < 0 ? SIZE_MAX : static_cast<size_t>(precision));
  }
}

// Whether a "%s"/"%c" conversion takes text of the other width than the format's.
template <typename Ch>
bool IsOtherWidth(const Spec& s) {
  const bool upper = s.conv == 'S' || s.conv == 'C';
  const bool wideArg = s.size == Size::L || s.size == Size::Wide ||
                       (s.size != Size::H && (sizeof(Ch) == 1 ? upper : !upper));
  return sizeof(Ch) == 1 ? wideArg : !wideArg;
}

template <typename Ch>
void FormatText(Sink<Ch>& out, const Spec& s, const void* arg) {
  const size_t limit = s.precision < 0 ? SIZE_MAX : static_cast<size_t>(s.precision);
  if (arg == nullptr) {
    size_t n = std::min<size_t>(6, limit);
    PadBefore(out, s, n);
    out.PutNarrow("(null)", n);
    PadAfter(out, s, n);
    return;
  }
  if (!IsOtherWidth<Ch>(s)) {
    const Ch* text = static_cast<const Ch*>(arg);
    size_t n = BoundedLength(text, s.precision);
    PadBefore(out, s, n);
    out.Put(text, n);
    PadAfter(out, s, n);
    return;
  }
  if constexpr (sizeof(Ch) == 1) {
    const auto* text = static_cast<const char16_t*>(arg);
    size_t n = s.width > 0 ? WideToUtf8(nullptr, text, limit) : 0;
    PadBefore(out, s, n);
    WideToUtf8(&out, text, limit);
    PadAfter(out, s, n);
  } else {
    const char* text = static_cast<const char*>(arg);
    const uint32_t cp = platform::GetSystemCodePage();
    if (cp == platform::kCodePageUtf8) {
      size_t n = s.width > 0 ? Utf8ToWideSink(nullptr, text, limit) : 0;
      PadBefore(out, s, n);
      Utf8ToWideSink(&out, text, limit);
      PadAfter(out, s, n);
    } else {
      const size_t bytes = std::strlen(text);
      std::u16string wide(platform::MultiByteToWideChar(cp, text, bytes, nullptr, 0), u'\0');
      wide.resize(platform::MultiByteToWideChar(cp, text, bytes, wide.data(), wide.size()));
      size_t n = std::min(wide.size(), limit);
      PadBefore(out, s, n);
      out.Put(wide.data(), n);
      PadAfter(out, s, n);
    }
  }
}

template <typename Ch>
void FormatChar(Sink<Ch>& out, const Spec& s, int value) {
  if (!IsOtherWidth<Ch>(s)) {
    PadBefore(out, s, 1);
    if (static_cast<Ch>(value) == 0) out.NoteZero();
    out.Put(static_cast<Ch>(value));
    PadAfter(out, s, 1);
    return;
  }
  if constexpr (sizeof(Ch) == 1) {
    const char16_t text[2] = {static_cast<char16_t>(value), 0};
    size_t n = WideToUtf8(nullptr, text, SIZE_MAX);
    PadBefore(out, s, n);
    if (text[0] == 0) {
      out.NoteZero();
      out.Put('\0');
    } else
      WideToUtf8(&out, text, SIZE_MAX);
    PadAfter(out, s, std::max<size_t>(n, 1));
  } else {
    const char byte = static_cast<char>(value);
    char16_t unit = 0;
    if (static_cast<unsigned char>(byte) < 0x80) {
      unit = static_cast<unsigned char>(byte);
    } else if (platform::MultiByteToWideChar(platform::GetSystemCodePage(), &byte, 1, &unit, 1) !=
               1) {
      unit = 0xFFFD;
    }
    PadBefore(out, s, 1);
    if (unit == 0) out.NoteZero();
    out.Put(unit);
    PadAfter(out, s, 1);
  }
}

template <typename Ch>
void ConvertValue(Sink<Ch>& out, const Spec& s, const Value* values);

template <typename Ch>
void Convert(Sink<Ch>& out, const Spec& spec, const Value* values) {
  if (spec.conv == 0) {
    out.Put('%');
    return;
  }
  if (spec.widthArg < 0 && spec.precisionArg < 0) {
    ConvertValue(out, spec, values);
    return;
  }
  Spec s = spec;
  if (s.widthArg >= 0) {
    const int64_t w = static_cast<int>(values[s.widthArg].i);
    if (w < 0) s.left = true;
    s.width = static_cast<int>(std::min<int64_t>(w < 0 ? -w : w, INT_MAX));
  }
  if (s.precisionArg >= 0) {
    const int pr = static_cast<int>(values[s.precisionArg].i);
    s.precision = pr < 0 ? -1 : pr;
  }
  ConvertValue(out, s, values);
}

template <typename Ch>
void ConvertValue(Sink<Ch>& out, const Spec& s, const Value* values) {
  const Value& v = values[s.arg];
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      FormatInteger(out, s, v);
      break;
    case 'c':
    case 'C':
      FormatChar(out, s, static_cast<int>(v.i));
      break;
    case 's':
    case 'S':
      FormatText(out, s, v.p);
      break;
    case 'p':
      FormatPointer(out, s, v.p);
      break;
    default:
      if (s.size == Size::LongDouble)
        FormatFloat(out, s, v.ld);
      else
        FormatFloat(out, s, v.d);
      break;
  }
}

template <typename Ch>
void Run(Sink<Ch>& out, const Prepared<Ch>& prepared) {
  if (prepared.allCached) {
    const Ch* p = prepared.format;
    for (int k = 0; k < prepared.itemCount; ++k) {
      const auto& item = prepared.store.items[k];
      out.Put(p, static_cast<size_t>(item.start - p));
      Convert(out, item.spec, prepared.values);
      p = item.end;
    }
    out.Put(p, static_cast<size_t>(prepared.formatEnd - p));
    return;
  }
  int seq = 0;
  Mode mode = Mode::Unknown;
  for (const Ch* p = prepared.format; *p;) {
    if (*p != '%') {
      const Ch* start = p;
      while (*p != 0 && *p != '%') ++p;
      out.Put(start, static_cast<size_t>(p - start));
      continue;
    }
    ++p;
    Spec s;
    if (*p == '%')
      ++p;
    else
      ParseSpec(p, s, seq, mode);  // checked by Collect
    Convert(out, s, prepared.values);
  }
}

template <typename Ch>
int Format(Ch* buffer, size_t capacity, const Ch* format, va_list args) {
  Prepared<Ch> prepared;
  if (format == nullptr || !Collect(prepared, format, args)) {
    KOVRANE_INVALID_PARAMETER(format);
    return -1;
  }
  Sink<Ch> out{buffer, capacity};
  Run(out, prepared);
  return out.len > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(out.len);
}

template <typename Ch>
bool Prepare(Prepared<Ch>& prepared, const Ch* format, va_list args) {
  if (format == nullptr || !Collect(prepared, format, args)) {
    KOVRANE_INVALID_PARAMETER(format);
    return false;
  }
  return true;
}

// Formats into scratch storage, terminated; returns the length or -1. *firstZero is where the text
// holds a zero unit before that length (SIZE_MAX: nowhere).
template <typename Ch>
int FormatToScratch(ScopedStackBuffer<kScratchBytes>& scratch, const Ch* format, va_list args,
                    size_t* firstZero) {
  Prepared<Ch> prepared;
  if (!Prepare(prepared, format, args)) return -1;
  const size_t inlineUnits = kScratchBytes / sizeof(Ch);
  Sink<Ch> out{scratch.As<Ch>(), inlineUnits};
  Run(out, prepared);
  if (out.len > static_cast<size_t>(INT_MAX) - 1) return -1;
  *firstZero = out.firstZero;
  const size_t length = out.len;
  if (length + 1 > inlineUnits) {
    Sink<Ch> again{static_cast<Ch*>(scratch.Allocate((length + 1) * sizeof(Ch))), length + 1};
    Run(again, prepared);
  }
  scratch.As<Ch>()[length] = 0;
  return static_cast<int>(length);
}

template <typename Str, typename Ch>
int FormatString(Str& out, const Ch* format, va_list args) {
  ScopedStackBuffer<kScratchBytes> scratch;
  size_t firstZero = SIZE_MAX;
  const int n = FormatToScratch(scratch, format, args, &firstZero);
  if (n < 0) {
    out.clear();
    return -1;
  }
  out.assign(scratch.As<Ch>(), std::min(static_cast<size_t>(n), firstZero));
  return n;
}

// The text up to its first zero unit, cut to size - 1 units, terminated in `buffer`: its length
// when it fitted whole, else -1. Writes no more than `size` units and makes nothing else, however
// wide the fields of the format are.
template <typename Ch>
int BoundedInto(Ch* buffer, size_t size, const Prepared<Ch>& prepared) {
  Sink<Ch> out{buffer, size - 1};
  Run(out, prepared);
  const size_t n = std::min(out.len, out.firstZero);
  if (n < size) {
    buffer[n] = 0;
    return n <= static_cast<size_t>(INT_MAX) ? static_cast<int>(n) : -1;
  }
  buffer[size - 1] = 0;
  return -1;
}

template <typename Ch>
int Bounded(Ch* buffer, size_t size, const Ch* format, va_list args) {
  Prepared<Ch> prepared;
  if (!Prepare(prepared, format, args)) {
    if (buffer != nullptr && size > 0) buffer[0] = 0;
    return -1;
  }
  if (size == 0 || buffer == nullptr) {
    // Only the first unit tells whether the text is empty.
    Ch first[1];
    Sink<Ch> out{first, 1};
    Run(out, prepared);
    return std::min(out.len, out.firstZero) == 0 ? 0 : -1;
  }
  return BoundedInto(buffer, size, prepared);
}

// As Bounded, into scratch that holds no more than the kept text needs.
template <typename Ch>
int BoundedScratch(KvFormatScratch& scratch, size_t size, const Ch* format, va_list args) {
  if (size == 0) size = 1;
  const size_t inlineUnits = KvFormatScratch::kInlineBytes / sizeof(Ch);
  Ch* text = static_cast<Ch*>(scratch.Allocate(KvFormatScratch::kInlineBytes));
  text[0] = 0;
  Prepared<Ch> prepared;
  if (!Prepare(prepared, format, args)) return -1;
  Sink<Ch> out{text, inlineUnits - 1};
  Run(out, prepared);
  const size_t whole = std::min(out.len, out.firstZero);
  const size_t kept = std::min(whole, size - 1);
  if (kept > inlineUnits - 1) {
    text = static_cast<Ch*>(scratch.Allocate((kept + 1) * sizeof(Ch)));
    Sink<Ch> again{text, kept};
    Run(again, prepared);
  }
  text[kept] = 0;
  return whole < size && whole <= static_cast<size_t>(INT_MAX) ? static_cast<int>(whole) : -1;
}

}  // namespace

int KvFormat(char* buffer, size_t capacity, const char* format, va_list args) {
  return Format(buffer, capacity, format, args);
}
int KvFormat(WChar* buffer, size_t capacity, const WChar* format, va_list args) {
  return Format(buffer, capacity, format, args);
}
int KvFormatString(std::string& out, const char* format, va_list args) {
  return FormatString(out, format, args);
}
int KvFormatString(std::u16string& out, const WChar* format, va_list args) {
  return FormatString(out, format, args);
}
int KvVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return Bounded(buffer, size, format, args);
}
int KvVsnprintf(WChar* buffer, size_t size, const WChar* format, va_list args) {
  return Bounded(buffer, size, format, args);
}
int KvVsnprintf(KvFormatScratch& scratch, size_t size, const char* format, va_list args) {
  return BoundedScratch(scratch, size, format, args);
}
int KvVsnprintf(KvFormatScratch& scratch, size_t size, const WChar* format, va_list args) {
  return BoundedScratch(scratch, size, format, args);
}
