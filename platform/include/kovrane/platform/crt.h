// C run-time services the system relies on that the host's C library does not give: the
// process-wide invalid-parameter report.
//
// Functions of the system that reject a parameter the way the Windows C run-time does "raise the
// invalid-parameter report" and then go on to return their documented error result. The report
// calls the installed handler and returns; with no handler installed it does nothing. Installing
// a handler is thread-safe; the handler itself may be called from any thread.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

namespace platform {

using InvalidParameterHandler = void (*)(const char* expression, const char* function,
                                         const char* file, unsigned line);

// Installs `handler` (null removes it) and returns the one it replaces.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);
// The handler in force, or null.
InvalidParameterHandler GetInvalidParameterHandler();
// Raises the report: calls the installed handler, if any, and returns.
void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line);

}  // namespace platform

// Raises the invalid-parameter report for the calling function.
#define KOVRANE_INVALID_PARAMETER(expr) \
  ::platform::ReportInvalidParameter(#expr, __func__, __FILE__, __LINE__)

KOVRANE_EXPORTS_END
