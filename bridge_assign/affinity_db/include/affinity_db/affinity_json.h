// JSON forms shared by the affinity database and the source-subset record.
#pragma once

#include <json/value.h>

#include <string>

#include "KovraneGeomR02/Geom.h"
#include "base/strings.h"

namespace TesmoBridgeJson {

// Compact one-line text of `value` (object members in byte order of their keys); a top-level
// null gives empty text.
Utf8String ToCompactText(const Json::Value& value);
// How deep JSON text may nest (arrays and objects within one another) for ParseJson.
inline constexpr int kJsonDepthLimit = 1000;
enum class JsonParseResult { kParsed, kNotJson, kTooDeep };
// Parses UTF-8 text (comments not allowed) into `value`: kParsed; kNotJson when the text does not
// parse, kTooDeep when it nests deeper than kJsonDepthLimit, `value` then being null and the
// reason (one line) in `*error` when given. Never throws.
JsonParseResult ParseJson(const Utf8String& text, Json::Value& value, std::string* error);
// The same, null when the text does not parse.
Json::Value ParseJson(const Utf8String& text);
// Stores the transform as an array of 3 rows of 4 numbers; a NaN element is stored as null.
void PutTransform(Json::Value& value, const Transform& transform);
// Reads the array form back; null, missing and non-numeric elements read as 0.
Transform TransformFromJson(const Json::Value& value);

}  // namespace TesmoBridgeJson
