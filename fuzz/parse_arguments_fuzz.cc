// ParseArguments and ParseDelimitedString on any text: no crash, no sanitizer report, and no
// argument longer than the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<Utf8String> args;
  KvStringUtilities::ParseArguments(args, text.c_str(), ",;");
  for (const auto& a : args) {
    if (a.size() > text.size()) __builtin_trap();
  }
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text.c_str());
  std::vector<WString> wargs;
  KvStringUtilities::ParseArguments(wargs, wide.c_str());
  KvStringUtilities::ParseDelimitedString(wargs, wide.c_str(), u";");
  WString first, second;
  KvStringUtilities::ParseArguments(wide.c_str(), 2, &first, &second);
  return 0;
}
