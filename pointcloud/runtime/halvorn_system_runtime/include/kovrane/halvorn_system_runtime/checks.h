// Checks that raise a runtime error.
//
// A failed check first writes "Calling wide2narrow method" to standard output, then throws
// std::runtime_error whose text is the message converted to 8-bit text (UTF-8, at most 2047 bytes).
#pragma once

#include <string>

#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_runtime {

// The 8-bit text of a check message: prints the notice line, then converts the message to UTF-8,
// cut at its first zero unit and to at most 2047 bytes (never inside a character).
std::string wide2narrow(const String& message);
// That text without the notice line.
std::string narrowText(const String& message);

class Assert {
 public:
  static void isTrue(bool condition, const String& message);
  static void isFalse(bool condition, const String& message);
  // The failed check itself, for callers that build their message only when it fails.
  [[noreturn]] static void fail(const String& message);
};

}  // namespace halvorn_system_runtime
