/*
 * Gives both modes one logger, looked up by name on each call, and a direct way to standard error
 * that needs no log provider.
 */
#include "host_services.h"

#include <cstdio>

#include <kovrane/base/string_utilities.h>

namespace affinity_host {

NativeLogging::ILogger* RegistryLogger() {
  return NativeLogging::LoggingManager::GetLogger("TesmoBridgeRegistry");
}

void WriteToStandardError(const WString& text) {
  Utf8String bytes;
  KvStringUtilities::WCharToUtf8(bytes, text.c_str(), text.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace affinity_host
