// The floating-point unit of the calling thread, presented through the system's control word.
//
// The control word is the C run-time's abstract form, the same on every processor:
//   exception masks (a set bit masks the exception, that is: it raises no trap)
//     0x00000001 inexact, 0x00000002 underflow, 0x00000004 overflow, 0x00000008 zero divide,
//     0x00000010 invalid, 0x00080000 denormal operand (all six: kFloatingPointExceptionMask);
//   rounding (0x00000300): 0 nearest, 0x100 down, 0x200 up, 0x300 toward zero;
//   x87 precision (0x00030000): 0 64 bits, 0x10000 53 bits, 0x20000 24 bits;
//   denormal control (0x03000000): 0 kept, 0x01000000 flushed (inputs and results),
//     0x02000000 inputs flushed, 0x03000000 results flushed.
// On x86-64 the exception masks are set in both the x87 control word and the SSE MXCSR register,
// and read back from MXCSR (where double arithmetic runs); rounding and denormal control are read
// from MXCSR, precision from the x87 control word. Other processors have no denormal-operand
// exception, precision or denormal control: those bits read as masked, 0 and 0 there.
//
// The state belongs to the calling thread; the functions touch no other thread and are
// thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

namespace platform {

inline constexpr uint32_t kFloatingPointExceptionMask = 0x0008001Fu;

// Clears the exception flags, restores the host's default floating-point state (every exception
// masked, rounding to nearest), then sets the exception masks to the bits of `masks` under
// kFloatingPointExceptionMask, unless `masks` is 0 (every exception stays masked). Returns the
// resulting control word. Never fails.
uint32_t ResetFloatingPointState(uint32_t masks);

// The calling thread's control word. Never fails.
uint32_t GetFloatingPointControlWord();

}  // namespace platform

KOVRANE_EXPORTS_END
