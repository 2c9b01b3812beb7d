#include "json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <string_view>

#include <kovrane/base/string_utilities.h>

namespace SorvelClient {

namespace {

bool IsCleanText(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         !KvStringUtilities::IsInvalidUtf8Sequence(Utf8String(text).c_str());
}

// True when every string of the value, member names included, is UTF-8 without a zero byte.
// The depth is bounded by the reader's nesting limit.
bool HoldsCleanStrings(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return !value.getString(&begin, &end) ||
           IsCleanText(std::string_view(begin, static_cast<size_t>(end - begin)));
  }
  if (!value.isArray() && !value.isObject()) return true;
  for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it) {
    if (value.isObject() && !IsCleanText(it.name())) return false;
    if (!HoldsCleanStrings(*it)) return false;
  }
  return true;
}

}  // namespace

bool ParseJsonText(const Utf8String& text, Json::Value& value) {
  // The reader takes a zero byte for the end of the text, which would let anything follow it;
  // JSON text never holds one.
  if (text.find('\0') != Utf8String::npos) return false;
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
  // The reader refuses an escaped lone surrogate but passes other bytes that are not UTF-8, and
  // an escaped zero; the records take neither.
  if (!HoldsCleanStrings(parsed)) return false;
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
