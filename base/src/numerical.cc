/*
 * Passes the masks to the platform's floating-point reset and returns its result.
 */
#include <kovrane/base/numerical.h>

#include <kovrane/platform/floating_point.h>

uint32_t KvNumerical::ResetFloatingPointExceptions(uint32_t masks) {
  return platform::ResetFloatingPointState(masks);
}
