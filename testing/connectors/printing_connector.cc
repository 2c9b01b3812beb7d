// Prints to standard output, through the C and C++ streams, before it answers (affinity 4, name
// "TestPrintingConnector"); part of the noise has no line end.
#include <cstdio>
#include <iostream>

#include "connector_support.h"

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*, const char16_t*) {
  std::printf("7\nnoise from printf\n");
  std::fflush(stdout);
  std::cout << "noise from cout without a line end" << std::flush;
  *affinity = 4;
  test_connector::WriteName(connectorName, capacity, u"TestPrintingConnector");
}
