/*
 * Keeps the object counts in one heap-allocated record that every function reaches through
 * counts(). Totals and per-class maps are updated separately, so they can differ.
 */
#include <kovrane/halvorn_system_runtime/class_registry.h>

#include <map>

namespace halvorn_system_runtime {

namespace {

struct Counts {
  uint64_t created = 0;
  uint64_t deleted = 0;
  std::map<String, uint64_t> createdPerClass;
  std::map<String, uint64_t> deletedPerClass;
};

// Never destroyed: objects may still report themselves while statics are torn down.
Counts& counts() {
  static Counts* instance = new Counts;
  return *instance;
}

// Uses find rather than operator[], so asking about an unknown class gives 0 without adding an
// entry.
uint64_t lookUp(const std::map<String, uint64_t>& map, const String& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

}  // namespace

void ClassRegistry::add(const String& className) {
  Counts& c = counts();
  ++c.created;
  // Tested again because add can be called directly: with tracking off, the total still rises but
  // the class gets no entry.
  if (tracking) ++c.createdPerClass[className];
}

void ClassRegistry::remove(const String& className) {
  Counts& c = counts();
  ++c.deleted;
  if (tracking) ++c.deletedPerClass[className];
}

uint64_t ClassRegistry::getCreatedCount() { return counts().created; }
uint64_t ClassRegistry::getDeletedCount() { return counts().deleted; }
uint64_t ClassRegistry::getCreatedCount(const String& className) {
  return lookUp(counts().createdPerClass, className);
}
uint64_t ClassRegistry::getDeletedCount(const String& className) {
  return lookUp(counts().deletedPerClass, className);
}

}  // namespace halvorn_system_runtime
