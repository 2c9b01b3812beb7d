// A one-pass reader of the service's JSON answers that keeps only what the library reads of
// them. The whole text is checked as the JSON library with the settings of the answers would
// check it (trailing commas and a leading byte-order mark taken, comments and text after the
// document refused, at most kMaxDepth levels, every string and member name UTF-8 without a zero
// character); of the document only the values a JsonPick names are built, so an answer costs
// what it keeps, not what it holds (an array of a million numbers that nobody reads costs
// nothing). What is kept has the JSON library's types and values, as the records read them.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SorvelClient {

// What of a value is kept.
class JsonPick {
 public:
  // The value itself when it is a string, number, boolean or null; an array or object becomes an
  // empty one of its kind.
  static JsonPick Scalar();
  // Of an object, the members of these names, each as its pick says; other members are checked
  // and dropped. A member named twice keeps its last value. Any other value as Scalar.
  static JsonPick Members(std::vector<std::pair<std::string, JsonPick>> members);
  // Of an array, the first `count` elements, each as `element` says; the rest are checked and
  // dropped. Any other value as Scalar.
  static JsonPick Elements(JsonPick element, size_t count);
  // Of an array, each element as `element` says, handed to `take` once it is read, instead of
  // kept (the array is kept empty). `start` is called when the value begins, whatever its kind
  // (again for a member named twice). Any other value as Scalar.
  static JsonPick EachElement(JsonPick element, std::function<void()> start,
                              std::function<void(Json::Value&)> take);

  enum class Kind { Scalar, Members, Elements, EachElement };
  Kind kind() const { return m_kind; }
  // The pick of the member `name`; null when it is not kept.
  const JsonPick* member(std::string_view name) const;
  const JsonPick& element() const { return *m_element; }
  size_t count() const { return m_count; }
  void start() const {
    if (m_start) m_start();
  }
  void take(Json::Value& value) const {
    if (m_take) m_take(value);
  }

 private:
  Kind m_kind = Kind::Scalar;
  std::vector<std::pair<std::string, JsonPick>> m_members;
  std::shared_ptr<JsonPick> m_element;
  size_t m_count = 0;
  std::function<void()> m_start;
  std::function<void(Json::Value&)> m_take;
};

enum class JsonRead { Read, NotJson, OutOfMemory };

// Nesting deeper than this (arrays and objects) is refused.
constexpr size_t kMaxJsonDepth = 1000;

// Reads `text` as one JSON document, `value` keeping what `pick` asks for. On NotJson or
// OutOfMemory `value` is null, and the picks' callbacks may have been called for what came
// before the fault.
JsonRead ReadJson(std::string_view text, const JsonPick& pick, Json::Value& value);

}  // namespace SorvelClient
