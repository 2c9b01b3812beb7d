// Crashes (abort) on a document whose file name begins with "crash", ignoring case. A name
// beginning with "crashonce" crashes only the first time: the connector first creates the marker
// file "<document>.crashed" and crashes only when it could create it. Every other document gets
// affinity 2 and the name "TestCrashConnector".
#include <cstdlib>
#include <memory>

#include <kovrane/platform/env.h>
#include "connector_support.h"

namespace {

bool CreateMarker(std::u16string_view document) {
  std::u16string marker(document);
  marker += u".crashed";
  std::unique_ptr<platform::File> file;
  return platform::Env::Default()
      ->OpenFile(marker, platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew, &file)
      .ok();
}

}  // namespace

extern "C" KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName,
                                                                 int capacity, int* affinity,
                                                                 const char16_t*,
                                                                 const char16_t* document) {
  std::u16string_view fileName = test_connector::FileNameOf(test_connector::Text(document));
  if (test_connector::StartsWithIgnoringCase(fileName, u"crashonce")) {
    if (CreateMarker(test_connector::Text(document))) std::abort();
  } else if (test_connector::StartsWithIgnoringCase(fileName, u"crash")) {
    std::abort();
  }
  *affinity = 2;
  test_connector::WriteName(connectorName, capacity, u"TestCrashConnector");
}
