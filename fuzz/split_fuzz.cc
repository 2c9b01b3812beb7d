// Split on any text with delimiters and escape characters taken from the input: no crash, no
// sanitizer report; what the vector held before the call stays untouched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kovrane/base/string_utilities.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char delimiters[] = {static_cast<char>(data[0] | 1), ',', '\0'};
  const char escapes[] = {static_cast<char>(data[1] | 1), '\0'};
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<Utf8String> out{"held\\"};
  KvStringUtilities::Split(text.c_str(), delimiters, escapes, out);
  if (out.empty() || out[0] != "held\\") __builtin_trap();
  WString wide, wideDelimiters, wideEscapes;
  KvStringUtilities::LocaleCharToWChar(wide, text.c_str(), LangCodePage::Latin1);
  KvStringUtilities::LocaleCharToWChar(wideDelimiters, delimiters, LangCodePage::Latin1);
  KvStringUtilities::LocaleCharToWChar(wideEscapes, escapes, LangCodePage::Latin1);
  std::vector<WString> wout;
  KvStringUtilities::Split(wide.c_str(), wideDelimiters.c_str(), wideEscapes.c_str(), wout);
  return 0;
}
