// A small shared library for the library-loading tests.
#define KOVRANE_TEST_EXPORT extern "C" __attribute__((visibility("default")))

KOVRANE_TEST_EXPORT int KovraneTestLib_Answer() { return 42; }

KOVRANE_TEST_EXPORT const void* KovraneTestLib_Address() {
  return reinterpret_cast<const void*>(&KovraneTestLib_Answer);
}
