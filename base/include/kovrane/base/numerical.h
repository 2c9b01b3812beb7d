// Floating-point control.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

class KvNumerical {
 public:
  // Clears the floating-point status, re-initialises the floating-point state of the calling
  // thread (all exceptions masked), then sets the exception masks (the bits under 0x8001F) to
  // `masks`, or leaves them all masked when `masks` is 0. Returns the resulting control word, in
  // the form platform/floating_point.h describes.
  static uint32_t ResetFloatingPointExceptions(uint32_t masks);
};

namespace KovraneR0200 {
using ::KvNumerical;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
