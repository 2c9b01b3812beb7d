// Search, comparison, case and trimming members of Utf8String and WString.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwctype>

#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include "case_mapping.h"
#include "text_basics.h"

namespace kvcase {

// Pure ASCII text is mapped in place, one byte at a time. Anything else goes through UTF-16 and
// back, because a UTF-8 byte on its own can't be case-mapped, and the result may then differ from
// the input in byte length.
void MapUtf8(std::string& text, bool upper) {
  if (IsAscii(text.c_str())) {
    for (char& c : text) c = upper ? UpperAscii(c) : LowerAscii(c);
    return;
  }
  WString wide;
  KvStringUtilities::Utf8ToWChar(wide, text.c_str());
  MapWide(wide, upper);
  Utf8String narrow;
  KvStringUtilities::WCharToUtf8(narrow, wide.c_str());
  text = std::move(narrow);
}

// One unit in, one unit out, so the length never changes. FindI and ReplaceI depend on that to use
// an index found in a mapped copy on the original string.
void MapWide(std::u16string& text, bool upper) {
  for (WChar& c : text) c = upper ? UpperUnit(c) : LowerUnit(c);
}

}  // namespace kvcase

namespace {

template <typename Str, typename Ch>
size_t ReplaceAllIn(Str& s, const Ch* from, const Ch* to) {
  if (from == nullptr || *from == 0 || to == nullptr) return 0;
  const size_t fromLength = kvtext::Length(from), toLength = kvtext::Length(to);
  size_t count = 0;
  // The search resumes after the inserted text, so replacing "a" with "aa" still ends. Matches
  // formed across a join are not taken either: removing "ab" from "aabb" leaves "ab" and counts 1.
  for (size_t p = s.find(from, 0, fromLength); p != Str::npos;
       p = s.find(from, p + toLength, fromLength)) {
    s.replace(p, fromLength, to, toLength);
    ++count;
  }
  return count;
}

// Removes the leading and trailing units for which `drop` holds; the trailing run never reaches
// back into the leading one.
template <typename Str, typename Pred>
void TrimIn(Str& s, Pred drop) {
  size_t lead = 0;
  while (lead < s.size() && drop(s[lead])) ++lead;
  size_t end = s.size();
  while (end > lead && drop(s[end - 1])) --end;
  // The tail goes first because `end` was measured from the old front. For "  ab ", lead is 2 and
  // end is 4, and erasing the front first would make 4 the wrong cut.
  s.erase(end);
  s.erase(0, lead);
}

// The cast is required: std::isspace is undefined for negative values, which bytes above 0x7F
// become where char is signed.
bool IsSpaceByte(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsSpaceUnit(WChar c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

}  // namespace

// --- Utf8String

bool Utf8String::Contains(const Utf8String& text) const { return find(text) != npos; }

// Null counts as contained, and testing it first keeps it away from find.
bool Utf8String::Contains(const char* text) const { return text == nullptr || find(text) != npos; }

bool Utf8String::ContainsI(const Utf8String& text) const { return ContainsI(text.c_str()); }

// Lower-cases copies of both sides, so the string itself is untouched. A null or empty needle
// counts as contained.
bool Utf8String::ContainsI(const char* text) const {
  if (text == nullptr || *text == '\0') return true;
  Utf8String self(*this), needle(text);
  ToLowerUtf8(self);
  ToLowerUtf8(needle);
  return self.find(needle) != npos;
}

// Null and empty prefixes give false here, unlike Contains, which accepts both.
bool Utf8String::StartsWith(const char* prefix) const {
  if (prefix == nullptr || *prefix == '\0') return false;
  const size_t n = std::strlen(prefix);
  return size() >= n && compare(0, n, prefix, n) == 0;
}

bool Utf8String::StartsWithI(const char* prefix) const {
  if (prefix == nullptr || *prefix == '\0') return false;
  // The piece is copied so that it ends where the prefix does. substr clamps to the string's end,
  // so no size check is needed.
  return KvStringUtilities::Stricmp(substr(0, std::strlen(prefix)).c_str(), prefix) == 0;
}

bool Utf8String::StartsWithIAscii(const char* prefix) const {
  if (prefix == nullptr || *prefix == '\0') return false;
  return KvStringUtilities::StricmpAscii(substr(0, std::strlen(prefix)).c_str(), prefix) == 0;
}

bool Utf8String::EndsWith(const Utf8String& suffix) const {
  // The size test must come first, or the unsigned subtraction would wrap. An empty suffix matches
  // here, while the const char* overload rejects it.
  return size() >= suffix.size() && compare(size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Utf8String::EndsWith(const char* suffix) const {
  if (suffix == nullptr || *suffix == '\0') return false;
  const size_t n = std::strlen(suffix);
  return size() >= n && compare(size() - n, n, suffix, n) == 0;
}

bool Utf8String::EndsWithI(const char* suffix) const {
  if (suffix == nullptr || *suffix == '\0') return false;
  const size_t n = std::strlen(suffix);
  // The tail already ends at the string's own terminator, so it is compared in place without a
  // copy.
  return size() >= n && KvStringUtilities::Stricmp(c_str() + size() - n, suffix) == 0;
}

bool Utf8String::EndsWithIAscii(const char* suffix) const {
  if (suffix == nullptr || *suffix == '\0') return false;
  const size_t n = std::strlen(suffix);
  return size() >= n && KvStringUtilities::StricmpAscii(c_str() + size() - n, suffix) == 0;
}

bool Utf8String::IsAscii() const { return kvcase::IsAscii(c_str()); }

size_t Utf8String::ReplaceAll(const char* from, const char* to) {
  return ReplaceAllIn(*this, from, to);
}

Utf8String& Utf8String::ToUpper() {
  kvcase::MapUtf8(*this, true);
  return *this;
}

Utf8String& ToLowerUtf8(Utf8String& text) {
  kvcase::MapUtf8(text, false);
  return text;
}

Utf8String& Utf8String::Trim(const char* characters) {
  if (characters == nullptr || *characters == '\0') return *this;
  // strchr also finds the set's terminator, so without the NUL test a '\0' byte at either end
  // would be trimmed. The set is matched byte by byte, not by whole characters.
  TrimIn(*this,
         [characters](char c) { return c != '\0' && std::strchr(characters, c) != nullptr; });
  return *this;
}

Utf8String& Utf8String::Trim() {
  TrimIn(*this, IsSpaceByte);
  return *this;
}

Utf8String& Utf8String::TrimEnd() {
  size_t end = size();
  while (end > 0 && IsSpaceByte((*this)[end - 1])) --end;
  erase(end);
  return *this;
}

// Trims whole code points, so U+3000, three bytes in UTF-8, is removed as one space where the
// bytewise Trim looks at each byte alone.
Utf8String& Utf8String::TrimUtf8() {
  if (size() > static_cast<size_t>(INT32_MAX)) return Trim();  // beyond ICU's index range
  const auto* s = reinterpret_cast<const uint8_t*>(data());
  const auto n = static_cast<int32_t>(size());
  int32_t front = 0;
  while (front < n) {
    int32_t next = front;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // U8_NEXT gives a negative value for an ill-formed sequence, which ends the trim and stays in
    // the text. `front` moves only after a space is accepted.
    if (c < 0 || !u_isspace(c)) break;
    front = next;
  }
  int32_t back = n;
  while (back > front) {
    int32_t prev = back;
    UChar32 c;
    // Passing `front` as the lower limit keeps the backward step out of the bytes already trimmed
    // from the front.
    U8_PREV(s, front, prev, c);
    if (c < 0 || !u_isspace(c)) break;
    back = prev;
  }
  erase(static_cast<size_t>(back));
  erase(0, static_cast<size_t>(front));
  return *this;
}

// --- WString

bool WString::Contains(const WString& text) const { return find(text) != npos; }

bool WString::Contains(const WChar* text) const { return text == nullptr || find(text) != npos; }

bool WString::ContainsI(const WString& text) const { return FindI(text.c_str()) != npos; }

bool WString::ContainsI(const WChar* text) const { return FindI(text) != npos; }

// Returns an index valid in the original string, since lower-casing keeps the length. Null or
// empty text is found at 0, which is why ContainsI is true for both.
size_t WString::FindI(const WChar* text) const {
  if (text == nullptr || *text == 0) return 0;
  std::u16string self(*this), needle(text);
  kvcase::MapWide(self, false);
  kvcase::MapWide(needle, false);
  return self.find(needle);
}

bool WString::StartsWith(const WChar* prefix) const {
  if (prefix == nullptr || *prefix == 0) return false;
  const size_t n = kvtext::Length(prefix);
  return size() >= n && compare(0, n, prefix, n) == 0;
}

bool WString::StartsWithI(const WChar* prefix) const {
  if (prefix == nullptr || *prefix == 0) return false;
  const size_t n = kvtext::Length(prefix);
  return KvStringUtilities::Wcsicmp(substr(0, n).c_str(), prefix) == 0;
}

bool WString::EndsWith(const WChar* suffix) const {
  if (suffix == nullptr || *suffix == 0) return false;
  const size_t n = kvtext::Length(suffix);
  return size() >= n && compare(size() - n, n, suffix, n) == 0;
}

bool WString::EndsWithI(const WChar* suffix) const {
  if (suffix == nullptr || *suffix == 0) return false;
  const size_t n = kvtext::Length(suffix);
  return size() >= n && KvStringUtilities::Wcsicmp(c_str() + size() - n, suffix) == 0;
}

// `length` is the final size, not the amount added: "ab" padded to 5 with '0' gives "000ab". A
// string already that long is left alone.
WString& WString::PadLeft(size_t length, WChar character) {
  if (size() < length) insert(0, length - size(), character);
  return *this;
}

WString& WString::PadRight(size_t length, WChar character) {
  if (size() < length) append(length - size(), character);
  return *this;
}

size_t WString::ReplaceAll(const WChar* from, const WChar* to) {
  return ReplaceAllIn(*this, from, to);
}

// Replaces the first match only. An empty `from` is found at 0, so `to` is then inserted at the
// front.
bool WString::ReplaceI(const WChar* from, const WChar* to) {
  if (from == nullptr || to == nullptr) return false;
  const size_t p = FindI(from);
  if (p == npos) return false;
  replace(p, kvtext::Length(from), to);
  return true;
}

WString& WString::Trim(const WChar* characters) {
  if (characters == nullptr || *characters == 0) return *this;
  const std::u16string_view set(characters);
  // The view excludes the terminator, so no separate test for a zero unit is needed, unlike the
  // strchr version.
  TrimIn(*this, [set](WChar c) { return set.find(c) != std::u16string_view::npos; });
  return *this;
}

WString& WString::Trim() {
  TrimIn(*this, IsSpaceUnit);
  return *this;
}
