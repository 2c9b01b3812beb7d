// Parses arbitrary text as the connector JSON the assignment program stores. Text it takes must
// be UTF-8 and come back from its compact text as the same value, the compact text being UTF-8
// too; two values differ exactly when their first difference can be named.
#include <cstddef>
#include <cstdint>
#include <string>

#include <utf8.h>

#include "bridge_assign/affinity_db/affinity_json.h"

namespace {

bool IsUtf8(const std::string& text) {
  return utf8::find_invalid(text.begin(), text.end()) == text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value value;
  std::string error;
  const auto result = TesmoBridgeJson::ParseJson(Utf8String(text), value, &error);
  if (result != TesmoBridgeJson::JsonParseResult::kParsed) {
    if (!value.isNull() || error.empty() || error.find('\n') != std::string::npos) __builtin_trap();
    return 0;
  }
  if (!IsUtf8(text) || !TesmoBridgeJson::IsUtf8Value(value)) __builtin_trap();
  const Utf8String compact = TesmoBridgeJson::ToCompactText(value);
  if (!IsUtf8(compact)) __builtin_trap();
  const Json::Value back = TesmoBridgeJson::ParseJson(compact);
  if (!(back == value) || !TesmoBridgeJson::FirstDifference(value, back).empty()) __builtin_trap();
  // Each half of the text against the whole: named differences exactly where they differ.
  const Json::Value half = TesmoBridgeJson::ParseJson(Utf8String(text.substr(0, size / 2)));
  if ((half == value) != TesmoBridgeJson::FirstDifference(value, half).empty()) __builtin_trap();
  return 0;
}
