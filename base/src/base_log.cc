#include "base_log.h"

namespace base_log {

// Logging is not part of the build yet: the messages go nowhere for now.
bool IsEnabled(const char*, Severity) { return false; }
void Printf(const char*, Severity, const WChar*, ...) {}
void Printf(const char*, Severity, const char*, ...) {}
void Text(const char*, Severity, const WChar*) {}

}  // namespace base_log
