// A connector that discloses. Each disclosure writes the record "<target path>.record" (UTF-8
// lines "key=value": function, target, library, assets, input, connector, logging, PATH) and
// returns the connector-name argument read as a decimal number (0 when it is none). "logging" is
// the path given to TesmoBridge_initializeLoggingForDisclose, "(null)" for a null path, "(not
// called)" when it did not run.
//
// Built twice: TestDiscloseConnector exports all four entry points (its affinity answer is 1 and
// "TestDiscloseConnector"); TestDiscloseOnlyConnector (DISCLOSE_FILES_AND_AFFINITIES_ONLY) only
// TesmoBridge_discloseFilesAndAffinities.
#include <charconv>
#include <fstream>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/version_info.h>
#include "connector_support.h"

KOVRANE_EMBED_VERSION_INFO(1, 0, 3, 9);

namespace {

std::string g_logging = "(not called)";

int Disclose(const char* function, const char16_t* target, const char16_t* library,
             const char16_t* assets, const char16_t* input, const char16_t* connector) {
  using test_connector::Text;
  std::u16string record(Text(target));
  record += u".record";
  std::ofstream out(platform::ToHostPath(record), std::ios::binary);
  out << "function=" << function << "\n"
      << "target=" << platform::Utf16ToUtf8(Text(target)) << "\n"
      << "library=" << platform::Utf16ToUtf8(Text(library)) << "\n"
      << "assets=" << platform::Utf16ToUtf8(Text(assets)) << "\n"
      << "input=" << platform::Utf16ToUtf8(Text(input)) << "\n"
      << "connector=" << platform::Utf16ToUtf8(Text(connector)) << "\n"
      << "logging=" << g_logging << "\n"
      << "PATH=" << platform::GetEnv("PATH").value_or("") << "\n";
  std::string name = platform::Utf16ToUtf8(Text(connector));
  int result = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), result);
  return ec == std::errc() && end == name.data() + name.size() ? result : 0;
}

}  // namespace

extern "C" {

KOVRANE_CONNECTOR_EXPORT int TesmoBridge_discloseFilesAndAffinities(const char16_t* affinityDb,
                                                                    const char16_t* library,
                                                                    const char16_t* assets,
                                                                    const char16_t* input,
                                                                    const char16_t* connector) {
  return Disclose("TesmoBridge_discloseFilesAndAffinities", affinityDb, library, assets, input,
                  connector);
}

#ifndef DISCLOSE_FILES_AND_AFFINITIES_ONLY
KOVRANE_CONNECTOR_EXPORT int TesmoBridge_discloseExternalSources(const char16_t* graphDb,
                                                                 const char16_t* library,
                                                                 const char16_t* assets,
                                                                 const char16_t* master,
                                                                 const char16_t* connector) {
  return Disclose("TesmoBridge_discloseExternalSources", graphDb, library, assets, master,
                  connector);
}

KOVRANE_CONNECTOR_EXPORT void TesmoBridge_initializeLoggingForDisclose(const char16_t* config) {
  g_logging = config != nullptr ? platform::Utf16ToUtf8(config) : "(null)";
}

KOVRANE_CONNECTOR_EXPORT void TesmoBridge_getAffinity(char16_t* connectorName, int capacity,
                                                      int* affinity, const char16_t*,
                                                      const char16_t*) {
  *affinity = 1;
  test_connector::WriteName(connectorName, capacity, u"TestDiscloseConnector");
}
#endif

}  // extern "C"
