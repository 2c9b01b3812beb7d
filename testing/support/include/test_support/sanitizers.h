// Whether the test runs under AddressSanitizer or ThreadSanitizer, known at compile time, and the
// size of a test's work there. An instrumented run costs several times the plain one's time for
// each point, block or thread switch; a test whose point lies in what happens (several chunks
// formed, threads racing on the same objects) rather than in how many times it happens may take
// a smaller size there, and then checks that what it shows still happens at that size.
#pragma once

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVRANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOVRANE_TEST_SANITIZED 1
#endif
#endif
#ifndef KOVRANE_TEST_SANITIZED
#define KOVRANE_TEST_SANITIZED 0
#endif

// True in the asan and tsan builds.
inline constexpr bool kSanitized = KOVRANE_TEST_SANITIZED != 0;

// `plain` in a plain build, `sanitized` under a sanitizer.
template <typename T>
constexpr T PlainOrSanitized(T plain, T sanitized) {
  return kSanitized ? sanitized : plain;
}

}  // namespace test_support
