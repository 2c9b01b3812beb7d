#include "affinity_host/registry_utils.h"

#include "base_services.h"

namespace Plx {

using affinity_host::LogRegistryMessage;
using affinity_host::LogSeverity;

std::pair<void*, void*> TesmoBridgeRegistryUtils::LoadBridgeAndGetFunction(
    const WString& library, const char* exportName) {
  affinity_host::SetLibrarySearchPath(WString());
  affinity_host::SetLibrarySearchPath(affinity_host::GetFolderOf(library));
  void* module = affinity_host::LoadLibraryByPath(library);
  if (module == nullptr) {
    LogRegistryMessage(LogSeverity::kFatal, u"%ls: not found or could not be loaded",
                       library.c_str());
    return {nullptr, nullptr};
  }
  return {module, affinity_host::GetExportAddress(module, exportName)};
}

void* TesmoBridgeRegistryUtils::GetBridgeFunction(const WString& library, const char* exportName) {
  return LoadBridgeAndGetFunction(library, exportName).second;
}

void TesmoBridgeRegistryUtils::ReleaseBridge(void* module) {
  if (module != nullptr) affinity_host::UnloadLibrary(module);
}

}  // namespace Plx
