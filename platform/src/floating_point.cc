/*
 * Reports the floating-point settings in force as one control word with its own bit layout, and
 * resets them to the defaults with chosen exceptions masked. On x86-64 the x87 unit and SSE each
 * keep their own settings: the word draws on both, and a reset writes the masks to both. Elsewhere
 * the fenv functions do the work. A reset ends by reading the word back, so the caller sees what
 * took effect.
 */
#include <kovrane/platform/floating_point.h>

#include <cfenv>

#if defined(__x86_64__)
#include <fpu_control.h>
#include <xmmintrin.h>
#endif

namespace platform {

namespace {

// A set bit means the exception is masked and does not trap; the host bits below have the same
// sense.
constexpr uint32_t kInexact = 0x01;
constexpr uint32_t kUnderflow = 0x02;
constexpr uint32_t kOverflow = 0x04;
constexpr uint32_t kZeroDivide = 0x08;
constexpr uint32_t kInvalid = 0x10;
constexpr uint32_t kDenormal = 0x80000;

#if defined(__x86_64__)

// x87 control word and MXCSR (shifted right by 7) share one layout of exception bits.
constexpr uint32_t kHostInvalid = 0x01;
constexpr uint32_t kHostDenormal = 0x02;
constexpr uint32_t kHostZeroDivide = 0x04;
constexpr uint32_t kHostOverflow = 0x08;
constexpr uint32_t kHostUnderflow = 0x10;
constexpr uint32_t kHostInexact = 0x20;
constexpr uint32_t kHostAll = 0x3F;
constexpr unsigned kMxcsrMaskShift = 7;
constexpr uint32_t kMxcsrFlushToZero = 0x8000;
constexpr uint32_t kMxcsrDenormalsAreZero = 0x40;

struct BitPair {
  uint32_t word;
  uint32_t host;
};
// Both conversions walk this one table, so they stay inverse to each other.
constexpr BitPair kExceptionBits[] = {
    {kInexact, kHostInexact},       {kUnderflow, kHostUnderflow}, {kOverflow, kHostOverflow},
    {kZeroDivide, kHostZeroDivide}, {kInvalid, kHostInvalid},     {kDenormal, kHostDenormal},
};

uint32_t ToHostMasks(uint32_t word) {
  uint32_t host = 0;
  for (const auto& bit : kExceptionBits) {
    if (word & bit.word) host |= bit.host;
  }
  return host;
}

uint32_t FromHostMasks(uint32_t host) {
  uint32_t word = 0;
  for (const auto& bit : kExceptionBits) {
    if (host & bit.host) word |= bit.word;
  }
  return word;
}

#endif

}  // namespace

uint32_t GetFloatingPointControlWord() {
#if defined(__x86_64__)
  const uint32_t mxcsr = _mm_getcsr();
  fpu_control_t x87;
  _FPU_GETCW(x87);
  // The exception masks come from MXCSR alone: its power-on value 0x1F80 gives (0x1F80 >> 7) &
  // 0x3F = 0x3F, all six masked.
  uint32_t word = FromHostMasks((mxcsr >> kMxcsrMaskShift) & kHostAll);
  word |= (mxcsr >> 5) & 0x300;  // MXCSR bits 13-14 hold the rounding in the word's order
  switch ((x87 >> 8) & 3) {
    case 0:
      word |= 0x20000;
      break;  // 24 bits
    case 2:
      word |= 0x10000;
      break;  // 53 bits
    default:
      break;  // 64 bits
  }
  const bool ftz = mxcsr & kMxcsrFlushToZero;
  const bool daz = mxcsr & kMxcsrDenormalsAreZero;
  // This field is a code, not two flags, so the case with both modes on has to be tested before
  // either alone.
  if (ftz && daz)
    word |= 0x01000000;
  else if (daz)
    word |= 0x02000000;
  else if (ftz)
    word |= 0x03000000;
  return word;
#else
  // fegetexcept names the exceptions that trap, the opposite sense of the word, hence the negated
  // tests.
  const int enabled = fegetexcept();
  // The standard fenv exceptions include no denormal one, so it is always reported as masked here.
  uint32_t word = kDenormal;
  if (!(enabled & FE_INEXACT)) word |= kInexact;
  if (!(enabled & FE_UNDERFLOW)) word |= kUnderflow;
  if (!(enabled & FE_OVERFLOW)) word |= kOverflow;
  if (!(enabled & FE_DIVBYZERO)) word |= kZeroDivide;
  if (!(enabled & FE_INVALID)) word |= kInvalid;
  switch (fegetround()) {
    case FE_DOWNWARD:
      word |= 0x100;
      break;
    case FE_UPWARD:
      word |= 0x200;
      break;
    case FE_TOWARDZERO:
      word |= 0x300;
      break;
    default:
      break;
  }
  return word;
#endif
}

uint32_t ResetFloatingPointState(uint32_t masks) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetenv(FE_DFL_ENV);
  masks &= kFloatingPointExceptionMask;
  // Zero keeps the default environment, in which nothing traps, instead of unmasking everything.
  if (masks != 0) {
#if defined(__x86_64__)
    const uint32_t host = ToHostMasks(masks);
    fpu_control_t x87;
    _FPU_GETCW(x87);
    // Only the six mask bits are replaced; precision and rounding stay as the default environment
    // set them.
    x87 = static_cast<fpu_control_t>((x87 & ~kHostAll) | host);
    _FPU_SETCW(x87);
    // For example kZeroDivide 0x08 becomes host 0x04, which lands in MXCSR as 0x200.
    _mm_setcsr((_mm_getcsr() & ~(kHostAll << kMxcsrMaskShift)) | (host << kMxcsrMaskShift));
#else
    int trap = 0;
    if (!(masks & kInexact)) trap |= FE_INEXACT;
    if (!(masks & kUnderflow)) trap |= FE_UNDERFLOW;
    if (!(masks & kOverflow)) trap |= FE_OVERFLOW;
    if (!(masks & kZeroDivide)) trap |= FE_DIVBYZERO;
    if (!(masks & kInvalid)) trap |= FE_INVALID;
    // feenableexcept only adds traps, so the set is exact because the default environment left
    // none enabled.
    feenableexcept(trap);
#endif
  }
  return GetFloatingPointControlWord();
}

}  // namespace platform
