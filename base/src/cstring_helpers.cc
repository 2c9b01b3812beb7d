// KvStringUtilities: bounded and case-insensitive versions of the C string functions, for 8-bit
// text and for UTF-16 units.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kovrane/base/allocator.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/crt.h>
#include "case_mapping.h"
#include "stricmp_paths.h"
#include "text_basics.h"

namespace {

int FoldedDifferenceAscii(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int x = static_cast<unsigned char>(kvcase::LowerAscii(a[i]));
    const int y = static_cast<unsigned char>(kvcase::LowerAscii(b[i]));
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

int FoldedDifferenceWide(const WChar* a, const WChar* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) {  // equal units fold alike: no case look-up
      if (a[i] == 0) return 0;
      continue;
    }
    const int x = kvcase::LowerUnit(a[i]);
    const int y = kvcase::LowerUnit(b[i]);
    if (x != y || x == 0) return x - y;
  }
  return 0;
}

// compare(wide a, wide b) for UTF-8 texts; short ones are widened on the stack (UTF-8 never takes
// fewer bytes than UTF-16 units).
template <typename Compare>
int CompareWidened(const char* a, const char* b, Compare compare) {
  constexpr size_t kStackUnits = 256;
  const size_t la = std::strlen(a), lb = std::strlen(b);
  if (la < kStackUnits && lb < kStackUnits) {
    WChar wa[kStackUnits], wb[kStackUnits];
    KvStringUtilities::Utf8ToWChar(wa, a, la + 1);
    KvStringUtilities::Utf8ToWChar(wb, b, lb + 1);
    return compare(wa, wb);
  }
  return compare(Widen(a).c_str(), Widen(b).c_str());
}

// strncpy_s and wcsncpy_s.
template <typename Ch>
Ch* BoundedCopy(Ch* dest, size_t size, const Ch* source, size_t count) {
  if (dest == nullptr || size == 0) {
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(dest);
    return dest;
  }
  if (source == nullptr) {
    dest[0] = 0;
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(source);
    return dest;
  }
  size_t n = 0;
  while (n < count && source[n] != 0) ++n;
  if (n >= size) {
    if (count != KvStringUtilities::kWholeText) {
      dest[0] = 0;
      errno = ERANGE;
      KOVRANE_INVALID_PARAMETER(size);
      return dest;
    }
    n = size - 1;  // cut to what fits
  }
  std::memmove(dest, source, n * sizeof(Ch));
  dest[n] = 0;
  return dest;
}

template <typename Ch>
Ch* Duplicate(const Ch* text) {
  if (text == nullptr) return nullptr;
  const size_t bytes = (kvtext::Length(text) + 1) * sizeof(Ch);
  auto* copy = static_cast<Ch*>(kovraneAllocator_malloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

template <typename Ch>
Ch* Reverse(Ch* text) {
  if (text != nullptr) std::reverse(text, text + kvtext::Length(text));
  return text;
}

// strtok_s and wcstok_s.
template <typename Ch>
Ch* Tokenize(Ch* text, const Ch* delimiters, Ch** context) {
  if (context == nullptr || delimiters == nullptr || (text == nullptr && *context == nullptr)) {
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(context);
    return nullptr;
  }
  Ch* p = text != nullptr ? text : *context;
  while (*p != 0 && kvtext::IsIn(*p, delimiters)) ++p;
  if (*p == 0) {
    *context = p;
    return nullptr;
  }
  Ch* token = p;
  while (*p != 0 && !kvtext::IsIn(*p, delimiters)) ++p;
  if (*p != 0) *p++ = 0;
  *context = p;
  return token;
}

// memcpy_s (zeroFill) and memmove_s, in bytes.
KovraneStatus BoundedMemory(void* dest, size_t size, const void* source, size_t count,
                            bool zeroFill) {
  if (count == 0) return KovraneStatus::SUCCESS;
  if (dest == nullptr) {
    errno = EINVAL;
    KOVRANE_INVALID_PARAMETER(dest);
    return KovraneStatus::ERROR;
  }
  if (source == nullptr || size < count) {
    if (zeroFill) std::memset(dest, 0, size);
    errno = source == nullptr ? EINVAL : ERANGE;
    KOVRANE_INVALID_PARAMETER(source != nullptr && size >= count);
    return KovraneStatus::ERROR;
  }
  std::memmove(dest, source, count);
  return KovraneStatus::SUCCESS;
}

}  // namespace

namespace {

#if defined(__SSE2__)
__m128i FoldAscii16(__m128i x) {
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), x));
  return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// Whether 16 bytes from p lie in p's memory page, so that reading them cannot fault even where the
