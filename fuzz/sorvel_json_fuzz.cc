// The one-pass reader of the Sorvel answers against the JSON library with the answers' settings.
// A text the reader takes, the library takes, and the reader's top-level scalar, or the first
// elements of its top-level array as scalars, are the library's. A text the library takes, the
// reader takes too, unless it holds a zero byte, a string or member name that is not UTF-8 or
// holds a zero character, or an escaped high surrogate not followed by an escaped low one. The
// first byte says how many elements are kept (0-15), the rest is the text.
#include <json/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../sorvel_client/src/json_reader.h"

namespace {

bool IsText(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

bool AllText(const Json::Value& value) {
  if (value.isString()) return IsText(value.asString());
  if (value.isArray()) {
    for (const Json::Value& element : value)
      if (!AllText(element)) return false;
  }
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames())
      if (!IsText(name) || !AllText(value[name])) return false;
  }
  return true;
}

// Whether the text escapes a high surrogate followed by anything but an escaped low surrogate:
// the library makes another character of the pair, the reader refuses it.
bool PairsASurrogateWrongly(const std::string& text) {
  const auto escape = [&](size_t at, uint32_t& code) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
    code = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const char c = text[k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      code = code << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  };
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (backslashes % 2 == 0 && escape(i, high) && high >= 0xD800 && high <= 0xDBFF &&
        !(escape(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF))
      return true;
    backslashes = text[i] == '\\' ? backslashes + 1 : 0;
  }
  return false;
}

// The scalar as the reader keeps it: arrays and objects empty of their kind.
Json::Value AsScalar(const Json::Value& value) {
  if (value.isArray()) return Json::Value(Json::arrayValue);
  if (value.isObject()) return Json::Value(Json::objectValue);
  return value;
}

bool Same(const Json::Value& a, const Json::Value& b) {
  if (a.type() != b.type()) return false;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const size_t keep = data[0] & 15;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json::CharReaderBuilder builder;
  builder["allowComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> library(builder.newCharReader());
  Json::Value expected;
  std::string errors;
  // The library takes a zero byte for the end of the text; JSON text never holds one.
  bool taken = text.find('\0') == std::string::npos;
  try {
    taken = taken && library->parse(text.data(), text.data() + text.size(), &expected, &errors);
  } catch (const Json::Exception&) {
    taken = false;
  }
  using SorvelClient::JsonPick;
  Json::Value got;
  const SorvelClient::JsonRead read =
      SorvelClient::ReadJson(text, JsonPick::Elements(JsonPick::Scalar(), keep), got);
  if (read == SorvelClient::JsonRead::OutOfMemory) __builtin_trap();
  if (read == SorvelClient::JsonRead::Read) {
    if (!taken) __builtin_trap();
    if (expected.isArray()) {
      if (!got.isArray() || got.size() != std::min<size_t>(keep, expected.size())) __builtin_trap();
      for (Json::ArrayIndex i = 0; i < got.size(); ++i)
        if (!Same(got[i], AsScalar(expected[i]))) __builtin_trap();
    } else if (!Same(got, AsScalar(expected))) {
      __builtin_trap();
    }
  } else if (taken && AllText(expected) && !PairsASurrogateWrongly(text)) {
    __builtin_trap();
  }
  return 0;
}
