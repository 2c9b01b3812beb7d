// Case mapping shared by the string members and the C-string helpers (private to base/src).
#pragma once

#include <cstddef>
#include <cwctype>
#include <string>

#include <kovrane/base/types.h>

namespace kvcase {

// True when no byte before the first zero byte (or `length` bytes) is 0x80 or above.
inline bool IsAscii(const char* text, size_t length = SIZE_MAX) {
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// towlower/towupper of one UTF-16 unit under the current locale.
inline WChar LowerUnit(WChar c) {
  const wint_t r = std::towlower(static_cast<wint_t>(c));
  return r <= 0xFFFF ? static_cast<WChar>(r) : c;
}
inline WChar UpperUnit(WChar c) {
  const wint_t r = std::towupper(static_cast<wint_t>(c));
  return r <= 0xFFFF ? static_cast<WChar>(r) : c;
}

// Lower- or upper-cases UTF-8 text: byte by byte when it is ASCII (up to its first zero byte),
// else each UTF-16 unit of its wide form.
void MapUtf8(std::string& text, bool upper);
// Lower- or upper-cases wide text unit by unit.
void MapWide(std::u16string& text, bool upper);

}  // namespace kvcase
