/*
 * Loads a connector library after pointing the search path at its folder, then looks up one
 * export. GetBridgeFunction is the same path with the module handle dropped.
 */
#include <kovrane/affinity_host/registry_utils.h>

#include <kovrane/base/library_loading.h>
#include "host_services.h"

namespace Plx {

std::pair<void*, void*> TesmoBridgeRegistryUtils::LoadBridgeAndGetFunction(
    KvFileName const& library, char const* exportName) {
  KvGetProcAddress::SetLibrarySearchPath(KvFileName());
  // Has to precede the load, so that libraries the connector itself needs can be found beside it.
  KvGetProcAddress::SetLibrarySearchPath(
      KvFileName(KvFileName::PartDeviceAndDirectory, library.c_str()));
  void* module = KvGetProcAddress::LoadLibraryA(library);
  if (module == nullptr) {
    affinity_host::RegistryLogger()->FatalPrintf(u"%ls: not found or could not be loaded",
                                                 library.c_str());
    return {nullptr, nullptr};
  }
  // A missing export leaves the library loaded; the caller still holds the module and can release
  // it.
  return {module, KvGetProcAddress::GetProcAddress(module, exportName)};
}

void* TesmoBridgeRegistryUtils::GetBridgeFunction(KvFileName const& library,
                                                  char const* exportName) {
  return LoadBridgeAndGetFunction(library, exportName).second;
}

void TesmoBridgeRegistryUtils::ReleaseBridge(void* module) {
  // Export addresses taken from this module must not be called afterwards.
  KvGetProcAddress::UnloadLibrary(module);
}

}  // namespace Plx