// text ends earlier (the bytes after its terminator are then ignored).
inline bool SamePage16(const unsigned char* p) {
  return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16;
}

// Whether the text holds a byte of 0x80 or above before its terminator; page-safe block reads as
// below.
__attribute__((no_sanitize("address"))) bool HasHighByte(const unsigned char* p) {
#if defined(__SSE2__)
  for (;;) {
    if (!SamePage16(p)) break;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned ends =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (ends != 0) return (high & ((ends & (0u - ends)) - 1)) != 0;
    if (high != 0) return true;
    p += 16;
  }
#endif
  return !kvcase::IsAscii(reinterpret_cast<const char*>(p));
}

// The ASCII path of Stricmp: sets `result` and returns true when both texts are ASCII. Reads whole
// 16-byte blocks within a page, which may extend past a terminator; the address sanitizer cannot
// tell that from an overrun, so it does not watch this function.
__attribute__((no_sanitize("address"))) bool StricmpAsciiPath(const char* a, const char* b,
                                                              int& result) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  size_t i = 0;
  for (;;) {
#if defined(__SSE2__)
    if (SamePage16(x + i) && SamePage16(y + i)) {
      const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
      const __m128i zero = _mm_setzero_si128();
      const unsigned ends = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(vx, zero), _mm_cmpeq_epi8(vy, zero))));
      const unsigned differs = ~static_cast<unsigned>(_mm_movemask_epi8(
                                   _mm_cmpeq_epi8(FoldAscii16(vx), FoldAscii16(vy)))) &
                               0xFFFFu;
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(vx, vy)));
      const unsigned stops = ends | differs;
      if (stops == 0) {
        if (high != 0) return false;
        i += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(stops));
      if ((high & ((2u << k) - 1)) != 0) return false;
      i += k;
      break;
    }
#endif
    const unsigned char cx = x[i], cy = y[i];
    if ((cx | cy) & 0x80) return false;
    if (cx == 0 || cy == 0 ||
        kvcase::LowerAscii(static_cast<char>(cx)) != kvcase::LowerAscii(static_cast<char>(cy))) {
      break;
    }
    ++i;
  }
  // Every byte before i is ASCII and equal ignoring case; at i a text ends or they differ.
  const int fx = static_cast<unsigned char>(kvcase::LowerAscii(static_cast<char>(x[i])));
  const int fy = static_cast<unsigned char>(kvcase::LowerAscii(static_cast<char>(y[i])));
  if (fx == fy) {  // both ended
    result = 0;
    return true;
  }
  // A difference came first: the rest of both texts decides which path applies.
  if (HasHighByte(x + i) || HasHighByte(y + i)) return false;
  result = fx - fy;
  return true;
}

}  // namespace

