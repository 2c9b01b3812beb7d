// Writes neither a name nor an affinity.
#include "connector_support.h"

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t*, int, int*,
                                                                 const char16_t*, const char16_t*) {
}
