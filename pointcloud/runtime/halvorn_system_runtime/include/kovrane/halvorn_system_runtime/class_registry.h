// Process-wide counts of created and deleted objects, by class-name text.
//
// Constructors and destructors of the library's classes report themselves through
// ClassRegistry::created and ClassRegistry::deleted, which test `tracking` once and do nothing
// more while it is off (the default). Nothing here is synchronised.
#pragma once

#include <cstdint>

#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_runtime {

class ClassRegistry {
 public:
  static inline bool tracking = false;

  // One object of the class was created / deleted.
  static void add(const String& className);
  static void remove(const String& className);

  // What constructors and destructors call.
  static void created(const char16_t* className) {
    if (tracking) add(className);
  }
  static void deleted(const char16_t* className) {
    if (tracking) remove(className);
  }

  static uint64_t getCreatedCount();
  static uint64_t getDeletedCount();
  static uint64_t getCreatedCount(const String& className);
  static uint64_t getDeletedCount(const String& className);
};

}  // namespace halvorn_system_runtime
