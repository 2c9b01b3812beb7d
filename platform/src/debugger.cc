/*
 * Raises SIGTRAP, which stops in an attached debugger and by default ends the process without one.
 */
#include <kovrane/platform/debugger.h>

#include <signal.h>

namespace platform {

void BreakIntoDebugger() { raise(SIGTRAP); }

}  // namespace platform
