// Helpers shared by the test connectors.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <kovrane/affinity_host/connector_entry_points.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>

namespace test_connector {

// Copies `name` into the caller's buffer of `capacity` units, cut to fit with its terminator.
inline void WriteName(char16_t* buffer, int capacity, std::u16string_view name) {
  if (buffer == nullptr || capacity <= 0) return;
  size_t n = name.size() < static_cast<size_t>(capacity) ? name.size() : capacity - 1;
  name.copy(buffer, n);
  buffer[n] = u'\0';
}

inline std::u16string_view Text(const char16_t* text) {
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// The last component of a Windows-form path.
inline std::u16string_view FileNameOf(std::u16string_view path) {
  size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Whether `text` begins with `prefix`, ignoring ASCII case.
inline bool StartsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i] >= u'A' && text[i] <= u'Z' ? text[i] + 32 : text[i];
    char16_t b = prefix[i] >= u'A' && prefix[i] <= u'Z' ? prefix[i] + 32 : prefix[i];
    if (a != b) return false;
  }
  return true;
}

// The whole file at the Windows-form `path`, or "" when it cannot be read.
inline std::string ReadFile(std::u16string_view path) {
  std::ifstream in(platform::ToHostPath(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_connector
