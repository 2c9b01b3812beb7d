/*
 * Turns JSON text into jsoncpp values and back, compares two values, and maps a 3 by 4 transform
 * matrix to nested arrays. Parsing checks the encoding twice, once on the raw bytes and once on
 * the decoded strings, because escapes can produce bytes the raw text did not contain. Failures
 * come back as a result code with a one-line message, and the value is then null. The two walks
 * over whole values keep their own stack of pointers into the caller's values, so those must stay
 * unchanged during the call. No state is kept between calls.
 */
#include "bridge_assign/affinity_db/affinity_json.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>
#include <utf8.h>

namespace TesmoBridgeJson {

// A null value gives a default-constructed text, not the word "null"; nulls inside an array or
// object are still written, so [null] stays [null].
Utf8String ToCompactText(const Json::Value& value) {
  if (value.isNull()) return Utf8String();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  return Utf8String(Json::writeString(builder, value));
}

// On success error is left untouched, so callers must go by the result and not by the message. A
// null error pointer is allowed and just drops the message.
JsonParseResult ParseJson(const Utf8String& text, Json::Value& value, std::string* error) {
  value = Json::Value();
  std::string errors;
  // Stays kNotJson for bad encoding, syntax errors and lone surrogates; only the catch block
  // changes it.
  JsonParseResult result = JsonParseResult::kNotJson;
  // JSON text is UTF-8; the reader would take other bytes into its strings, and every writer
  // would then put out other text than was read.
  const char* invalid = utf8::find_invalid(text.data(), text.data() + text.size());
  if (invalid != text.data() + text.size()) {
    if (error != nullptr) {
      *error = "the text is not UTF-8 (at byte " + std::to_string(invalid - text.data()) + ")";
    }
    return result;
  }
  try {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["stackLimit"] = kJsonDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
      // The reader takes the escape of a lone surrogate ("\udf0d"), which names no character,
      // into bytes that are not UTF-8 either.
      if (IsUtf8Value(value)) return JsonParseResult::kParsed;
      errors = "the text escapes a lone surrogate, which is no character";
    }
  } catch (const std::exception& e) {
    // jsoncpp throws, rather than reports, text nested deeper than its stack limit.
    result = JsonParseResult::kTooDeep;
    errors = "nested deeper than " + std::to_string(kJsonDepthLimit) + " levels (" + e.what() + ")";
  }
  // The reader may have filled in part of the value before it failed, and the surrogate case
  // leaves a complete one; neither may reach the caller.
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

// Gives null both for text that fails to parse and for the valid text "null"; use the other
// overload where the two must be told apart.
Json::Value ParseJson(const Utf8String& text) {
  Json::Value value;
  ParseJson(text, value, nullptr);
  return value;
}

namespace {

bool IsUtf8(const char* begin, const char* end) { return utf8::find_invalid(begin, end) == end; }

// Text byte for byte, between double quotes: printable ASCII as it is, other bytes as \xNN.
std::string Quoted(const char* begin, const char* end) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char* p = begin; p != end; ++p) {
    // Plain char may be signed, and a negative value would index outside kHex below.
    const auto byte = static_cast<unsigned char>(*p);
    // Escaping the backslash too keeps a literal \x41 in the text distinct from an escaped byte.
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      // High half first: byte 0xe9 gives kHex[14] and kHex[9], so \xe9.
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out + "\"";
}

std::string Quoted(const std::string& text) {
  return Quoted(text.data(), text.data() + text.size());
}

// Names the numeric type as well as the number, since FirstDifference treats integer 1 and
// unsigned integer 1 as different. Containers are described by size alone.
std::string Described(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return "integer " + std::to_string(value.asLargestInt());
    case Json::uintValue:
      return "unsigned integer " + std::to_string(value.asLargestUInt());
    case Json::realValue: {
      // 17 significant digits tell any two different finite doubles apart, as in
      // 0.10000000000000001 for 0.1, and the longest such output fits the buffer.
      char number[40];
      std::snprintf(number, sizeof number, "%.17g", value.asDouble());
      return std::string("number ") + number;
    }
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Taking both ends keeps text after an embedded zero byte, which a C string would cut off.
      value.getString(&begin, &end);
      return "text " + Quoted(begin, end);
    }
    case Json::arrayValue:
      return "an array of " + std::to_string(value.size()) +
             (value.size() == 1 ? " element" : " elements");
    case Json::objectValue:
      return "an object of " + std::to_string(value.size()) +
             (value.size() == 1 ? " member" : " members");
  }
  return "a value";
}

}  // namespace

