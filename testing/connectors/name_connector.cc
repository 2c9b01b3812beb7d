// Answers every document with its own library's name: the affinity is the length (UTF-16 units)
// of the library's file name, the connector name that file name without its extension. It reads
// no file, so a query costs little more than the host's round trip.
#include "connector_support.h"

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t* library,
                                                                 const char16_t*) {
  const std::u16string_view fileName = test_connector::FileNameOf(test_connector::Text(library));
  *affinity = static_cast<int>(fileName.size());
  test_connector::WriteName(connectorName, capacity, fileName.substr(0, fileName.rfind(u'.')));
}