namespace {

__attribute__((noinline)) int StricmpAnyText(const char* a, const char* b) {
  int result = 0;
  if (StricmpAsciiPath(a, b, result)) return result;
  return CompareWidened(a, b, KvStringUtilities::Wcsicmp);
}

#if defined(__x86_64__)

#define KV_REPEAT32(c) \
  c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c
// 'A'; 26; 0x20; and, for the paths without unsigned byte compares, 0x1F (t + 0x1F is 'a' to 'z'
// moved to -128 to -103) and -102.
alignas(32) const unsigned char kFoldBytes[5][32] = {{KV_REPEAT32('A')},
                                                     {KV_REPEAT32(26)},
                                                     {KV_REPEAT32(0x20)},
                                                     {KV_REPEAT32(0x1F)},
                                                     {KV_REPEAT32(0x9A)}};
#undef KV_REPEAT32

// Every byte with A to Z lower-cased, as kvcase::LowerAscii.
struct FoldTable {
  unsigned char bytes[256];
  constexpr FoldTable() : bytes() {
    for (int c = 0; c < 256; ++c)
      bytes[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
};
constexpr FoldTable kFoldTable;

inline int FoldedByte(unsigned char c) { return kFoldTable.bytes[c]; }

// The bits below the lowest set bit of `mask`; all 32 when none is set.
inline uint32_t BelowLowest(uint32_t mask) {
  const uint64_t m = mask;
  return static_cast<uint32_t>((m - 1) & ~m);
}

// Read from memory rather than built in registers on every call.
template <int N>
__attribute__((target("avx2"))) inline __m256i FoldConstant() {
  return *reinterpret_cast<const volatile __m256i*>(kFoldBytes[N]);
}

// Whether a block of `width` bytes from p stays in p's memory page.
inline bool InPage(const unsigned char* p, size_t width) {
  return (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - width;
}

// One block of the block paths, as bit masks (bit j for byte j): `same` where a's byte is 1 to
// 0x7F and equals b's ignoring case; the zero bytes and the bytes of 0x80 and above of each text.
struct BlockMasks {
  uint32_t same, zeroX, zeroY, highX, highY;
};

// How a block that is not all `same` ends the comparison, at its first such byte k.
enum class BlockEnd {
  kDecided,     // `result` holds it
  kCheckRests,  // ASCII bytes differ at k and a text goes on past the block: the difference
                // stands unless a rest holds a byte of 0x80 or above (StricmpDifferenceAt)
  kGeneral,     // non-ASCII text: the general road decides
};

inline BlockEnd EndOfBlock(const BlockMasks& m, const unsigned char* x, const unsigned char* y,
                           unsigned& k, int& result) {
  k = static_cast<unsigned>(__builtin_ctz(~m.same));
  if (((m.zeroX & m.zeroY) >> k) & 1) {  // both end at k
    result = 0;
    return BlockEnd::kDecided;
  }
  const int cx = FoldedByte(x[k]), cy = FoldedByte(y[k]);
  // All before k is ASCII; the bytes up to each terminator in the block must be too.
  const uint32_t inX = BelowLowest(m.zeroX), inY = BelowLowest(m.zeroY);
  if (((cx | cy) & 0x80) || (m.highX & inX) || (m.highY & inY)) return BlockEnd::kGeneral;
  if (m.zeroX == 0 || m.zeroY == 0) return BlockEnd::kCheckRests;
  result = cx - cy;
  return BlockEnd::kDecided;
}

// a and b differ at `at`, in ASCII bytes, and all before is ASCII: their difference there, unless
// a rest holds a byte of 0x80 or above. Out of line, so that the block paths keep their registers
// for the common case.
__attribute__((noinline)) int StricmpDifferenceAt(const char* a, const char* b, size_t at) {
  const auto* x = reinterpret_cast<const unsigned char*>(a + at);
  const auto* y = reinterpret_cast<const unsigned char*>(b + at);
  if (HasHighByte(x) || HasHighByte(y)) return StricmpAnyText(a, b);
  return FoldedByte(*x) - FoldedByte(*y);
}

// The end of the block paths, once a block at offset i is not all `same`.
inline int FinishAtBlock(const char* a, const char* b, size_t i, const BlockMasks& m) {
  unsigned k = 0;
  int result = 0;
  switch (EndOfBlock(m, reinterpret_cast<const unsigned char*>(a + i),
                     reinterpret_cast<const unsigned char*>(b + i), k, result)) {
    case BlockEnd::kDecided:
      return result;
    case BlockEnd::kCheckRests:
      return StricmpDifferenceAt(a, b, i + k);
    case BlockEnd::kGeneral:
      break;
  }
  return StricmpAnyText(a, b);
}

// Stricmp in blocks, for texts that are ASCII up to where they end or differ; every other case
// goes to StricmpAnyText. Each reads whole blocks within a page past the terminator, as
// StricmpAsciiPath does. Three forms of one road: 32-byte blocks with AVX-512 masks, with AVX2,
// and as two 16-byte halves with SSE2.
__attribute__((target("avx512bw,avx512vl,bmi"), no_sanitize("address"))) int StricmpAvx512(
    const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return StricmpAnyText(kvtext::OrEmpty(a), kvtext::OrEmpty(b));
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const __m256i kA = FoldConstant<0>(), k26 = FoldConstant<1>(), k20 = FoldConstant<2>();
  for (size_t i = 0; InPage(x + i, 32) && InPage(y + i, 32); i += 32) {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    const __m256i fx =
        _mm256_mask_add_epi8(vx, _mm256_cmplt_epu8_mask(_mm256_sub_epi8(vx, kA), k26), vx, k20);
    const __m256i fy =
        _mm256_mask_add_epi8(vy, _mm256_cmplt_epu8_mask(_mm256_sub_epi8(vy, kA), k26), vy, k20);
    const uint32_t same =
        _mm256_mask_cmpeq_epi8_mask(_mm256_cmpgt_epi8_mask(vx, _mm256_setzero_si256()), fx, fy);
    if (same == ~0u) continue;
    return FinishAtBlock(a, b, i,
                         {same, _mm256_testn_epi8_mask(vx, vx), _mm256_testn_epi8_mask(vy, vy),
                          static_cast<uint32_t>(_mm256_movemask_epi8(vx)),
                          static_cast<uint32_t>(_mm256_movemask_epi8(vy))});
  }
  return StricmpAnyText(a, b);
}

// Bytes where x is 1 to 0x7F and equals y ignoring case: equal once bit 0x20 is set in both (tx,
// ty), and either equal as they stand or a letter (tx + 0x1F below -102 is tx in 'a' to 'z').
__attribute__((target("avx2"))) inline __m256i SameIgnoringCase(__m256i vx, __m256i vy, __m256i tx,
                                                                __m256i ty, __m256i k1F,
                                                                __m256i kLimit, __m256i zero) {
  const __m256i letter = _mm256_cmpgt_epi8(kLimit, _mm256_add_epi8(tx, k1F));
  const __m256i asIs = _mm256_and_si256(_mm256_cmpeq_epi8(vx, vy), _mm256_cmpgt_epi8(vx, zero));
  return _mm256_and_si256(_mm256_cmpeq_epi8(tx, ty), _mm256_or_si256(letter, asIs));
}
inline __m128i SameIgnoringCase(__m128i vx, __m128i vy, __m128i tx, __m128i ty, __m128i k1F,
                                __m128i kLimit, __m128i zero) {
  const __m128i letter = _mm_cmpgt_epi8(kLimit, _mm_add_epi8(tx, k1F));
  const __m128i asIs = _mm_and_si128(_mm_cmpeq_epi8(vx, vy), _mm_cmpgt_epi8(vx, zero));
  return _mm_and_si128(_mm_cmpeq_epi8(tx, ty), _mm_or_si128(letter, asIs));
}

__attribute__((target("avx2"), no_sanitize("address"))) int StricmpAvx2(const char* a,
                                                                        const char* b) {
  if (a == nullptr || b == nullptr) return StricmpAnyText(kvtext::OrEmpty(a), kvtext::OrEmpty(b));
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const __m256i k1F = FoldConstant<3>(), kLimit = FoldConstant<4>(), k20 = FoldConstant<2>();
  const __m256i zero = _mm256_setzero_si256();
  for (size_t i = 0; InPage(x + i, 32) && InPage(y + i, 32); i += 32) {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    const uint32_t same = static_cast<uint32_t>(_mm256_movemask_epi8(SameIgnoringCase(
        vx, vy, _mm256_or_si256(vx, k20), _mm256_or_si256(vy, k20), k1F, kLimit, zero)));
    if (same == ~0u) continue;
    return FinishAtBlock(
        a, b, i,
        {same, static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(vx, zero))),
         static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(vy, zero))),
         static_cast<uint32_t>(_mm256_movemask_epi8(vx)),
         static_cast<uint32_t>(_mm256_movemask_epi8(vy))});
  }
  return StricmpAnyText(a, b);
}

