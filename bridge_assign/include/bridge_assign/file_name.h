// The file-name type of the registry. The base library's KvFileName is used once it is there;
// until then a stand-in with the few members the registry calls, behaving the same way on the
// normalised paths the registry sees.
#pragma once

#if __has_include("base/file_name.h")
#include "base/file_name.h"
#else
#include "base/string_utilities.h"
#include "base/strings.h"

class KvFileName : public WString {
 public:
  KvFileName() = default;
  KvFileName(const char* text, bool isUtf8) {
    if (text != nullptr && *text != '\0') Assign(WString(text, isUtf8));
  }
  KvFileName& SetName(const WChar* text) {
    if (text == nullptr) clear();
    else Assign(WString(text));
    return *this;
  }
  KvFileName& SetNameUtf8(const char* text) {
    if (text != nullptr && *text != '\0') Assign(WString(text, true));
    return *this;
  }
  Utf8String GetNameUtf8() const {
    Utf8String out;
    KvStringUtilities::WCharToUtf8(out, c_str());
    return out;
  }
  // Appends "\" (unless the name is empty or ends with one) and the component.
  KvFileName& AppendToPath(const WChar* component) {
    if (component == nullptr || *component == 0) return *this;
    if (!empty() && back() != u'\\') push_back(u'\\');
    append(component);
    return *this;
  }
  // Drops the last component and the separator before it.
  KvFileName& PopDir() {
    size_t end = size();
    if (end > 0 && (*this)[end - 1] == u'\\') --end;
    while (end > 0 && (*this)[end - 1] != u'\\') --end;
    if (end <= 1) clear();
    else resize(end - 1);
    return *this;
  }

 private:
  void Assign(const WString& text) {
    WString::operator=(text);
    for (WChar& c : *this)
      if (c == u'/') c = u'\\';
  }
};
#endif
