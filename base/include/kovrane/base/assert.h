// Assertions: code reports a broken expectation with PerformKvAssert, and a broken expectation
// about input data with PerformKvDataAssert. One process-wide handler decides what happens: the
// programs install their own, the test support (base/test_support.h) installs the test handler,
// and without either the default handler logs a FATAL line under "KvAssert" unless the
// environment variable QL_IGNORE_ASSERTS says to ignore assertions. An assertion never stops the
// program by itself.
//
// All functions are thread-safe. The handler is called without any lock held, so it may raise
// assertions itself.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include <kovrane/base/types.h>

class KvAssertFunctions {
 public:
  enum AssertType : int32_t {
    PlainAssert = 0,
    DataAssert = 1,
    AbortSignal = 2,
    // Kinds 0 and 2 together; only for KvTest::GetFailOnAssert and KvTest::SetFailOnAssert.
    AnyType = 99,
  };

  // Called for every assertion with its message, source file, line and kind.
  using AssertHandler = void (*)(const WChar* message, const WChar* file, uint32_t line,
                                 AssertType kind);

  // Raises an assertion of kind PlainAssert.
  static void PerformKvAssert(const WChar* message, const WChar* file, uint32_t line);
  // Raises an assertion of kind DataAssert, unless QL_IGNORE_DATA_ASSERTS begins with "1", "t"
  // or "T" (read at every call): then nothing happens. Without a handler it is raised as a plain
  // assertion.
  static void PerformKvDataAssert(const WChar* message, const WChar* file, uint32_t line);

  // Installs the handler, unless the test handler has made the handler final.
  static void SetKvAssertHandler(AssertHandler handler);
  // Installs the handler and makes it final: later SetKvAssertHandler calls change nothing.
  static void SetKvTestAssertHandler(AssertHandler handler);

  // Logs "ASSERTION FAILURE: <message> (<file>:<line>)" at FATAL under "KvAssert", unless
  // QL_IGNORE_ASSERTS begins with "1", "t" or "T" (read at every call).
  static void DefaultAssertionFailureHandler(const WChar* message, const WChar* file,
                                             uint32_t line);
};

namespace KovraneR0200 {
using ::KvAssertFunctions;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