// The masks of 16 bytes for the SSE2 path, in the low 16 bits (a block read as the path reads).
__attribute__((no_sanitize("address"))) inline BlockMasks Masks16(const unsigned char* x,
                                                                  const unsigned char* y) {
  const __m128i k1F = _mm_set1_epi8(0x1F), kLimit = _mm_set1_epi8(-102), k20 = _mm_set1_epi8(0x20);
  const __m128i zero = _mm_setzero_si128();
  const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  return {static_cast<uint32_t>(_mm_movemask_epi8(SameIgnoringCase(
              vx, vy, _mm_or_si128(vx, k20), _mm_or_si128(vy, k20), k1F, kLimit, zero))),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vx, zero))),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vy, zero))),
          static_cast<uint32_t>(_mm_movemask_epi8(vx)),
          static_cast<uint32_t>(_mm_movemask_epi8(vy))};
}

__attribute__((no_sanitize("address"))) int StricmpSse2(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return StricmpAnyText(kvtext::OrEmpty(a), kvtext::OrEmpty(b));
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0; InPage(x + i, 32) && InPage(y + i, 32); i += 32) {
    BlockMasks m = Masks16(x + i, y + i);
    if (m.same != 0xFFFFu) {
      if (m.zeroX != 0 && m.zeroY != 0) return FinishAtBlock(a, b, i, m);
      // A text goes on past the first half: the second half's ends and high bytes show how far.
      const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i + 16));
      const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + 16));
      const __m128i zero = _mm_setzero_si128();
      m.zeroX |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vx, zero))) << 16;
      m.zeroY |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(vy, zero))) << 16;
      m.highX |= static_cast<uint32_t>(_mm_movemask_epi8(vx)) << 16;
      m.highY |= static_cast<uint32_t>(_mm_movemask_epi8(vy)) << 16;
      return FinishAtBlock(a, b, i, m);
    }
    m = Masks16(x + i + 16, y + i + 16);
    if (m.same != 0xFFFFu) return FinishAtBlock(a, b, i + 16, m);
  }
  return StricmpAnyText(a, b);
}

