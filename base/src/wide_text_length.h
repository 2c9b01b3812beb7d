// The length of wide text, found a block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kovrane/base/types.h>

namespace kvwide {

// Units before the first zero unit of `text`, at most `count`. Reads whole aligned 16-byte
// blocks, which never reach into another page; the bytes of the block after the zero are not
// looked at, which the address and thread sanitizers cannot know.
__attribute__((no_sanitize_address, no_sanitize_thread)) inline size_t WideTextLength(
    const WChar* text, size_t count) {
  const WChar* p = text;
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(p) & 1) == 0) {
    for (; count > 0 && (reinterpret_cast<uintptr_t>(p) & 15) != 0; ++p, --count) {
      if (*p == 0) return static_cast<size_t>(p - text);
    }
    const __m128i zero = _mm_setzero_si128();
    for (; count >= 8; p += 8, count -= 8) {
      const __m128i block = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
      const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(block, zero));
      if (mask != 0) return static_cast<size_t>(p - text) + __builtin_ctz(mask) / 2;
    }
  }
#endif
  for (; count > 0 && *p != 0; ++p, --count) {
  }
  return static_cast<size_t>(p - text);
}

}  // namespace kvwide
