// Lists and ordered maps of the point-cloud library.
//
// None of them owns the objects it points to: deleting a list or map frees only its own storage.
// An AList<String> owns copies of its texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_runtime {

// Base of the comparators by which lists are sorted: compare(a, b) < 0 puts a before b.
template <typename T>
class iComparator {
 public:
  virtual int compare(T a, T b) = 0;
  virtual ~iComparator() = default;
};

// A list of object pointers (AList<Foo*>) or of texts (AList<String>); indexes are 0-based.
template <typename T>
class AList {
 public:
  AList() { ClassRegistry::created(u"AList"); }
  AList(const AList&) = delete;
  AList& operator=(const AList&) = delete;
  virtual ~AList() { ClassRegistry::deleted(u"AList"); }

  void add(const T& element) { elements_.push_back(element); }
  int size() const { return static_cast<int>(elements_.size()); }

  T get(int index) const {
    checkIndex(u"get", index);
    return elements_[static_cast<size_t>(index)];
  }
  void set(int index, const T& element) {
    checkIndex(u"set", index);
    elements_[static_cast<size_t>(index)] = element;
  }
  // Removes the element and returns it; later elements move down by one.
  T removeAt(int index) {
    checkIndex(u"remove", index);
    T element = elements_[static_cast<size_t>(index)];
    elements_.erase(elements_.begin() + index);
    return element;
  }
  // Unstable sort: a goes before b when comparator->compare(a, b) < 0.
  void sort(iComparator<T>* comparator) {
    std::sort(elements_.begin(), elements_.end(),
              [comparator](const T& a, const T& b) { return comparator->compare(a, b) < 0; });
  }

  const std::vector<T>& elements() const { return elements_; }

 private:
  // The test stays inline; the message is built out of line, only when it fails.
  void checkIndex(const char16_t* verb, int index) const {
    if (index < 0 || index >= size()) [[unlikely]]
      failIndex(verb, index);
  }
  [[noreturn]] [[gnu::noinline]] void failIndex(const char16_t* verb, int index) const {
    Assert::fail(String(u"Cannot ") + verb + u" element index " + Strings::fromInt(index) +
                 u" in list of size " + Strings::fromInt(size()));
  }

  std::vector<T> elements_;
};

// Ordered map from String (by unsigned UTF-16 code units, a prefix first) to T*.
template <typename T>
class StringMap {
 public:
  StringMap() { ClassRegistry::created(u"StringMap"); }
  StringMap(const StringMap&) = delete;
  StringMap& operator=(const StringMap&) = delete;
  virtual ~StringMap() { ClassRegistry::deleted(u"StringMap"); }

  void set(const String& key, T* value) { map_[key] = value; }
  // The value, or null when the key is absent.
  T* get(const String& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  bool containsKey(const String& key) const { return map_.count(key) != 0; }
  void remove(const String& key) { map_.erase(key); }
  int size() const { return static_cast<int>(map_.size()); }
  // The values in ascending key order.
  std::vector<T*> values() const {
    std::vector<T*> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.second);
    return out;
  }
  std::vector<String> keys() const {
    std::vector<String> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }

 private:
  std::map<String, T*> map_;
};

// Ordered map from a signed 32-bit key to T*, keys ascending.
template <typename T>
class IntMap {
 public:
  IntMap() { ClassRegistry::created(u"IntMap"); }
  IntMap(const IntMap&) = delete;
  IntMap& operator=(const IntMap&) = delete;
  virtual ~IntMap() { ClassRegistry::deleted(u"IntMap"); }

  void set(int32_t key, T* value) { map_[key] = value; }
  // The value, or null when the key is absent.
  T* get(int32_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  bool containsKey(int32_t key) const { return map_.count(key) != 0; }
  int size() const { return static_cast<int>(map_.size()); }
  // The values in ascending key order.
  std::vector<T*> values() const {
    std::vector<T*> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.second);
    return out;
  }
  // The keys in ascending order.
  std::vector<int32_t> keys() const {
    std::vector<int32_t> out;
    out.reserve(map_.size());
    for (const auto& entry : map_) out.push_back(entry.first);
    return out;
  }

 private:
  std::map<int32_t, T*> map_;
};

}  // namespace halvorn_system_runtime
