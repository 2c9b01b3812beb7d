#include "affinity_db/affinity_json.h"

#include <cmath>
#include <memory>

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

Json::Value ParseJson(const Utf8String& text) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    return Json::Value();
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
