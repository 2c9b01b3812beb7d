/*
 * Moves JSON text between the HTTP layer and the JSON library: BodyText exposes an answer's body
 * for reading, while WriteCompactJson and QuoteJsonString produce JSON text. None of them keeps
 * state that changes between calls.
 */
#include "json_text.h"

#include <json/writer.h>

namespace SorvelClient {

// The returned view may point into `answer` or into `holder`, so both must outlive it. An answer
// without content gives an empty view.
std::string_view BodyText(const Http::Response& answer, Utf8String& holder) {
  const Http::HttpResponseContentPtr& content = answer.GetContent();
  if (!content) return std::string_view();
  const auto* text = dynamic_cast<const Http::HttpStringBody*>(content->GetBody().get());
  if (text != nullptr) return text->GetText();
  holder = content->GetBody()->AsString();
  return holder;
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
    // Unsigned, since a UTF-8 byte from 0x80 up can be a negative char, which would pass the test
    // for control characters below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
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
