/*
 * Builds and converts the runtime's strings. Numbers are first written as ASCII into a char buffer
 * and then widened unit by unit, while UTF-8 conversion is left to the platform library. A null
 * string is represented by a marker text, so it is recognised by content and not by address.
 */
#include <kovrane/halvorn_system_runtime/strings.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include <kovrane/platform/unicode.h>

namespace halvorn_system_runtime {

const String Strings::NULL_STRING = u"__null__";

namespace {

String asciiToString(const char* text, size_t length) {
  String out;
  out.reserve(length);
  // The cast keeps a char above 0x7F from being sign-extended into a different code unit.
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(text[i]));
  return out;
}

template <typename T>
String integerText(T value) {
  // Enough for any 64-bit integer, whose longest text has 20 characters, sign included.
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  return asciiToString(digits, static_cast<size_t>(result.ptr - digits));
}

// printf of one double with a "%.*f" format, however long the text gets.
String formatFixed(double value, int decimals) {
  char small[64];
  int n = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  if (n < 0) return String();
  // snprintf returns the full length without the terminator, so a result of 64 or more was cut
  // short. 1e100 with 6 decimals needs 108 characters and is printed again into 109 bytes.
  if (static_cast<size_t>(n) < sizeof small) return asciiToString(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  return asciiToString(big.data(), static_cast<size_t>(n));
}

}  // namespace

String Strings::fromBoolean(bool value) { return value ? u"true" : u"false"; }

int Strings::length(const String& text) { return static_cast<int>(text.size()); }

char16_t Strings::charAt(const String& text, int index) { return text[static_cast<size_t>(index)]; }

bool Strings::equals(const String& a, const String& b) { return a == b; }

String Strings::toLowerCase(const String& text) {
  String out(text);
  for (char16_t& c : out) {
    // Only A to Z change, so equalsIgnoreCase still tells accented capitals from their small
    // letters.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  }
  return out;
}

bool Strings::equalsIgnoreCase(const String& a, const String& b) {
  return toLowerCase(a) == toLowerCase(b);
}

// Any text with the same characters as the marker counts as null too; an empty string does not.
bool Strings::isNull(const String& text) { return text == NULL_STRING; }

String Strings::appendChar(const String& text, char16_t unit) {
  String out(text);
  out.push_back(unit);
  return out;
}

String Strings::fromInt(int value) { return integerText(value); }

String Strings::fromLong(int64_t value) { return integerText(value); }

String Strings::fromUnsignedLong(uint64_t value) { return integerText(value); }

String Strings::fromDouble(double value) { return formatFixed(value, 6); }

String Strings::fromDoubleFixed(double value, int decimals) {
  // A negative count selects 6 decimals, the same as fromDouble.
  return formatFixed(value, decimals < 0 ? 6 : decimals);
}

String Strings::fromUtf8(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string Strings::toUtf8(const String& text) { return platform::Utf16ToUtf8(text); }

}  // namespace halvorn_system_runtime
