#include "affinity_db/affinity_json.h"

#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

namespace TesmoBridgeJson {

Utf8String ToCompactText(const Json::Value& value) {
  if (value.isNull()) return Utf8String();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Utf8String(Json::writeString(builder, value));
}

JsonParseResult ParseJson(const Utf8String& text, Json::Value& value, std::string* error) {
  value = Json::Value();
  std::string errors;
  JsonParseResult result = JsonParseResult::kNotJson;
  try {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["stackLimit"] = kJsonDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      return JsonParseResult::kParsed;
  } catch (const std::exception& e) {
    // jsoncpp throws, rather than reports, text nested deeper than its stack limit.
    result = JsonParseResult::kTooDeep;
    errors = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels (" + e.what() + ")";
  }
  value = Json::Value();
  if (error != nullptr) {
    // jsoncpp's report ("* Line 1, Column 5\n  Missing ...\n") reads better on one line.
    std::string line;
    for (const char c : errors) {
      const bool space = c == '\n' || c == ' ' || c == '\t';
      if (space && (line.empty() || line.back() == ' ')) continue;
      line += space ? ' ' : c;
    }
    if (line.rfind("* ", 0) == 0) line.erase(0, 2);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *error = line.empty() ? std::string("the text is no JSON") : line;
  }
  return result;
}

Json::Value ParseJson(const Utf8String& text) {
  Json::Value value;
  ParseJson(text, value, nullptr);
  return value;
}

void PutTransform(Json::Value& value, const Transform& transform) {
  value = Json::Value(Json::arrayValue);
  for (int i = 0; i < 3; ++i) {
    Json::Value row(Json::arrayValue);
    for (int j = 0; j < 4; ++j) {
      const double element = transform.form3d[i][j];
      row.append(std::isnan(element) ? Json::Value() : Json::Value(element));
    }
    value.append(row);
  }
}

Transform TransformFromJson(const Json::Value& value) {
  Transform transform;
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    const Json::Value row = value.isArray() ? value.get(i, Json::Value()) : Json::Value();
    for (Json::ArrayIndex j = 0; j < 4; ++j) {
      const Json::Value element = row.isArray() ? row.get(j, Json::Value()) : Json::Value();
      transform.form3d[i][j] = element.isNumeric() ? element.asDouble() : 0.0;
    }
  }
  return transform;
}

}  // namespace TesmoBridgeJson
