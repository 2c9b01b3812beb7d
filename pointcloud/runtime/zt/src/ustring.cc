/*
 * Moves text between UTF-8, UTF-16 and UTF-32 and keeps one text of a chosen kind behind a holder
 * pointer. The facet converts one character at a time, and a standard converting object drives it
 * over a whole string in toUtf8 and fromUtf8. A holder taking another's text finds out by cast
 * which string the source is, and goes through UTF-8 when both are wide but of different widths.
 * UString owns its holder and passes copying and converting on to it. Conversions build a complete
 * result before the stored text is replaced, so a throw leaves that text as it was.
 */
#include <kovrane/zt/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <utf8.h>

// The converting object of the standard library is deprecated, not gone; it is what the facet
// is for. Only this file's code is exempt.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zt {

// ---- UString_Facet

template <typename C>
typename UString_Facet<C>::result UString_Facet<C>::do_out(state_type&, const C* from,
                                                           const C* fromEnd, const C*& fromNext,
                                                           char* to, char* toEnd,
                                                           char*& toNext) const {
  // Both positions move only after a whole character has been converted and stored, so on partial
  // or error they mark the last complete character. The callers' converted() checks depend on
  // this.
  fromNext = from;
  toNext = to;
  while (fromNext != fromEnd) {
    // One code point: a surrogate pair takes two 16-bit units.
    size_t units = 1;
    if constexpr (std::is_same_v<C, char16_t>) {
      if (*fromNext >= 0xD800 && *fromNext <= 0xDBFF) {
        if (fromEnd - fromNext < 2) return Base::partial;
        units = 2;
      }
    }
    char bytes[4];
    char* end = bytes;
    try {
      if constexpr (std::is_same_v<C, char16_t>) {
        // Throws for a high surrogate without a low one after it, and for a low surrogate on its
        // own. The pair D83D DE00 gives the four bytes F0 9F 98 80.
        end = utf8::utf16to8(fromNext, fromNext + units, bytes);
      } else {
        end = utf8::utf32to8(fromNext, fromNext + units, bytes);
      }
    } catch (const utf8::exception&) {
      return Base::error;
    }
    // The character is built in a local buffer first, so output that is too small never receives
    // part of it.
    if (toEnd - toNext < end - bytes) return Base::partial;
    toNext = std::copy(bytes, end, toNext);
    fromNext += units;
  }
  return Base::ok;
}

template <typename C>
typename UString_Facet<C>::result UString_Facet<C>::do_in(state_type&, const char* from,
                                                          const char* fromEnd,
                                                          const char*& fromNext, C* to, C* toEnd,
                                                          C*& toNext) const {
  fromNext = from;
  toNext = to;
  while (fromNext != fromEnd) {
    const char* next = fromNext;
    uint32_t codePoint = 0;
    try {
      codePoint = utf8::next(next, fromEnd);
    } catch (const utf8::not_enough_room&) {
      // This handler must stand before the next one, which catches the base class and would report
      // a cut character as an error.
      return Base::partial;  // a character cut by the end of the input
    } catch (const utf8::exception&) {
      return Base::error;
    }
    C units[2];
    C* end = units;
    if constexpr (std::is_same_v<C, char16_t>) {
      end = utf8::utf8to16(fromNext, next, units);  // the one sequence just read
    } else {
      *end++ = static_cast<C>(codePoint);
    }
    if (toEnd - toNext < end - units) return Base::partial;
    toNext = std::copy(units, end, toNext);
    fromNext = next;
  }
  return Base::ok;
}

template <typename C>
int UString_Facet<C>::do_length(state_type&, const char* from, const char* fromEnd,
                                size_t max) const {
  // Counts the bytes that yield at most max units, stopping before a character that is invalid,
  // cut or too large for the rest. With max 2, "a" followed by a four-byte character gives 1 for
  // UTF-16 (1 + 2 units exceed 2) and 5 for UTF-32.
  const char* next = from;
  size_t units = 0;
  while (next != fromEnd) {
    const char* after = next;
    uint32_t codePoint = 0;
    try {
      codePoint = utf8::next(after, fromEnd);
    } catch (const utf8::exception&) {
      break;
    }
    const size_t need = std::is_same_v<C, char16_t> && codePoint > 0xFFFF ? 2 : 1;
    if (units + need > max) break;
    units += need;
    next = after;
  }
  return static_cast<int>(next - from);
}

template class UString_Facet<char16_t>;
template class UString_Facet<char32_t>;

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

// UTF-8 from 16-bit or 32-bit text, through a converting object with the facet.
template <typename C>
std::string toUtf8(const std::basic_string<C>& text) {
  std::wstring_convert<UString_Facet<C>, C> convert;
  std::string out;
  try {
    out = convert.to_bytes(text);
  } catch (const std::range_error&) {
    badConversion();
  }
  // A partial result does not throw, it only leaves input unconsumed. A text ending in a lone high
  // surrogate is caught here.
  if (convert.converted() != text.size()) badConversion();  // cut inside a character
  return out;
}

template <typename C>
std::basic_string<C> fromUtf8(const std::string& text) {
  std::wstring_convert<UString_Facet<C>, C> convert;
  std::basic_string<C> out;
  try {
    out = convert.from_bytes(text);
  } catch (const std::range_error&) {
    badConversion();
  }
  // The bytes E2 82 alone end as partial with 0 of 2 converted, so they are rejected here and not
  // returned as empty text.
  if (convert.converted() != text.size()) badConversion();
  return out;
}

