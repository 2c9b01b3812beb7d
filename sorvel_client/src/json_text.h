// JSON text in and out for the records and the service answers.
#pragma once

#include <json/value.h>

#include <kovrane/base/strings.h>

namespace SorvelClient {

// Parses a whole document (no comments, nothing after the value, not even after a zero byte);
// false when it is no JSON, or when a string or member name is not UTF-8 or holds a zero
// character, as for an escaped lone surrogate.
bool ParseJsonText(const Utf8String& text, Json::Value& value);
// The compact form: one line, object members in the byte order of their names, UTF-8 kept.
Utf8String WriteCompactJson(const Json::Value& value);
// `text` as a JSON string with its quotation marks, escaping quotation marks, reverse solidus and
// control characters.
Utf8String QuoteJsonString(const Utf8String& text);

}  // namespace SorvelClient
