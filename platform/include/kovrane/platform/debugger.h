// Breaking into the debugger (DebugBreak).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

namespace platform {

// Raises the breakpoint trap. A debugger attached to the process stops here; without one the
// process ends (as an unhandled breakpoint ends it on Windows).
void BreakIntoDebugger();

}  // namespace platform

KOVRANE_EXPORTS_END