// Checks member names as well as string values; numbers, booleans and nulls pass. It stops at the
// first bad string.
bool IsUtf8Value(const Json::Value& value) {
  // Without recursion: a value built in code may nest without limit.
  std::vector<const Json::Value*> pending{&value};
  while (!pending.empty()) {
    const Json::Value& v = *pending.back();
    pending.pop_back();
    if (v.isString()) {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (v.getString(&begin, &end) && !IsUtf8(begin, end)) return false;
    } else if (v.isArray() || v.isObject()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (v.isObject()) {
          const std::string name = it.name();
          if (!IsUtf8(name.data(), name.data() + name.size())) return false;
        }
        pending.push_back(&*it);
      }
    }
  }
  return true;
}

// Returns an empty string when the values are equal, otherwise one sentence with the path of the
// first difference. The order of the arguments matters, because the message calls one side
// recorded and the other given.
std::string FirstDifference(const Json::Value& recorded, const Json::Value& given) {
  struct Pair {
    const Json::Value* a;
    const Json::Value* b;
    std::string path;
  };
  // Depth first, in member and element order, without recursion.
  std::vector<Pair> pending{{&recorded, &given, std::string()}};
  while (!pending.empty()) {
    // Taken out before the pop, as the pushes below may reuse or reallocate the storage.
    const Pair pair = std::move(pending.back());
    pending.pop_back();
    const Json::Value& a = *pair.a;
    const Json::Value& b = *pair.b;
    const std::string at = pair.path.empty() ? std::string() : "at " + pair.path + ": ";
    const bool container = a.isArray() || a.isObject();
    // Past this block both sides are containers of the same type and size, which the shared
    // indexes below rely on. Equal scalars are done; anything else here is a difference.
    if (a.type() != b.type() || !container || a.size() != b.size()) {
      if (a.type() == b.type() && !container && a == b) continue;
      return at + Described(a) + " against " + Described(b);
    }
    const std::vector<std::string> names =
        a.isObject() ? a.getMemberNames() : std::vector<std::string>();
    const std::vector<std::string> others =
        a.isObject() ? b.getMemberNames() : std::vector<std::string>();
    // With recorded members a, c and given members a, b, index 1 compares c with b; b is smaller,
    // so it is reported as only in the given value.
    for (size_t i = 0; i < names.size(); ++i) {
      // Both in byte order: the first name that differs is missing on the other side.
      if (names[i] == others[i]) continue;
      return names[i] < others[i]
                 ? at + "member " + Quoted(names[i]) + " only in the recorded value"
                 : at + "member " + Quoted(others[i]) + " only in the given value";
    }
    const std::string prefix = pair.path;
    // Pushed last to first so that the first child is popped next. Testing before the decrement
    // lets the unsigned index end at zero and skips empty containers.
    for (Json::ArrayIndex i = a.size(); i-- > 0;) {
      if (a.isArray()) {
        pending.push_back({&a[i], &b[i], prefix + "[" + std::to_string(i) + "]"});
      } else {
        const std::string& name = names[i];
        // Names are quoted in the path, so a dot inside a name can't pass for a separator:
        // "parts"[2]."id".
        pending.push_back(
            {&a[name], &b[name], prefix + (prefix.empty() ? "" : ".") + Quoted(name)});
      }
    }
  }
  return std::string();
}

// Replaces whatever value held with three rows of four elements.
void PutTransform(Json::Value& value, const Transform& transform) {
  value = Json::Value(Json::arrayValue);
  for (int i = 0; i < 3; ++i) {
    Json::Value row(Json::arrayValue);
    for (int j = 0; j < 4; ++j) {
      const double element = transform.form3d[i][j];
      // JSON has no NaN, so it is written as null, which TransformFromJson reads as 0.0.
      row.append(std::isnan(element) ? Json::Value() : Json::Value(element));
    }
    value.append(row);
  }
}

// Accepts input of any shape: missing or non-numeric elements become 0.0 and surplus ones are
// ignored. [[1, 2]] gives a first row of 1, 2, 0, 0 and zeros in the other two.
Transform TransformFromJson(const Json::Value& value) {
  Transform transform;
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    // The type test comes first because jsoncpp's indexed get rejects values such as strings or
    // objects instead of returning the default.
    const Json::Value row = value.isArray() ? value.get(i, Json::Value()) : Json::Value();
    for (Json::ArrayIndex j = 0; j < 4; ++j) {
      const Json::Value element = row.isArray() ? row.get(j, Json::Value()) : Json::Value();
      transform.form3d[i][j] = element.isNumeric() ? element.asDouble() : 0.0;
    }
  }
  return transform;
}

}  // namespace TesmoBridgeJson
