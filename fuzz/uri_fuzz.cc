// UriDecode on any bytes (as a range, zero bytes included), and UriDecode(UriEncode(x)) == x.
#include <cstddef>
#include <cstdint>
#include <string>

#include <kovrane/base/string_utilities.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const Utf8String decoded = KvStringUtilities::UriDecode(begin, begin + size);
  if (decoded.size() > size) __builtin_trap();
  const std::string text(begin, size);
  const Utf8String encoded = KvStringUtilities::UriEncode(text.c_str());
  if (KvStringUtilities::UriDecode(encoded.c_str()) != text.c_str()) __builtin_trap();
  return 0;
}
