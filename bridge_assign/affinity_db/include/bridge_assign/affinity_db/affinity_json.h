// JSON forms shared by the affinity database and the source-subset record.
#pragma once

#include <json/value.h>

#include <string>

#include <kovrane/base/strings.h>
#include "KovraneGeomR02/Geom.h"

namespace TesmoBridgeJson {

// Compact one-line text of `value` (object members in byte order of their keys); a top-level
// null gives empty text.
Utf8String ToCompactText(const Json::Value& value);
// How deep JSON text may nest (arrays and objects within one another) for ParseJson.
inline constexpr int kJsonDepthLimit = 1000;
enum class JsonParseResult { kParsed, kNotJson, kTooDeep };
// Parses UTF-8 text (comments not allowed) into `value`: kParsed; kNotJson when the text does not
// parse, is not UTF-8 (JSON text is) or escapes a lone surrogate (which UTF-8 cannot hold),
// kTooDeep when it nests deeper than kJsonDepthLimit, `value` then being null and the reason (one
// line) in `*error` when given. Never throws.
JsonParseResult ParseJson(const Utf8String& text, Json::Value& value, std::string* error);
// The same, null when the text does not parse.
Json::Value ParseJson(const Utf8String& text);
// True when every text of `value` (strings and member names) is UTF-8, so that its compact text
// keeps it; text of other bytes would come out altered.
bool IsUtf8Value(const Json::Value& value);
// Where `recorded` and `given` first differ, in words (such as 'at "k": text "caf\xc3\xa9"
// against text "caf\xe9"', texts shown byte for byte), empty when they are equal.
std::string FirstDifference(const Json::Value& recorded, const Json::Value& given);
// Stores the transform as an array of 3 rows of 4 numbers; a NaN element is stored as null.
void PutTransform(Json::Value& value, const Transform& transform);
// Reads the array form back; null, missing and non-numeric elements read as 0.
Transform TransformFromJson(const Json::Value& value);

}  // namespace TesmoBridgeJson
