// Small helpers of the C-string and string code (private to base/src).
#pragma once

#include <cstddef>
#include <string>

#include <kovrane/base/types.h>

namespace kvtext {

// Units before the first zero unit of `text`.
template <typename Ch>
size_t Length(const Ch* text) {
  return std::char_traits<Ch>::length(text);
}

// True when `c` is one of the units of `set` before its zero unit.
template <typename Ch>
bool IsIn(Ch c, const Ch* set) {
  for (; *set != 0; ++set) {
    if (*set == c) return true;
  }
  return false;
}

// `text`, or empty text in place of a null pointer.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }
inline const WChar* OrEmpty(const WChar* text) { return text != nullptr ? text : u""; }

}  // namespace kvtext
