// JSON text in and out for the records and the service answers.
#pragma once

#include <json/value.h>

#include <string_view>

#include <kovrane/KvHttpR02/http_message.h>
#include <kovrane/base/strings.h>
#include "json_reader.h"

namespace SorvelClient {

// The error text of an answer that could not be read for want of memory.
inline constexpr char kOutOfMemory[] = "Out of memory.";

// The answer's body as text: a view of the web client's own text where it holds the body so
// (no copy of a large body), else of `holder`, which takes a copy.
std::string_view BodyText(const Http::Response& answer, Utf8String& holder);

// What the library reads of a record's properties object: of a short record (SorvelBase) "Id",
// "Name" and "Type", of a full one (Sorvel) every member Sorvel::FromJson reads.
JsonPick PropertiesPick(bool full);
// The compact form: one line, object members in the byte order of their names, UTF-8 kept.
Utf8String WriteCompactJson(const Json::Value& value);
// `text` as a JSON string with its quotation marks, escaping quotation marks, reverse solidus and
// control characters.
Utf8String QuoteJsonString(const Utf8String& text);

}  // namespace SorvelClient
