// Wide text of the system's interfaces as UTF-8, for test messages and comparisons.
#pragma once

#include <string>

#include <kovrane/platform/unicode.h>

namespace test_support {

// "(null)" for a null pointer.
inline std::string U8(const char16_t* text) {
  return text == nullptr ? "(null)" : platform::Utf16ToUtf8(text);
}

}  // namespace test_support
