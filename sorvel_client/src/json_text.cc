#include "json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace SorvelClient {

bool ParseJsonText(const Utf8String& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  try {
    // Nesting deeper than the reader's stack limit throws instead of failing.
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  } catch (const Json::Exception&) {
    return false;
  }
  value.swap(parsed);
  return true;
}

Utf8String WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  return Utf8String(Json::writeString(builder, value));
}

Utf8String QuoteJsonString(const Utf8String& text) {
  static const char kHex[] = "0123456789abcdef";
  Utf8String out("\"");
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace SorvelClient
