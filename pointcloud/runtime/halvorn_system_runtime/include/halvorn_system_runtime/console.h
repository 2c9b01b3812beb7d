// The process clock and the module-tagged console log.
//
// Console output goes to standard output as UTF-8 lines, and only while Console::logging is on
// (off by default); while it is off a call does nothing but test the setting.
#pragma once

#include "halvorn_system_runtime/strings.h"

namespace halvorn_system_runtime {

class Timer {
 public:
  // Seconds since the first call in the process, at millisecond resolution; 0.0 on the first call.
  static double getSeconds();
};

class Console {
 public:
  static inline bool logging = false;

  // "t:<ms> <module> : <message>" on one line.
  static void println(const String& module, const String& message);
  // "t:<ms> WARNING: <module> : <message>" on one line.
  static void printWarning(const String& module, const String& message);
  // "t:" + whole milliseconds of Timer::getSeconds + " ".
  static String timePrefix();
};

}  // namespace halvorn_system_runtime
