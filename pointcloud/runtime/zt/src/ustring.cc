#include "zt/ustring.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <utf8.h>

namespace zt {

namespace {

[[noreturn]] void badConversion() { throw std::range_error("bad conversion"); }

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  try {
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    badConversion();
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  try {
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
  } catch (const utf8::exception&) {
    badConversion();
  }
  return out;
}

template <typename C>
std::basic_string<C> upToZero(const std::basic_string<C>& text) {
  return text.substr(0, text.find(C(0)));
}

template <typename C>
const std::basic_string<C>* textOf(const UString_Str_Base* holder) {
  return dynamic_cast<const std::basic_string<C>*>(holder);
}

}  // namespace

template <typename C>
UString_Str_Base* UString_Str<C>::newEmpty() const {
  if constexpr (std::is_same_v<C, char>) {
    return new UString_Str_String();
  } else {
    return new UString_Str_WString();
  }
}

template <typename C>
UString_Str_Base* UString_Str<C>::clone() const {
  if constexpr (std::is_same_v<C, char>) {
    return new UString_Str_String(text());
  } else {
    return new UString_Str_WString(text());
  }
}

template <typename C>
int UString_Str<C>::getKind() const {
  return std::is_same_v<C, char> ? 1 : 2;
}

template <typename C>
void UString_Str<C>::assign(const UString_Str_Base* source) {
  if (source == nullptr) return;
  const std::string* narrow = textOf<char>(source);
  const std::u16string* wide = textOf<char16_t>(source);
  if constexpr (std::is_same_v<C, char>) {
    if (narrow != nullptr) {
      Text::assign(upToZero(*narrow));
    } else if (wide != nullptr) {
      Text::assign(utf16ToUtf8(upToZero(*wide)));
    }
  } else {
    if (narrow != nullptr) {
      Text::assign(upToZero(utf8ToUtf16(*narrow)));
    } else if (wide != nullptr) {
      Text::assign(upToZero(*wide));
    }
  }
}

template <typename C>
int UString_Str<C>::compare(const UString_Str_Base* other) const {
  const Text* otherText = textOf<C>(other);
  if (otherText == nullptr) return 0;
  int c = text().compare(*otherText);
  return c < 0 ? 1 : (c == 0 ? 2 : 3);
}

template <typename C>
size_t UString_Str<C>::copyTo(void* buffer, size_t size) const {
  if (buffer == nullptr || size < sizeof(C)) return 0;
  C* out = static_cast<C*>(buffer);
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

UString::UString(const char* text) : holder_(new UString_Str_String(text ? text : "")) {}

UString::UString(const char16_t* text) : holder_(new UString_Str_WString(text ? text : u"")) {}

UString::UString(const UString& other) { *this = other; }

UString::~UString() { delete holder_; }

UString& UString::operator=(const UString& other) {
  if (this == &other) return *this;
  UString_Str_Base* copy = other.holder_ != nullptr ? other.holder_->clone() : nullptr;
  delete holder_;
  holder_ = copy;
  return *this;
}

void UString::assignConverted(const UString& source) {
  if (holder_ != nullptr) holder_->assign(source.holder_);
}

}  // namespace zt