#endif

using StricmpFunction = int (*)(const char*, const char*);

int StricmpGeneral(const char* a, const char* b) {
  return StricmpAnyText(kvtext::OrEmpty(a), kvtext::OrEmpty(b));
}

struct StricmpPathEntry {
  kvstricmp::Path path;
  StricmpFunction function;
  bool supported;
};

// The paths this build has, fastest first.
const StricmpPathEntry* StricmpPaths(size_t& count) {
#if defined(__x86_64__)
  static const StricmpPathEntry paths[] = {
      {kvstricmp::Path::kAvx512, StricmpAvx512,
       (__builtin_cpu_init(), __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("bmi"))},
      {kvstricmp::Path::kAvx2, StricmpAvx2,
       (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0)},
      {kvstricmp::Path::kSse2, StricmpSse2, true},
      {kvstricmp::Path::kGeneral, StricmpGeneral, true}};
#else
  static const StricmpPathEntry paths[] = {{kvstricmp::Path::kGeneral, StricmpGeneral, true}};
#endif
  count = sizeof paths / sizeof paths[0];
  return paths;
}

kvstricmp::Path FastestStricmpPath() {
  size_t count = 0;
  const StricmpPathEntry* paths = StricmpPaths(count);
  for (size_t i = 0; i < count; ++i)
    if (paths[i].supported) return paths[i].path;
  return kvstricmp::Path::kGeneral;
}

StricmpFunction StricmpFunctionOf(kvstricmp::Path path) {
  size_t count = 0;
  const StricmpPathEntry* paths = StricmpPaths(count);
  for (size_t i = 0; i < count; ++i)
    if (paths[i].path == path && paths[i].supported) return paths[i].function;
  return nullptr;
}

int StricmpFirstCall(const char* a, const char* b);

// The path in use: chosen at load for this processor (or at the first call, should one come
// before the library's initialisation).
std::atomic<StricmpFunction> g_stricmp{StricmpFirstCall};

int StricmpFirstCall(const char* a, const char* b) {
  const StricmpFunction chosen = StricmpFunctionOf(FastestStricmpPath());
  g_stricmp.store(chosen, std::memory_order_relaxed);
  return chosen(a, b);
}

const bool kStricmpChosen =
    (g_stricmp.store(StricmpFunctionOf(FastestStricmpPath()), std::memory_order_relaxed), true);

}  // namespace

namespace kvstricmp {

Path ChosenPath() { return FastestStricmpPath(); }

bool UsePath(Path path) {
  StricmpFunction function = StricmpFunctionOf(path);
  if (function == nullptr) return false;
  g_stricmp.store(function, std::memory_order_relaxed);
  return true;
}

}  // namespace kvstricmp

int KvStringUtilities::Stricmp(const char* a, const char* b) {
  return g_stricmp.load(std::memory_order_relaxed)(a, b);
}

int KvStringUtilities::StricmpAscii(const char* a, const char* b) {
  a = kvtext::OrEmpty(a);
  b = kvtext::OrEmpty(b);
  for (;; ++a, ++b) {
    const auto x = static_cast<signed char>(kvcase::LowerAscii(*a));
    const auto y = static_cast<signed char>(kvcase::LowerAscii(*b));
    if (x != y || *a == '\0') return x - y;
  }
}

