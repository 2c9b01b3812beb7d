#include "host_services.h"

#include <cstdio>

#include "base/string_utilities.h"
#include "platform/env.h"

namespace affinity_host {

NativeLogging::ILogger* RegistryLogger() {
  return NativeLogging::LoggingManager::GetLogger("TesmoBridgeRegistry");
}

bool DoesPathExist(const KvFileName& path) {
  return !path.empty() && platform::Env::Default()->PathExists(path);
}

void WriteToStandardError(const WString& text) {
  Utf8String bytes;
  KvStringUtilities::WCharToUtf8(bytes, text.c_str(), text.size());
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace affinity_host
