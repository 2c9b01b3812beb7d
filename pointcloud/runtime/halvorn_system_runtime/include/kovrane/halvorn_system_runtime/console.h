// The process clock and the module-tagged console log.
//
// Console output goes to standard output as UTF-8 lines, and only while Console::logging is on
// (off by default); while it is off a call does nothing but test the setting.
#pragma once

#include <cstdint>

#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_runtime {

class Timer {
 public:
  // Seconds since the first call in the process, in whole milliseconds (the value is a whole
  // number of milliseconds divided by 1000.0); 0.0 on the first call.
  static double getSeconds();

  // The clock the timer reads, as 100-nanosecond ticks since 1970-01-01 UTC; null restores the
  // system clock. For tests, which set it before the timer's first call.
  using Clock = int64_t (*)();
  static void setClock(Clock clock);
};

class Console {
 public:
  static inline bool logging = false;

  // "t:<ms> <module> : <message>" on one line.
  static void println(const String& module, const String& message);
  // "t:<ms> WARNING: <module> : <message>" on one line.
  static void printWarning(const String& module, const String& message);
  // "t:" + the milliseconds of Timer::getSeconds + " " (0 when the clock went back).
  static String timePrefix();
};

}  // namespace halvorn_system_runtime
