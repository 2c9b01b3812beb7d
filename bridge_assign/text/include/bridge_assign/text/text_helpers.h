// Small text helpers of the assignment client.
#pragma once

#include <cstdint>
#include <string_view>

#include <kovrane/base/strings.h>

namespace bridge_client {

// Decimal text to int as atoi reads it (leading white space, an optional sign, digits; text after
// them ignored; 0 without digits), except that a value beyond the int range is clamped to it.
int32_t ParseDecimal(std::string_view text);
// True when the text holds digits in atoi's form (see ParseDecimal); *value receives the number.
bool ParseDecimal(std::string_view text, int32_t* value);

// `folder` joined with `name` by one backslash.
WString JoinPath(const WString& folder, std::u16string_view name);

}  // namespace bridge_client