template <typename C>
std::basic_string<C> upToZero(const std::basic_string<C>& text) {
  // Without a zero, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find(C(0)));
}

template <typename C>
const std::basic_string<C>* textOf(const UString_Str_Base* holder) {
  // A cast across to the holder's other base class. It gives null for a null holder or another
  // character type, and the string still belongs to the holder.
  return dynamic_cast<const std::basic_string<C>*>(holder);
}

// Source text of 16-bit or 32-bit units as UTF-8, read up to its first zero unit; false when the
// source holds neither.
bool wideSourceAsUtf8(const UString_Str_Base* source, std::string& utf8) {
  if (const std::u16string* text = textOf<char16_t>(source)) {
    utf8 = toUtf8(upToZero(*text));
    return true;
  }
  if (const std::u32string* text = textOf<char32_t>(source)) {
    utf8 = toUtf8(upToZero(*text));
    return true;
  }
  return false;
}

}  // namespace

// ---- UString_Str

template <typename C>
UString_Str_Base* UString_Str<C>::newEmpty() const {
  if constexpr (std::is_same_v<C, char>) {
    return new UString_Str_String();
  } else if constexpr (std::is_same_v<C, char16_t>) {
    return new UString_Str_WString();
  } else {
    return new UString_Str<C>();
  }
}

template <typename C>
UString_Str_Base* UString_Str<C>::clone() const {
  if constexpr (std::is_same_v<C, char>) {
    return new UString_Str_String(text());
  } else if constexpr (std::is_same_v<C, char16_t>) {
    return new UString_Str_WString(text());
  } else {
    return new UString_Str<C>(text());
  }
}

template <typename C>
int UString_Str<C>::getKind() const {
  return static_cast<int>(sizeof(C));
}

template <typename C>
void UString_Str<C>::assign(const UString_Str_Base* source) {
  if (source == nullptr) return;
  const std::string* narrow = textOf<char>(source);
  if constexpr (std::is_same_v<C, char>) {
    std::string utf8;
    if (narrow != nullptr) {
      Text::assign(upToZero(*narrow));
    } else if (wideSourceAsUtf8(source, utf8)) {
      Text::assign(utf8);
    }
  } else {
    // 16-bit or 32-bit: UTF-8 over its whole length, the same kind copied, the other one through
    // UTF-8; each kept up to its first zero unit.
    std::string utf8;
    // The whole source is converted before the cut, so invalid bytes after a zero still throw.
    // Wide sources are cut first, and what follows their zero is never checked.
    if (narrow != nullptr) {
      Text::assign(upToZero(fromUtf8<C>(*narrow)));
    } else if (const Text* same = textOf<C>(source)) {
      Text::assign(upToZero(*same));
    } else if (wideSourceAsUtf8(source, utf8)) {
      Text::assign(fromUtf8<C>(utf8));
    }
  }
}

template <typename C>
int UString_Str<C>::compare(const UString_Str_Base* other) const {
  const Text* otherText = textOf<C>(other);
  if (otherText == nullptr) return 0;
  // A null other also ends in 0 above. "ab" against "b" gives 1.
  int c = text().compare(*otherText);
  return c < 0 ? 1 : (c == 0 ? 2 : 3);
}

template <typename C>
size_t UString_Str<C>::copyTo(void* buffer, size_t size) const {
  if (buffer == nullptr || size < sizeof(C)) return 0;
  C* out = static_cast<C*>(buffer);
  // One unit is kept for the zero; the size check above keeps this from wrapping below 0. For
  // 16-bit text and 7 bytes, room is 2: "abc" is stored as "ab" plus zero, and 6 is returned.
  const size_t room = size / sizeof(C) - 1;
  size_t n = 0;
  while (n < room && n < Text::size() && (*this)[n] != C(0)) {
    out[n] = (*this)[n];
    ++n;
  }
  out[n] = C(0);
  return (n + 1) * sizeof(C);
}

template <typename C>
bool UString_Str<C>::append(const UString_Str_Base* other) {
  const Text* otherText = textOf<C>(other);
  if (otherText == nullptr) return false;
  Text::append(*otherText);
  return true;
}

template class UString_Str<char>;
template class UString_Str<char16_t>;
template class UString_Str<char32_t>;

// ---- UString

UString::UString(const char* text) : holder_(new UString_Str_String(text ? text : "")) {}

UString::UString(const char16_t* text) : holder_(new UString_Str_WString(text ? text : u"")) {}

// Relies on holder_ starting as null, since the assignment deletes the old holder.
UString::UString(const UString& other) { *this = other; }

UString::~UString() { delete holder_; }

UString& UString::operator=(const UString& other) {
  if (this == &other) return *this;
  // Cloning comes before the delete, so if it throws, this object keeps its old holder.
  UString_Str_Base* copy = other.holder_ != nullptr ? other.holder_->clone() : nullptr;
  delete holder_;
  holder_ = copy;
  return *this;
}

void UString::assignConverted(const UString& source) {
  if (holder_ != nullptr) holder_->assign(source.holder_);
}

}  // namespace zt

#pragma GCC diagnostic pop