int KvStringUtilities::Strnicmp(const char* a, const char* b, size_t n) {
  a = kvtext::OrEmpty(a);
  b = kvtext::OrEmpty(b);
  if (kvcase::IsAscii(a) && kvcase::IsAscii(b)) return FoldedDifferenceAscii(a, b, n);
  return CompareWidened(a, b, [n](const WChar* x, const WChar* y) { return Wcsnicmp(x, y, n); });
}

namespace {

char* MapInPlace(char* text, bool upper) {
  if (text == nullptr) return text;
  if (kvcase::IsAscii(text)) {
    for (char* p = text; *p != '\0'; ++p)
      *p = upper ? kvcase::UpperAscii(*p) : kvcase::LowerAscii(*p);
    return text;
  }
  std::string mapped(text);
  kvcase::MapUtf8(mapped, upper);
  if (mapped.size() <= std::strlen(text)) std::memcpy(text, mapped.c_str(), mapped.size() + 1);
  return text;
}

}  // namespace

char* KvStringUtilities::Strlwr(char* text) { return MapInPlace(text, false); }
char* KvStringUtilities::Strupr(char* text) { return MapInPlace(text, true); }

char* KvStringUtilities::Strncpy(char* dest, size_t size, const char* source, size_t count) {
  return BoundedCopy(dest, size, source, count);
}

WChar* KvStringUtilities::Wcsncpy(WChar* dest, size_t size, const WChar* source, size_t count) {
  return BoundedCopy(dest, size, source, count);
}

char* KvStringUtilities::Strdup(const char* text) { return Duplicate(text); }
WChar* KvStringUtilities::Wcsdup(const WChar* text) { return Duplicate(text); }
char* KvStringUtilities::Strrev(char* text) { return Reverse(text); }
WChar* KvStringUtilities::Wcsrev(WChar* text) { return Reverse(text); }

char* KvStringUtilities::Strtok(char* text, const char* delimiters, char** context) {
  return Tokenize(text, delimiters, context);
}

WChar* KvStringUtilities::Wcstok(WChar* text, const WChar* delimiters, WChar** context) {
  return Tokenize(text, delimiters, context);
}

int KvStringUtilities::Wcsicmp(const WChar* a, const WChar* b) {
  return FoldedDifferenceWide(kvtext::OrEmpty(a), kvtext::OrEmpty(b), SIZE_MAX);
}

int KvStringUtilities::Wcsnicmp(const WChar* a, const WChar* b, size_t n) {
  return FoldedDifferenceWide(kvtext::OrEmpty(a), kvtext::OrEmpty(b), n);
}

WChar* KvStringUtilities::Wcslwr(WChar* text) {
  for (WChar* p = text; p != nullptr && *p != 0; ++p) *p = kvcase::LowerUnit(*p);
  return text;
}

WChar* KvStringUtilities::Wcsupr(WChar* text) {
  for (WChar* p = text; p != nullptr && *p != 0; ++p) *p = kvcase::UpperUnit(*p);
  return text;
}

KovraneStatus KvStringUtilities::Memcpy(void* dest, size_t size, const void* source, size_t count) {
  return BoundedMemory(dest, size, source, count, true);
}

KovraneStatus KvStringUtilities::Memmove(void* dest, size_t size, const void* source,
                                         size_t count) {
  return BoundedMemory(dest, size, source, count, false);
}

KovraneStatus KvStringUtilities::Wmemcpy(WChar* dest, size_t size, const WChar* source,
                                         size_t count) {
  if (size > SIZE_MAX / sizeof(WChar) || count > SIZE_MAX / sizeof(WChar))
    return KovraneStatus::ERROR;
  return BoundedMemory(dest, size * sizeof(WChar), source, count * sizeof(WChar), true);
}

KovraneStatus KvStringUtilities::Wmemmove(WChar* dest, size_t size, const WChar* source,
                                          size_t count) {
  if (size > SIZE_MAX / sizeof(WChar) || count > SIZE_MAX / sizeof(WChar))
    return KovraneStatus::ERROR;
  return BoundedMemory(dest, size * sizeof(WChar), source, count * sizeof(WChar), false);
}

void UnalignedMemcpy(void* dest, const void* source, size_t count) {
  if (count > 0) std::memcpy(dest, source, count);
}
