// Tells what it received: the affinity is the length (UTF-16 units) of the document path, the
// name is the path itself (cut to the buffer).
#include "connector_support.h"

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*,
                                                                 const char16_t* document) {
  std::u16string_view path = test_connector::Text(document);
  *affinity = static_cast<int>(path.size());
  test_connector::WriteName(connectorName, capacity, path);
}
