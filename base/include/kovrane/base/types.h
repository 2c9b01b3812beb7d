// Basic types shared by the whole base library.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

// The system's wide character: one UTF-16 code unit, on every platform.
using WChar = char16_t;

// General result of the base library, logging and the assignment program: 0 is success; callers
// treat any other value as failure. Scoped, so that its names do not collide with the logging
// severities.
enum class KovraneStatus : uint32_t {
  SUCCESS = 0,
  ERROR = 0x8000,
};

// The base library's names are declared globally and reachable in its namespace
// KovraneR0200 too (each header adds its own), where the logging part of the library lives.
namespace KovraneR0200 {
using ::KovraneStatus;
using ::WChar;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
