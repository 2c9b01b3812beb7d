/*
 * Parses decimal numbers with one digit loop that both overloads share, and joins path parts
 * without doubling a separator.
 */
#include "bridge_assign/text/text_helpers.h"

#include <climits>

namespace bridge_client {

bool ParseDecimal(std::string_view text, int32_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') {
    *value = 0;
    return false;
  }
  // Accumulate as a negative number so INT_MIN fits; clamp instead of overflowing.
  int64_t number = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once number is below INT_MIN, further digits are consumed but no longer added, so 64 bits
    // suffice: 99999999999 stops at -9999999999 and is clamped below.
    if (number > -int64_t{INT_MAX} - 2) number = number * 10 - (text[i] - '0');
  }
  if (negative) {
    *value = number < INT_MIN ? INT_MIN : static_cast<int32_t>(number);
  } else {
    *value = -number > INT_MAX ? INT_MAX : static_cast<int32_t>(-number);
  }
  return true;
}

int32_t ParseDecimal(std::string_view text) {
  int32_t value = 0;
  ParseDecimal(text, &value);
  return value;
}

WString JoinPath(const WString& folder, std::u16string_view name) {
  WString joined = folder;
  // An empty folder gets no backslash, so the name stays as given instead of becoming rooted.
  if (!joined.empty() && joined.back() != u'\\' && joined.back() != u'/') joined.push_back(u'\\');
  joined.append(name);
  return joined;
}

}  // namespace bridge_client
