/*
 * Holds one invalid-parameter handler for the whole process in an atomic pointer, so threads can
 * replace it while others report.
 */
#include <kovrane/platform/crt.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<InvalidParameterHandler> g_handler{nullptr};
}

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
  return g_handler.exchange(handler);
}

InvalidParameterHandler GetInvalidParameterHandler() { return g_handler.load(); }

void ReportInvalidParameter(const char* expression, const char* function, const char* file,
                            unsigned line) {
  // Loaded once, so the handler tested is the one called; without one the report is dropped.
  if (auto handler = g_handler.load()) handler(expression, function, file, line);
}

}  // namespace platform
